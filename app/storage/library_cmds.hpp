// The library commands of the interface: create a library, list and read the
// libraries the interface keeps, and edit a marker's display fields. Replies
// keep the key order of their records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/base/error.hpp"
#include "app/commands/registry.hpp"
#include "app/storage/library.hpp"
#include "core/base/result.hpp"

namespace lorvix::commands::library_cmds {

Result<library::CreateLibraryResult, AppError> create_library(const std::string& location, const std::string& name,
                                                              const std::string& subject, const std::string& stage,
                                                              bool force);
// Never fails: a path that cannot be read gives an entry with its message.
std::vector<library::LibraryEntry> list_libraries(const std::vector<std::string>& paths);
Result<library::LibraryMeta, AppError> read_library(const std::string& path);
Result<library::LibraryMeta, AppError> update_library_meta(const std::string& path,
                                                           const std::optional<std::string>& name,
                                                           const std::optional<std::string>& subject,
                                                           const std::optional<std::string>& stage);

}  // namespace lorvix::commands::library_cmds

namespace lorvix::commands {

// The commands of the storage area.
void register_storage_commands(Registry& registry);

}  // namespace lorvix::commands
