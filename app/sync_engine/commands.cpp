/*
 * Carries out the cloud sync commands for one library and registers them, with the conflict
 * commands, in the command table. Each command that works on a library reads its uuid and opens
 * the sync database kept for it, then hands the work to the detect, push, pull, media or deletions
 * code and turns text errors into command errors. Status works from the library files and that
 * database and takes no lock here. Push and the confirmation of deletions share the push lock,
 * while pull has its own.
 */
#include "app/sync_engine/commands.hpp"

#include <algorithm>

#include "app/sync_engine/conflicts.hpp"
#include "app/sync_engine/deletions.hpp"
#include "app/commands/registry.hpp"

namespace lorvix::cloud_sync::commands {

nlohmann::ordered_json to_json(const SyncStatus& s) {
  nlohmann::ordered_json j;
  j["libraryUuid"] = s.library_uuid;
  j["registered"] = s.registered;
  j["syncedCount"] = s.synced_count;
  j["pendingCount"] = s.pending_count;
  j["pendingDeletions"] = s.pending_deletions;
  // The key is present even when nothing was synced, as null, so a reader need not tell a missing
  // key from an empty one.
  j["lastSyncedAt"] = s.last_synced_at ? nlohmann::ordered_json(*s.last_synced_at) : nlohmann::ordered_json(nullptr);
  j["unreadable"] = detect::to_json(s.unreadable);
  j["pullUnapplied"] = detect::to_json(s.pull_unapplied);
  return j;
}

// nlohmann finds this overload by argument-dependent lookup, which lets a SyncStatus convert to
// JSON wherever the library expects a value. It delegates to the returning form so that both give
// the same keys.
void to_json(nlohmann::ordered_json& j, const SyncStatus& s) { j = to_json(s); }

Result<SyncStatus, AppError> cloud_sync_status(const SyncPaths& paths, const std::string& library_path) {
  const fs::path root(library_path);
  auto meta = library::read_library(root);
  if (!meta) return fail(io_error(meta.error().text()));
  if (!meta->uuid) return fail(command_error(kNoUuid, std::string(kNoUuidText)));
  auto db = TRY(open_db(paths, *meta->uuid));
  auto states = db.all_states();
  if (!states) return fail(io_error(states.error()));
  auto scan = TRY(detect::scan_library(root));
  // Changes are found by comparing the scan with the stored states. Deleted questions are looked
  // for separately below and do not add to the pending count: one edited, one new and one deleted
  // question give a count of 2 and one pending deletion.
  const auto changes = detect::detect_changes(scan.questions, *states);
  auto deleted = deletions::detect_local_deletions(db, root, *states);
  if (!deleted) return fail(io_error(deleted.error()));
  // Only the presence of this value matters for the status. Registration writes it, so a library
  // that was pushed but not registered still shows as unregistered.
  auto registered = db.meta_get("library_uuid");
  if (!registered) return fail(io_error(registered.error()));
  auto unapplied = db.meta_get(pull::kLastPullUnapplied);
  if (!unapplied) return fail(io_error(unapplied.error()));

  SyncStatus out{.library_uuid = *meta->uuid,
                 .registered = registered->has_value(),
                 .synced_count = states->size(),
                 .pending_count = changes.size()};
  for (auto& d : *deleted) out.pending_deletions.push_back(std::move(d.local_qid));
  // The first state seeds the maximum through value_or: times 5, 9, 7 give 5, 9, 9. With no states
  // the field stays empty.
  for (const auto& s : *states) out.last_synced_at = std::max(out.last_synced_at.value_or(s.synced_at), s.synced_at);
  out.unreadable = std::move(scan.unreadable);
  // When the stored text cannot be read as a list, value_or falls back to the field's own value,
  // still the empty list here, so a damaged record does not fail the status.
  if (*unapplied) out.pull_unapplied = detect::read_unreadable_list(**unapplied).value_or(out.pull_unapplied);
  return out;
}

Result<api::MemberOrganizationsResponse, AppError> cloud_sync_list_organizations() {
  api::HttpSyncApi api(api::default_base_url());
  return api.member_organizations();
}

Result<std::string, AppError> cloud_sync_register_library(const SyncPaths& paths, const std::string& library_path,
                                                          const std::optional<std::string>& organization_id,
                                                          const std::optional<std::string>& subject_id) {
  // Both or neither. Checked before the library is read or a request is sent, so a refusal leaves
  // nothing behind.
  if (organization_id.has_value() != subject_id.has_value())
    return fail(command_error(kInvalidInput, "organizationId 与 subjectId 必须同时提交"));
  auto meta = library::read_library(fs::path(library_path));
  if (!meta) return fail(io_error(meta.error().text()));
  if (!meta->uuid) return fail(command_error(kNoUuid, std::string(kNoUuidText)));
  std::string device = TRY(device_id(paths));
  api::HttpSyncApi api(api::default_base_url());
  auto reply = TRY(api.register_library(register_request(*meta, std::move(device), organization_id, subject_id)));
  auto db = TRY(open_db(paths, *meta->uuid));
  // Written before the scope is bound: if the binding is refused below, the command fails but the
  // service's id stays stored and the status shows the library as registered.
  if (auto r = db.meta_set("library_uuid", reply.library_id); !r) return fail(io_error(r.error()));
  // The service's answer wins over the arguments, so a device that registers without naming a
  // scope takes over the one the service already holds.
  const auto org = reply.organization_id ? reply.organization_id : organization_id;
  const auto subject = reply.subject_id ? reply.subject_id : subject_id;
  // With no complete scope from either side nothing is bound, and the registration still succeeds.
  if (org && subject) {
    if (auto r = db.bind_graph_scope(*org, *subject); !r) return fail(command_error(kScopeConflict, std::move(r).error().message));
  }
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(reply.library_id);
}

nlohmann::ordered_json to_json(const SyncPushResult& r) {
  nlohmann::ordered_json j;
  j["push"] = push::to_json(r.push);
  j["media"] = media_push::to_json(r.media);
  return j;
}

void to_json(nlohmann::ordered_json& j, const SyncPushResult& r) { j = to_json(r); }

Result<SyncPushResult, AppError> cloud_sync_push(const SyncPaths& paths, const std::string& library_path) {
  auto session = TRY(begin(paths, library_path, {.validate_task = "cloud_sync_push", .lock = &sync_push_lock()}));
  // Runs ahead of the questions, and a failure here ends the command before any question is
  // pushed.
  TRY(sync_library_meta_if_changed(session.api, session.meta, session.db));
  SyncPushResult out;
  out.push = TRY(push::push_library(session.api, session.library_uuid, session.device, session.root, session.db));
  // The questions have already reached the service by now. Returning a media failure as the
  // command's error would lose their summary, so it is flattened to one line inside the reply.
  auto media = media_push::media_push_impl(session.api, session.library_uuid, session.root, session.db);
  if (media) out.media = std::move(*media);
  else out.media.error = media_push::one_line(media.error());
  return out;
}

Result<pull::PullSummary, AppError> cloud_sync_pull(const SyncPaths& paths, const std::string& library_path) {
  // The pull runs under its own lock, so a push in progress does not block it. The device step is
  // turned off, and no device is passed on to the pull.
  auto session = TRY(begin(paths, library_path,
                           {.validate_task = "cloud_sync_pull", .lock = &sync_pull_lock(), .device_step = false}));
  return pull::pull_library_with_downloader(session.api, session.library_uuid, session.root, session.db);
}

Result<deletions::ConfirmDeletionsResult, AppError> cloud_sync_confirm_deletions(
    const SyncPaths& paths, const std::string& library_path, const std::vector<std::string>& local_qids) {
  // Takes the push lock, so a confirmation and a push of this process exclude each other. No task
  // name is given for validation, unlike in push and pull.
  auto session = TRY(begin(paths, library_path, {.lock = &sync_push_lock()}));
  return deletions::confirm_deletions(session.api, session.library_uuid, session.device, session.db, session.root,
                                      local_qids);
}

}  // namespace lorvix::cloud_sync::commands

namespace lorvix::commands {

namespace cs = cloud_sync::commands;

// The listed names line up with the handler's parameters in order. `paths` comes from the managed
// state that manage_cloud_sync_states fills, and the others come from the caller's JSON, where
// they are written in camelCase, such as `libraryPath`.
void register_cloud_sync_commands(Registry& registry) {
  registry.add("cloud_sync_status", Mode::Async, {"paths", "library_path"},
               [](cs::SyncPaths& paths, std::string library_path) {
                 return cs::cloud_sync_status(paths, library_path);
               });
  registry.add("cloud_sync_list_organizations", Mode::Async, {}, cs::cloud_sync_list_organizations);
  registry.add("cloud_sync_register_library", Mode::Async, {"paths", "library_path", "organization_id", "subject_id"},
               [](cs::SyncPaths& paths, std::string library_path, std::optional<std::string> organization_id,
                  std::optional<std::string> subject_id) {
                 return cs::cloud_sync_register_library(paths, library_path, organization_id, subject_id);
               });
  registry.add("cloud_sync_push", Mode::Async, {"paths", "library_path"},
               [](cs::SyncPaths& paths, std::string library_path) { return cs::cloud_sync_push(paths, library_path); });
  registry.add("cloud_sync_pull", Mode::Async, {"paths", "library_path"},
               [](cs::SyncPaths& paths, std::string library_path) { return cs::cloud_sync_pull(paths, library_path); });
  registry.add("cloud_sync_confirm_deletions", Mode::Async, {"paths", "library_path", "local_qids"},
               [](cs::SyncPaths& paths, std::string library_path, std::vector<std::string> local_qids) {
                 return cs::cloud_sync_confirm_deletions(paths, library_path, local_qids);
               });
  // The conflict commands are defined beside their own code, and registering them from here lets
  // one call add the whole sync set.
  register_cloud_conflict_commands(registry);
}

void manage_cloud_sync_states(StateRegistry& states) { states.emplace<cs::SyncPaths>(cs::SyncPaths::product()); }

}  // namespace lorvix::commands
