// Cloud conflicts a pull left in `.index/sync-conflicts/<cloud uuid>/`
// (mine.lrq, theirs.lrq and one or more merged copies): their listing for the
// interface and their resolution, which writes the chosen text whole into the
// question's file behind the lint gate and a backup, removes the folder,
// stamps the sync record and re-indexes the question.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/index/index.hpp"
#include "app/index/search_state.hpp"
#include "app/sync_engine/db.hpp"
#include "app/sync_engine/frame.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync::conflicts {

namespace fs = std::filesystem;

// Part of every merged copy's name, and all that marks one.
inline constexpr std::string_view kCopyMark = "(云端冲突副本)";

struct CloudConflict {
  std::string cloud_uuid;
  std::optional<std::string> local_qid;
  std::string copy_rel;  // slashes only
  std::optional<std::string> mine;
  std::optional<std::string> theirs;
  std::optional<std::string> merged;
};
nlohmann::ordered_json to_json(const CloudConflict& c);
void to_json(nlohmann::ordered_json& j, const CloudConflict& c);

fs::path conflicts_dir(const fs::path& root);

// The text of a file inside the library, or none: outside the library,
// through a link, missing, unreadable or not UTF-8. Never fails.
std::optional<std::string> read_optional_conflict_file(const fs::path& root, const fs::path& path);

// A guard refusal as the error of the sync commands.
AppError io_err(std::string text);

// Every merged copy of every conflict folder, sorted by cloud uuid and copy
// name (so the last of a question's elements is the newest copy).
Result<std::vector<CloudConflict>, AppError> list_cloud_conflicts(const fs::path& root, db::SyncDb& db);

// The whole resolution under the question write lock. `choice` is "mine"
// (the file's current text), "theirs" or "merged" (the newest copy).
Result<void, AppError> resolve_cloud_conflict(const fs::path& root, db::SyncDb& db, std::string_view cloud_uuid,
                                              std::string_view choice);

}  // namespace lorvix::cloud_sync::conflicts

namespace lorvix::cloud_sync::commands {

// The conflicts of the library loaded in `search`.
Result<std::vector<conflicts::CloudConflict>, AppError> cloud_sync_list_conflicts(const SyncPaths& paths,
                                                                                  SearchState& search);
// Refused at once while a push, pull, deletion confirmation or another
// resolution runs.
Result<void, AppError> cloud_sync_resolve_conflict(const SyncPaths& paths, SearchState& search,
                                                   std::string_view cloud_uuid, std::string_view choice);
Result<void, AppError> reindex_resolved_question(const fs::path& root, index::Index& index, const std::string& rel_path);
// When the sync database has no record of `cloud_uuid`.
AppError missing_state(std::string_view cloud_uuid);

}  // namespace lorvix::cloud_sync::commands

namespace lorvix::commands {
class Registry;
void register_cloud_conflict_commands(Registry& registry);
}  // namespace lorvix::commands
