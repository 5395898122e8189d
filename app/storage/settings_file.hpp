// Small settings records persisted as compact JSON files through the safe write.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/storage/save.hpp"

namespace lorvix::settings_file {

// Creates missing parent folders, then writes `record` as compact JSON (no
// white space, no final line feed). The old file stays intact on failure.
save::IoResult<> persist_json(const std::filesystem::path& path, const nlohmann::ordered_json& record);

}  // namespace lorvix::settings_file
