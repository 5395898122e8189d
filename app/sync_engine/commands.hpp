// The sync commands of this layer: the status of a library (local data
// only, no lock, synchronous), the organisations the account may register
// into, the registration of a library with its organisation binding, the
// pull (under the pull lock) and the confirmation of local deletions (under
// the push lock).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/cloud_sync/api.hpp"
#include "app/sync_engine/deletions.hpp"
#include "app/sync_engine/detect.hpp"
#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/media.hpp"
#include "app/sync_engine/pull.hpp"
#include "app/sync_engine/push.hpp"
#include "core/base/result.hpp"

namespace lorvix::commands {
class Registry;
class StateRegistry;
}  // namespace lorvix::commands

namespace lorvix::cloud_sync::commands {

struct SyncStatus {
  std::string library_uuid;
  bool registered = false;
  std::uint64_t synced_count = 0;
  std::uint64_t pending_count = 0;
  std::vector<std::string> pending_deletions;
  std::optional<std::int64_t> last_synced_at;
  std::vector<detect::UnreadableQuestion> unreadable;
  // What the last pull could not apply: shown until a pull applies it.
  std::vector<detect::UnreadableQuestion> pull_unapplied;
};
nlohmann::ordered_json to_json(const SyncStatus& s);
void to_json(nlohmann::ordered_json& j, const SyncStatus& s);

Result<SyncStatus, AppError> cloud_sync_status(const SyncPaths& paths, const std::string& library_path);
Result<api::MemberOrganizationsResponse, AppError> cloud_sync_list_organizations();
Result<std::string, AppError> cloud_sync_register_library(const SyncPaths& paths, const std::string& library_path,
                                                          const std::optional<std::string>& organization_id,
                                                          const std::optional<std::string>& subject_id);

struct SyncPushResult {
  push::PushSummary push;
  media_push::MediaPushSummary media;
};
nlohmann::ordered_json to_json(const SyncPushResult& r);
void to_json(nlohmann::ordered_json& j, const SyncPushResult& r);

// A failing media push is only reported inside `media`.
Result<SyncPushResult, AppError> cloud_sync_push(const SyncPaths& paths, const std::string& library_path);
Result<pull::PullSummary, AppError> cloud_sync_pull(const SyncPaths& paths, const std::string& library_path);
Result<deletions::ConfirmDeletionsResult, AppError> cloud_sync_confirm_deletions(
    const SyncPaths& paths, const std::string& library_path, const std::vector<std::string>& local_qids);

}  // namespace lorvix::cloud_sync::commands

namespace lorvix::commands {
void register_cloud_sync_commands(Registry& registry);
// SyncPaths::product() unless a test registered its own first.
void manage_cloud_sync_states(StateRegistry& states);
}  // namespace lorvix::commands
