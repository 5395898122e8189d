// A plugin's own key-value store: one SQLite file, "kv.sqlite" in the
// plugin's folder, with the one table `kv`. Every operation opens its own
// connection and closes it when done.
#pragma once

#include <filesystem>

#include "app/base/sqlite.hpp"
#include "core/base/result.hpp"

namespace lorvix::plugin::kv {

inline constexpr const char* kFileName = "kv.sqlite";

// Creates the folder and the file as needed; the failure is an "E-PLUGIN-KV: " text.
Result<sqlite::Connection> open(const std::filesystem::path& path);

}  // namespace lorvix::plugin::kv
