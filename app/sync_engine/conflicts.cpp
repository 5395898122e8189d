/*
 * Lists the conflicts that pulls left under `.index/sync-conflicts` and resolves one by writing
 * the chosen text over the question file. Each conflict has a folder named by its cloud uuid, with
 * `mine.lrq`, `theirs.lrq` and one or more merged copies, and the sync database ties that uuid to
 * the local question. Listing is tolerant and skips what it cannot open, while resolving stops at
 * the first failure before the text is written. The resolve command holds both sync locks
 * throughout, and refreshes the search index once the file is on disk.
 */
#include "app/sync_engine/conflicts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/os/fs_guard.hpp"
#include "app/commands/registry.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/write_lock.hpp"
#include "app/storage/library.hpp"
#include "app/storage/lint_files.hpp"
#include "app/storage/save.hpp"
#include "app/storage/sync_util.hpp"
#include "app/sync_engine/now.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::cloud_sync::conflicts {

namespace {

using commands::io_error;

inline constexpr std::string_view kInvalidId = "E-CMD-SYNC-INVALID-ID";

nlohmann::ordered_json text_or_null(const std::optional<std::string>& t) {
  return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
}

// File names on disk need not be UTF-8, but the text search and the JSON reply need text that is.
std::string lossy_name(const fs::path& p) { return utf8::to_valid_lossy(p.filename().native()); }

std::string slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The merged copies of one conflict folder's listing, in listing order.
std::vector<fs::path> merged_copies(const std::vector<os::DirEntry>& entries) {
  std::vector<fs::path> out;
  // The mark may stand anywhere in the name. The search runs on the lossy form, but the original
  // path is kept, so the file can still be opened.
  for (const auto& e : entries)
    if (lossy_name(e.path).find(kCopyMark) != std::string::npos) out.push_back(e.path);
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const CloudConflict& c) {
  nlohmann::ordered_json j;
  j["cloudUuid"] = c.cloud_uuid;
  j["localQid"] = text_or_null(c.local_qid);
  j["copyRel"] = c.copy_rel;
  j["mine"] = text_or_null(c.mine);
  j["theirs"] = text_or_null(c.theirs);
  j["merged"] = text_or_null(c.merged);
  return j;
}

void to_json(nlohmann::ordered_json& j, const CloudConflict& c) { j = to_json(c); }

fs::path conflicts_dir(const fs::path& root) { return root / ".index" / "sync-conflicts"; }

// A missing file and an unreadable one both come back as none, so a caller cannot tell them apart
// here.
std::optional<std::string> read_optional_conflict_file(const fs::path& root, const fs::path& path) {
  auto text = os::fs_guard::safe_read_to_string(root, path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// io_error as a plain function taking a string, so that it can be handed by name to
// guard_delegate.
AppError io_err(std::string text) { return io_error(std::move(text)); }

namespace {

// The text of `name` in an open conflict folder, or none; never a link.
std::optional<std::string> read_optional_at(const os::UniqueFd& folder, const std::string& name) {
  // Opens by name relative to the folder's descriptor, so the read stays in that folder even if
  // its path is renamed meanwhile.
  auto fd = os::open_regular_at(folder, name);
  if (!fd) return std::nullopt;
  auto text = os::read_text(*fd);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

Result<std::vector<CloudConflict>, AppError> list_cloud_conflicts(const fs::path& root, db::SyncDb& db) {
  // The window polls this: every folder and file below is opened from its
  // parent's descriptor, one component and no link at a time, instead of
  // walking and re-checking each path from the root.
  std::vector<CloudConflict> out;
  auto dir = os::open_dir_beneath(root, fs::path(".index") / "sync-conflicts");
  // No conflict folder is the normal case for a library without conflicts, so the answer is an
  // empty list and not an error.
  if (!dir) return out;
  auto entries = os::list_dir(*dir);
  if (!entries) return out;
  const std::string prefix = ".index/sync-conflicts/";
  for (const auto& entry : *entries) {
    const std::string& name = entry.path.native();
    const std::string cloud_uuid = utf8::to_valid_lossy(name);
    auto state = db.get_state_by_cloud_uuid(cloud_uuid);
    // A failing database ends the listing, unlike a folder that cannot be opened, which is just
    // left out.
    if (!state) return fail(io_error(state.error()));
    if (entry.type != fs::file_type::directory) continue;
    auto folder = os::open_dir_at(*dir, name);
    if (!folder) continue;
    auto files = os::list_dir(*folder);
    if (!files) continue;
    const auto mine = read_optional_at(*folder, "mine.lrq");
    const auto theirs = read_optional_at(*folder, "theirs.lrq");
    // A folder whose uuid has no sync state is still listed, with a null question id.
    const auto local_qid = *state ? std::optional((*state)->local_qid) : std::nullopt;
    // One entry per merged copy: a folder with two copies gives two entries that repeat the same
    // `mine` and `theirs`. A folder without copies gives none.
    for (const auto& file : *files) {
      const std::string copy = utf8::to_valid_lossy(file.path.native());
      if (copy.find(kCopyMark) == std::string::npos) continue;
      out.push_back({.cloud_uuid = cloud_uuid,
                     .local_qid = local_qid,
                     .copy_rel = slashed(prefix + cloud_uuid + "/" + copy),
                     .mine = mine,
                     .theirs = theirs,
                     .merged = read_optional_at(*folder, file.path.native())});
    }
  }
  // Directory order is arbitrary, so sorting keeps the list steady between polls. Entries of one
  // conflict end up together, ordered by the name of the copy.
  std::sort(out.begin(), out.end(), [](const CloudConflict& a, const CloudConflict& b) {
    return std::tie(a.cloud_uuid, a.copy_rel) < std::tie(b.cloud_uuid, b.copy_rel);
  });
  return out;
}

Result<void, AppError> resolve_cloud_conflict(const fs::path& root, db::SyncDb& db, std::string_view cloud_uuid,
                                              std::string_view choice) {
  // Held until the function returns, so the text read as `current`, its backup and the write
  // happen under one hold of the library's write lock. A poisoned lock is reported and nothing is
  // touched.
  auto write_lock = TRY(sync_util::lock_or_report(index::library_write_lock()));

  // The uuid is about to become part of a path that is read and finally removed with everything in
  // it, so it is checked before the path is built.
  if (auto ok = save::validate_question_id(cloud_uuid); !ok)
    return fail(commands::command_error(kInvalidId, json_strict::debug_quote(cloud_uuid) + "：" + ok.error().message));
  auto state = db.get_state_by_cloud_uuid(cloud_uuid);
  if (!state) return fail(io_error(state.error()));
  if (!*state) return fail(commands::missing_state(cloud_uuid));
  const db::SyncState record = std::move(**state);

  const fs::path source = root / record.rel_path;
  const fs::path folder = conflicts_dir(root) / std::string(cloud_uuid);
  // Listing the folder by path would follow a link in one of its parents, so this has to come
  // first.
  if (auto ok = os::fs_guard::ensure_no_symlink_ancestor(root, folder); !ok)
    return fail(io_error("读冲突副本目录失败：" + ok.error()));
  auto entries = os::list_dir(folder);
  if (!entries) return fail(io_error("读冲突副本目录失败：" + entries.error().message));
  auto copies = merged_copies(*entries);
  if (copies.empty()) return fail(io_error(fmt::format("没有找到 {} 的冲突副本（可能已解决）", cloud_uuid)));
  // Copies pile up over pulls; their names start with the time in
  // milliseconds, so the greatest is the newest merge.
  const fs::path newest = *std::max_element(copies.begin(), copies.end(), [](const fs::path& a, const fs::path& b) {
    // Compares the names as text. That matches time order because millisecond stamps with the same
    // number of digits sort alike: 1700000000500 comes after 1700000000499.
    return a.filename().native() < b.filename().native();
  });

  // Read whatever the choice is, so an unreadable merged copy stops the resolution even for `mine`
  // or `theirs`.
  auto merged = os::fs_guard::safe_read_to_string(root, newest);
  if (!merged) return fail(io_error("读冲突副本失败：" + merged.error().message));
  // Needed for every choice, as this is the text that gets backed up before the write.
  auto current = os::fs_guard::safe_read_to_string(root, source);
  if (!current) return fail(io_error("读正本失败：" + current.error().message));

  std::string chosen;
  // `mine` means the question file as it is now, not the `mine.lrq` saved in the conflict folder,
  // so edits made since the pull are kept.
  if (choice == "mine") {
    chosen = *current;
  } else if (choice == "theirs") {
    auto theirs = os::fs_guard::safe_read_to_string(root, folder / "theirs.lrq");
    if (!theirs) return fail(io_error("读 theirs 副本失败：" + theirs.error().message));
    chosen = std::move(*theirs);
  } else if (choice == "merged") {
    chosen = std::move(*merged);
  } else {
    // An unknown choice ends here, before the backup and the write, with the conflict still open.
    return fail(io_error(fmt::format("未知选择 {}（应为 mine/theirs/merged）", json_strict::debug_quote(choice))));
  }

  // The chosen text may come from another device or from an automatic merge, so it has to pass the
  // same blocking checks before it may replace the file.
  if (const auto errors = lint_files::blocking_errors(source, chosen); !errors.empty())
    return fail(io_error("校验失败，拒绝写入：" + errors));
  // The order matters: if the backup fails, the question file has not been changed yet.
  if (auto ok = save::backup_question(root, record.local_qid, *current); !ok)
    return fail(io_error("写盘前备份失败：" + ok.error().message));
  TRY(os::fs_guard::guard_delegate(root, source, io_err, [&]() -> Result<void, AppError> {
    // Both the link check around this call and the write itself report through the same error
    // type, so one TRY ends the function for either. Past this point the choice is on disk.
    if (auto ok = save::atomic_write(source, chosen); !ok) return fail(io_error("写正本失败：" + ok.error().message));
    return {};
  }));
  // A folder left behind only keeps the conflict listed; the text is written.
  (void)os::fs_guard::safe_remove_dir_all(root, folder);
  // Comes last, so the record's time is changed only once the text is written. An error here
  // concerns the database record, not the question file.
  if (auto ok = db.touch_state_synced_at(cloud_uuid, sync_now()); !ok) return fail(io_error(ok.error()));
  return {};
}

}  // namespace lorvix::cloud_sync::conflicts

namespace lorvix::cloud_sync::commands {

namespace {

// Keeps the root and the database opened from its uuid together, so that a command works on one
// library from start to end.
struct LibraryDb {
  fs::path root;
  db::SyncDb db;
};

// The loaded library's root, as a reader of its index has it (the writer
// may be held by a long job), and its sync database.
Result<LibraryDb, AppError> open_loaded(const SyncPaths& paths, SearchState& search) {
  // The path is copied out and the reader's handle ends with this statement, so the index is not
  // held while the library marker is read and the database opened.
  fs::path root = TRY(search_state::read_loaded(search))->root();
  auto meta = library::read_library(root);
  if (!meta) return fail(io_error(meta.error().text()));
  if (!meta->uuid) return fail(command_error(kNoUuid, std::string(kNoUuidText)));
  auto db = TRY(open_db(paths, *meta->uuid));
  return LibraryDb{std::move(root), std::move(db)};
}

}  // namespace

// Shared by the resolution and by the lookup after it, so that both name a missing record in the
// same words.
AppError missing_state(std::string_view cloud_uuid) {
  return io_error(fmt::format("账本里没有 {} 的同步状态", cloud_uuid));
}

Result<std::vector<conflicts::CloudConflict>, AppError> cloud_sync_list_conflicts(const SyncPaths& paths,
                                                                                  SearchState& search) {
  auto lib = TRY(open_loaded(paths, search));
  return conflicts::list_cloud_conflicts(lib.root, lib.db);
}

// Runs after the file was written, so its failures leave the search index behind and not the
// question. It reads the text back from disk and indexes what is really there.
Result<void, AppError> reindex_resolved_question(const fs::path& root, index::Index& index,
                                                 const std::string& rel_path) {
  const fs::path abs = root / rel_path;
  auto text = os::fs_guard::safe_read_to_string(root, abs);
  if (!text)
    return fail(io_error("读正本失败（正本已按选择写入，仅索引未刷新，重新打开题库可补齐）：" + text.error().message));
  std::vector<std::string> fragments;
  // The index takes the question's fragments along with its full text, so they are split out
  // first.
  scan_cmds::split_fragments(*text, fragments);
  if (auto r = index.index_file(abs, rel_path, *text, fragments); !r) return fail(AppError::from(std::move(r).error()));
  return {};
}

Result<void, AppError> cloud_sync_resolve_conflict(const SyncPaths& paths, SearchState& search,
                                                   std::string_view cloud_uuid, std::string_view choice) {
  // Both locks are needed, because a push reads and a pull may rewrite the same files and records.
  // They are tried and not waited for: if either is taken, the command fails at once as in
  // progress.
  auto push_guard = TRY(try_take(sync_push_lock()));
  auto pull_guard = TRY(try_take(sync_pull_lock()));
  auto lib = TRY(open_loaded(paths, search));
  // The library write lock is taken and released inside this call, so it is not held while the
  // index lock is acquired below.
  TRY(conflicts::resolve_cloud_conflict(lib.root, lib.db, cloud_uuid, choice));

  auto guard = TRY(search_state::lock_loaded(search));
  // The resolution returns no path, so the record is read again to learn which file to index.
  auto state = lib.db.get_state_by_cloud_uuid(cloud_uuid);
  if (!state) return fail(io_error(state.error()));
  if (!*state) return fail(missing_state(cloud_uuid));
  return reindex_resolved_question(lib.root, **guard, (*state)->rel_path);
}

}  // namespace lorvix::cloud_sync::commands

namespace lorvix::commands {

namespace cs = cloud_sync::commands;

// Called from register_cloud_sync_commands. These two commands take no library path: they find the
// library through the managed `search` state, so they work on the one that is loaded.
void register_cloud_conflict_commands(Registry& registry) {
  registry.add("cloud_sync_list_conflicts", Mode::Async, {"paths", "search"},
               [](cs::SyncPaths& paths, SearchState& search) { return cs::cloud_sync_list_conflicts(paths, search); });
  registry.add("cloud_sync_resolve_conflict", Mode::Async, {"paths", "search", "cloud_uuid", "choice"},
               [](cs::SyncPaths& paths, SearchState& search, std::string cloud_uuid, std::string choice) {
                 // The command takes string views. They point into this lambda's own parameters,
                 // which live until the call has returned.
                 return cs::cloud_sync_resolve_conflict(paths, search, cloud_uuid, choice);
               });
}

}  // namespace lorvix::commands
