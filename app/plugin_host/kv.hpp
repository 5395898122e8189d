// A plugin's own key-value store: one SQLite file, "kv.sqlite" in the
// plugin's folder, with the one table `kv`. Every operation opens its own
// connection and closes it when done.
#pragma once

#include <filesystem>

#include "app/base/sqlite.hpp"
#include "app/plugin/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::plugin::kv {

inline constexpr const char* kFileName = "kv.sqlite";

// Creates the folder and the file as needed; the failure is of kind kv.
Result<sqlite::Connection, Error> open(const std::filesystem::path& path);

}  // namespace lorvix::plugin::kv
