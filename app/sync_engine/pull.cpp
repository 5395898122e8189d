/*
 * Brings a library's cloud changes down onto the local question files and into the sync database.
 * pull_library_with_downloader asks for pages of changes from the stored revision on and passes
 * each change to Run::apply, which deletes, creates, renames, replaces or merges the question's
 * file and then updates its row. Trouble with one question is recorded in the summary and the loop
 * goes on, while errors of the database or the service end the pull. The stored revision is moved
 * only when nothing was recorded, so what failed comes again at the next pull. Media hydration
 * follows the last page.
 */
#include "app/sync_engine/pull.hpp"

#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <git2.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/media.hpp"
#include "app/sync_engine/media_pull.hpp"
#include "app/sync_engine/now.hpp"
#include "app/base/os/fs_guard.hpp"
#include "app/cloud_sync/hash.hpp"
#include "app/index/write_lock.hpp"
#include "app/storage/save.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/json_strict.hpp"
#include "core/lint.hpp"

namespace lorvix::cloud_sync::pull {

namespace {

using commands::command_error;
using commands::detail_of;
using commands::io_error;
using detect::Cause;

constexpr std::string_view kLastPullRev = "last_pull_rev";
constexpr std::string_view kPathExists = "E-CMD-SYNC-PATH-EXISTS";
constexpr std::string_view kInvalidId = "E-CMD-SYNC-INVALID-ID";
constexpr std::string_view kNoSourceText =
    "云端返回的 sourceTex 为空（非删除状态）——可能是尚未有 .lrq 原文的云端原生题，跳过避免写入空内容";

// Empty unless set_step_hook has put something in, in which case step_done calls it with the
// step's name. No lock guards it, so it has to be set before a pull starts.
std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
void step_done(std::string_view step) {
  if (const auto& hook = step_hook()) hook(step);
}

Result<void, AppError> io(db::DbResult<> r, std::string_view prefix = {}) {
  if (!r) return fail(io_error(std::string(prefix) + std::move(r).error().message));
  return {};
}
template <class T>
Result<T, AppError> io(db::DbResult<T> r, std::string_view prefix = {}) {
  if (!r) return fail(io_error(std::string(prefix) + std::move(r).error().message));
  return std::move(*r);
}

bool not_found(const os::IoError& e) { return e.code == std::errc::no_such_file_or_directory; }

template <class... Args>
Result<void, AppError> exec(sqlite::Connection& conn, std::string_view prefix, std::string_view sql,
                            const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(io_error(std::string(prefix) + stmt.error().message));
  if (auto b = stmt->bind_all(args...); !b) return fail(io_error(std::string(prefix) + b.error().message));
  if (auto r = stmt->run(); !r) return fail(io_error(std::string(prefix) + r.error().message));
  return {};
}

// The path as rows store it, relative to the root: "q1" gives items/q1.q/source.lrq.
std::string rel_for(std::string_view qid) { return "items/" + std::string(qid) + ".q/source.lrq"; }

// The guarded read of a source file; a refusal is a read failure that is not
// "not found".
os::IoResult<std::string> read_guarded(const fs::path& root, const fs::path& file) {
  if (auto ok = os::fs_guard::ensure_no_symlink_ancestor(root, file); !ok)
    return fail(os::IoError::invalid_input(std::move(ok).error()));
  return os::read_text(file);
}

// One pull at work: references to what the caller owns, so it must not outlive them, and the
// summary being filled. A method that returns an error ends the pull; one that calls record and
// returns success gives up on that one question.
struct Run {
  api::SyncApi& api;
  std::string_view library_uuid;
  const fs::path& root;
  db::SyncDb& db;
  PullSummary summary;

  void record(const api::ChangeEntry& c, detect::Cause cause, std::string reason) {
    summary.unreadable.push_back({c.local_qid, std::move(reason), cause});
  }

  Result<void, AppError> put_base(std::string_view uuid, std::string_view tex) {
    return io(db.put_base(uuid, tex));
  }

  Result<void, AppError> drop_tombstone(std::string_view uuid) {
    return io(db.delete_tombstone_by_cloud_uuid(uuid));
  }

  // Deletes the local file if it still holds the text last agreed on. An edited file stays with
  // its row and counts as skipped_conflict; a missing file means the deletion is already done
  // here, so its row and tombstone go without being counted. A file that cannot be read is
  // recorded and left alone.
  Result<void, AppError> deletion(const api::ChangeEntry& c) {
    auto guard = TRY(sync_util::lock_or_report(index::library_write_lock()));
    auto row = TRY(state_for_change(db, c));
    if (!row) return {};
    const fs::path file = root / row->rel_path;
    auto text = read_guarded(root, file);
    if (!text) {
      if (not_found(text.error())) {
        TRY(io(db.delete_state_by_cloud_uuid(row->cloud_uuid)));
        TRY(io(db.delete_tombstone_by_cloud_uuid(row->cloud_uuid)));
      } else {
        record(c, Cause::read_failed, "云端已删除该题，但本地文件读不出来，无法安全删除：" + text.error().message);
      }
      return {};
    }
    if (hash::source_hash(*text) != row->base_hash) {
      ++summary.skipped_conflict;
      return drop_tombstone(row->cloud_uuid);
    }
    if (auto gone = os::fs_guard::safe_remove_file(root, file); !gone) {
      record(c, Cause::delete_failed, "删除本地文件失败：" + gone.error());
      return {};
    }
    (void)os::fs_guard::safe_remove_dir(root, file.parent_path());
    // The row goes after the file. If the run stops between the two, the repeated change finds no
    // file and drops the row in the branch above; the other way round, a file without a row would
    // be left behind.
    TRY(io(db.delete_state_by_cloud_uuid(row->cloud_uuid)));
    ++summary.deleted_local;
    return drop_tombstone(row->cloud_uuid);
  }

  Result<void, AppError> write_new(const api::ChangeEntry& c, const std::string& tex) {
    if (auto ok = save::validate_question_id(c.local_qid); !ok)
      return fail(command_error(kInvalidId, json_strict::debug_quote(c.local_qid) + "：" + ok.error().message));
    const fs::path folder = root / "items" / (c.local_qid + ".q");
    if (auto ok = os::fs_guard::safe_create_dir_all(root, folder); !ok) return fail(io_error(std::move(ok).error()));
    const fs::path file = folder / "source.lrq";
    if (auto ok = os::fs_guard::ensure_no_symlink_ancestor(root, file); !ok) return fail(io_error(std::move(ok).error()));
    // Whole or not at all: a torn new file would be refused by every later pull.
    if (auto ok = os::atomic_create(file, tex); !ok) {
      if (ok.error().is_already_exists())
        return fail(command_error(kPathExists, "本地已存在同名文件 " + file.string() + "：" + ok.error().message));
      return fail(io_error("写 " + file.string() + " 失败：" + ok.error().message));
    }
    return {};
  }

  // Writes the file, then the row and the base text. If the path is taken, the file there is
  // compared by hash: equal text is what a run stopped before the row was written leaves behind,
  // so it is adopted and counted as new, while different text is recorded and not overwritten.
  Result<void, AppError> new_question(const api::ChangeEntry& c, const std::string& tex) {
    auto guard = TRY(sync_util::lock_or_report(index::library_write_lock()));
    if (auto wrote = write_new(c, tex); !wrote) {
      bool same = false;
      if (wrote.error().code() == kPathExists) {
        auto existing = os::read_text(root / rel_for(c.local_qid));
        same = existing && hash::source_hash(*existing) == hash::source_hash(tex);
      }
      if (!same && wrote.error().code() == kPathExists) {
        record(c, Cause::path_exists, "本地已有同名文件 " + rel_for(c.local_qid) + "，内容与云端的这道题不同，没有覆盖");
        return {};
      }
      if (!same) {
        record(c, Cause::write_failed, detail_of(wrote.error()));
        return {};
      }
    } else {
      step_done("file-written");
    }
    TRY(io(db.upsert_state(
        {c.question_id, c.local_qid, rel_for(c.local_qid), c.source_hash.value_or(""), c.rev, sync_now()})));
    TRY(put_base(c.question_id, tex));
    ++summary.pulled_new;
    return {};
  }

  // The folder move; the row names the new folder on success.
  Result<bool, AppError> rename(const api::ChangeEntry& c, db::SyncState& row) {
    const fs::path old_dir = root / "items" / (row.local_qid + ".q");
    const fs::path new_dir = root / "items" / (c.local_qid + ".q");
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the new name counts as present
    // and blocks the move. Errors other than absence count as present too.
    const bool old_there = fs::symlink_status(old_dir, ec).type() != fs::file_type::not_found;
    const bool new_there = fs::symlink_status(new_dir, ec).type() != fs::file_type::not_found;
    if (!old_there && !new_there) return false;
    // The old folder gone and the new one present is what a run stopped between the move and the
    // row leaves, so just the row is brought up to date.
    if (!old_there) {
      if (auto ok = os::fs_guard::ensure_no_symlink_ancestor(root, new_dir); !ok) {
        record(c, Cause::rename_failed, "崩溃重放自愈前本地路径校验失败：" + ok.error());
        return false;
      }
    } else if (new_there) {
      record(c, Cause::rename_blocked, "云端把题目改名为 " + c.local_qid + "，但本地已存在同名目录——需人工处理");
      return false;
    } else if (auto moved = os::fs_guard::safe_rename(root, old_dir, new_dir); !moved) {
      record(c, Cause::rename_failed, "目录改名失败：" + moved.error());
      return false;
    }
    // The row belongs to apply, which hands it on to update, and that one must look under the new
    // folder: after q1 becomes q2 it reads items/q2.q/source.lrq. base_rev and base_hash stay, so
    // the text of the same change is still compared with the old agreement.
    row.local_qid = c.local_qid;
    row.rel_path = rel_for(c.local_qid);
    TRY(io(db.upsert_state(row)));
    ++summary.renamed;
    return true;
  }

  Result<void, AppError> fast_forward(const api::ChangeEntry& c, const db::SyncState& row, const std::string& tex) {
    TRY(io(db.upsert_state(
        {row.cloud_uuid, row.local_qid, row.rel_path, c.source_hash.value_or(""), c.rev, sync_now()})));
    TRY(put_base(c.question_id, tex));
    ++summary.pulled_updated;
    return {};
  }

  // Leaves the local file and its row as they are and keeps both sides and the merge attempt in a
  // separate folder. A conflict written there does not hold back last_pull_rev; a copy that failed
  // does.
  void conflict(const api::ChangeEntry& c, std::string_view ours, std::string_view theirs, std::string_view merged) {
    auto copy = write_conflict_copy(root, c.question_id, ours, theirs, merged);
    if (copy) {
      ++summary.conflicts_written;
    } else {
      record(c, Cause::conflict_copy_failed, "写冲突副本失败：" + detail_of(copy.error()));
    }
  }

  // Decides by hash against the row's base_hash. Say the base is A and the cloud sends B: a local
  // file at A is replaced and one at B is taken as it is, both through fast_forward; a local file
  // at C goes to merge, unless the change's own hash is still A.
  Result<void, AppError> update(const api::ChangeEntry& c, const db::SyncState& row, const std::string& tex) {
    // The text both sides agreed on coming back (this device's own push, or
    // a change applied before): nothing arrives, nothing is written or counted.
    if (hash::source_hash(tex) == row.base_hash) {
      // Just the revision moves, and never down: a row at 7 goes to 9 when the change says 9 and
      // stays at 7 when it says 5. synced_at keeps its value, since no text came in.
      if (c.rev > row.base_rev)
        TRY(io(db.upsert_state({row.cloud_uuid, row.local_qid, row.rel_path, row.base_hash, c.rev, row.synced_at})));
      return {};
    }
    const fs::path file = root / row.rel_path;
    std::optional<std::string> local;
    if (auto read = read_guarded(root, file)) {
      local = std::move(*read);
    } else if (!not_found(read.error())) {
      record(c, Cause::read_failed, "读本地内容失败，无法三方合并：" + read.error().message);
      return {};
    }
    if (auto ok = os::fs_guard::ensure_no_symlink_ancestor(root, file); !ok) {
      record(c, Cause::write_failed, "写入云端版本失败：" + std::move(ok).error());
      return {};
    }
    auto outcome = save::write_if_unchanged(file, tex, row.base_hash);
    if (!outcome) {
      record(c, Cause::write_failed, "写入云端版本失败：" + outcome.error().message);
      return {};
    }
    if (outcome->written) step_done("file-written");
    if (outcome->written || outcome->found_hash == hash::source_hash(tex)) return fast_forward(c, row, tex);
    // The cloud still holds the version agreed here (a change seen again, or
    // this device's own push coming back): only this side edited, so there is
    // nothing to merge, and the edit goes up with the next push.
    if (c.source_hash && !c.source_hash->empty() && *c.source_hash == row.base_hash) return {};
    return merge(c, row, file, std::move(local), tex);
  }

  // Puts a merged text in the file when it is clean, built on a real base and without lint errors;
  // otherwise both sides go to a conflict copy and the file stays. The local text is backed up
  // before the write, and without a backup nothing is written.
  Result<void, AppError> merge(const api::ChangeEntry& c, const db::SyncState& row, const fs::path& file,
                               std::optional<std::string> local, const std::string& theirs) {
    auto base = db.get_base(c.question_id);
    if (!base) return fail(io_error(std::move(base).error()));
    if (!local) {
      auto again = read_guarded(root, file);
      if (!again) {
        record(c, Cause::read_failed, "读本地内容失败，无法三方合并：" + again.error().message);
        return {};
      }
      local = std::move(*again);
    }
    const std::string& ours = *local;
    // Without a base the cloud text would be lost to the next push: both
    // sides go to a conflict copy, merged as if everything were new.
    const bool has_base = *base && !(*base)->empty();
    auto merged = TRY(merge3(has_base ? **base : std::string_view{}, ours, theirs));
    if (!has_base || !merged.clean) {
      conflict(c, ours, theirs, merged.text);
      return {};
    }
    lint::IdRegistry seen;
    // Edits that merge without overlap can still add up to a question that lints with errors, so
    // the result is checked before it replaces anything. One Error is enough; milder findings let
    // it through.
    const auto findings = lint::lint_with_flag(row.rel_path, merged.text, seen, nullptr, true).findings;
    for (const auto& f : findings) {
      if (f.severity == FindingSeverity::Error) {
        conflict(c, ours, theirs, merged.text);
        return {};
      }
    }
    if (auto backed = save::backup_question(root, c.local_qid, ours); !backed) {
      record(c, Cause::backup_failed, "合并写盘前备份失败（" + c.local_qid + "）：" + backed.error().message);
      return {};
    }
    step_done("before-merge-write");
    if (auto ok = os::fs_guard::ensure_no_symlink_ancestor(root, file); !ok) {
      record(c, Cause::write_failed, "合并结果写盘失败：" + std::move(ok).error());
      return {};
    }
    // Compared with ours, not with base_hash: what matters here is that the file still holds the
    // text that was merged. A newer edit makes this skip the write.
    auto outcome = save::write_if_unchanged(file, merged.text, hash::source_hash(ours));
    if (!outcome) {
      record(c, Cause::write_failed, "合并结果写盘失败：" + outcome.error().message);
      return {};
    }
    if (!outcome->written) {
      handle_merge_cas_skipped(root, file, c, theirs, merged.text, summary);
      return {};
    }
    step_done("file-written");
    TRY(io(db.upsert_state(
        {row.cloud_uuid, row.local_qid, row.rel_path, c.source_hash.value_or(""), c.rev, sync_now()})));
    ++summary.merged_written;
    return {};
  }

  // Sorts a change to its handler. Deletions go ahead of the checks on id and text, since they
  // work on the stored row's path and need no text.
  Result<void, AppError> apply(const api::ChangeEntry& c) {
    if (c.deleted) return deletion(c);
    if (auto ok = save::validate_question_id(c.local_qid); !ok) {
      record(c, Cause::invalid_id, "非法 local_qid：" + ok.error().message);
      return {};
    }
    // This id becomes a folder name in write_conflict_copy, so it has to pass the same check as
    // the local one.
    if (auto ok = save::validate_question_id(c.question_id); !ok) {
      record(c, Cause::invalid_id, "非法 question_id：" + ok.error().message);
      return {};
    }
    if (!c.source_tex || c.source_tex->empty()) {
      record(c, Cause::no_source_text, std::string(kNoSourceText));
      return {};
    }
    const std::string& tex = *c.source_tex;
    auto row = TRY(state_for_change(db, c));
    if (!row) return new_question(c, tex);
    auto guard = TRY(sync_util::lock_or_report(index::library_write_lock()));
    if (row->local_qid != c.local_qid) {
      // The move alone would leave the old text and id in the new folder.
      if (!TRY(rename(c, *row))) return {};
    }
    return update(c, *row, tex);
  }
};

}  // namespace

nlohmann::ordered_json to_json(const PullSummary& s) {
  return {{"pulledNew", s.pulled_new},           {"pulledUpdated", s.pulled_updated},
          {"mediaHydrated", s.media_hydrated},   {"mediaFailed", s.media_failed},
          {"deletedLocal", s.deleted_local},     {"mergedWritten", s.merged_written},
          {"conflictsWritten", s.conflicts_written}, {"skippedConflict", s.skipped_conflict},
          {"renamed", s.renamed},                {"unreadable", detect::to_json(s.unreadable)}};
}

void to_json(nlohmann::ordered_json& j, const PullSummary& s) { j = to_json(s); }

// Reads a whole signed number, with one leading plus allowed, and gives 0 for everything else.
// "+12" is 12 and "-3" is -3, while "+-3", "++3", "12x", an empty text and a number beyond 64 bits
// are 0. Zero makes the pull start from revision 0.
std::int64_t parse_rev(std::string_view text) {
  const std::string_view raw = text;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (text.size() != raw.size() && text.front() == '-')) return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return v;
}

// Merges line by line with libgit2. If both sides changed the same line differently, clean is
// false and text carries both versions and the original between seven-character markers; such a
// text must not go into a question file as it is.
Result<MergeResult, AppError> merge3(std::string_view base, std::string_view ours, std::string_view theirs) {
  static std::once_flag init;
  std::call_once(init, [] { git_libgit2_init(); });
  git_merge_file_input in_base = GIT_MERGE_FILE_INPUT_INIT, in_ours = GIT_MERGE_FILE_INPUT_INIT,
                       in_theirs = GIT_MERGE_FILE_INPUT_INIT;
  in_base.ptr = base.data();
  in_base.size = base.size();
  in_ours.ptr = ours.data();
  in_ours.size = ours.size();
  in_theirs.ptr = theirs.data();
  in_theirs.size = theirs.size();
  git_merge_file_options opts = GIT_MERGE_FILE_OPTIONS_INIT;
  opts.ancestor_label = "original";
  opts.our_label = "ours";
  opts.their_label = "theirs";
  opts.flags = GIT_MERGE_FILE_STYLE_DIFF3;
  opts.marker_size = 7;
  git_merge_file_result out{};
  if (git_merge_file(&out, &in_base, &in_ours, &in_theirs, &opts) != 0) {
    const git_error* err = git_error_last();
    return fail(io_error(std::string("三方合并失败：") + (err && err->message ? err->message : "")));
  }
  // The text is copied by length, as the result's buffer need not end in NUL, and before the free
  // below releases it.
  MergeResult result{.clean = out.automergeable != 0, .text = std::string(out.ptr ? out.ptr : "", out.len)};
  git_merge_file_result_free(&out);
  return result;
}

// Finds the row by the cloud's id, or else a row still kept under the pending prefix plus the
// local id. Such a row is rekeyed to the cloud's id at once, in the database and in the returned
// copy, so later steps find it. No row at all gives an empty optional, not an error.
Result<std::optional<db::SyncState>, AppError> state_for_change(db::SyncDb& db, const api::ChangeEntry& c) {
  if (auto row = TRY(io(db.get_state_by_cloud_uuid(c.question_id)))) return row;
  const std::string pending = std::string(db::kPendingPrefix) + c.local_qid;
  auto row = TRY(io(db.get_state_by_cloud_uuid(pending)));
  if (!row) return std::optional<db::SyncState>{};
  TRY(exec(db.connection(), "改写 sync_state 主键失败：", "UPDATE sync_state SET cloud_uuid = ?2 WHERE cloud_uuid = ?1",
           std::string_view(pending), std::string_view(c.question_id)));
  row->cloud_uuid = c.question_id;
  return row;
}

// Writes mine.lrq and theirs.lrq under fixed names and the merge under a name with the time, whose
// path is returned. The merge comes last, so finding it on disk means that both sides were written
// before it.
Result<fs::path, AppError> write_conflict_copy(const fs::path& root, std::string_view cloud_uuid,
                                               std::string_view mine, std::string_view theirs,
                                               std::string_view merged) {
  const fs::path folder = root / ".index" / "sync-conflicts" / std::string(cloud_uuid);
  if (auto ok = os::fs_guard::safe_create_dir_all(root, folder); !ok) return fail(io_error("建冲突副本目录失败：" + ok.error()));
  const std::uint64_t ms = os::now_millis();
  // Twenty digits hold the largest 64-bit value, so names sort by time: 1700000000000 ms becomes
  // 00000001700000000000.
  const fs::path copy = folder / fmt::format("{:020}-source (云端冲突副本).lrq", ms);
  // Synced and whole: a torn copy would later be taken for a merge result.
  auto put = [&](const fs::path& path, std::string_view bytes, std::string_view what) -> Result<void, AppError> {
    return os::fs_guard::guard_delegate(
        root, path, [&](std::string e) { return io_error(std::string(what) + e); },
        [&]() -> Result<void, AppError> {
          if (auto ok = save::atomic_write(path, bytes); !ok) return fail(io_error(std::string(what) + ok.error().message));
          return {};
        });
  };
  TRY(put(folder / "mine.lrq", mine, "写 mine 副本失败："));
  TRY(put(folder / "theirs.lrq", theirs, "写 theirs 副本失败："));
  TRY(put(copy, merged, "写冲突副本失败："));
  return copy;
}

// Called when the file changed between the merge and its write. The newest local text is read
// again and kept as mine; merged still comes from the earlier text. Neither the file nor its row
// is touched.
void handle_merge_cas_skipped(const fs::path& root, const fs::path& file, const api::ChangeEntry& change,
                              std::string_view theirs, std::string_view merged, PullSummary& summary) {
  auto latest = read_guarded(root, file);
  if (!latest) {
    summary.unreadable.push_back(
        {change.local_qid, "读取并发冲突副本最新内容失败：" + latest.error().message, detect::Cause::conflict_copy_failed});
    return;
  }
  auto copy = write_conflict_copy(root, change.question_id, *latest, theirs, merged);
  if (copy) {
    ++summary.conflicts_written;
  } else {
    summary.unreadable.push_back(
        {change.local_qid, "写并发冲突副本失败：" + detail_of(copy.error()), detect::Cause::conflict_copy_failed});
  }
}

namespace {

// The synced questions go to hydration with the snapshots both sides last
// agreed on; a snapshot stored in the older digest form stands for the
// present media only when the digests agree.
Result<void, AppError> hand_off_media(api::SyncApi& api, std::string_view library_uuid, const fs::path& root,
                                      db::SyncDb& db, PullSummary& summary) {
  const auto states = TRY(io(db.all_states()));
  if (states.empty()) return {};
  std::vector<std::string> ids;
  for (const auto& s : states) ids.push_back(s.local_qid);
  std::map<std::string, std::string> known;
  std::optional<std::map<std::string, std::string>> local;
  for (const auto& id : ids) {
    auto stored = TRY(io(db.meta_get("media_snapshot:" + id)));
    if (!stored) continue;
    if (read_media_snapshot(*stored)) {
      known.emplace(id, std::move(*stored));
      continue;
    }
    // Listing the local media is put off until an older digest turns up, and is then done once for
    // the whole loop.
    if (!local) local = TRY(media_push::local_media_snapshots(root));
    if (auto it = local->find(id); it != local->end() && legacy_media_snapshot(it->second) == *stored)
      known.emplace(id, it->second);
  }
  auto hydrated = TRY(media_pull::hydrate_questions(api, library_uuid, root, ids, known, db));
  summary.media_hydrated += hydrated.hydrated;
  summary.media_failed += hydrated.failures.size();
  for (auto& [qid, reason] : hydrated.failures)
    summary.unreadable.push_back({std::move(qid), std::move(reason), detect::Cause::media});
  return {};
}

}  // namespace

Result<PullSummary, AppError> pull_library_with_downloader(api::SyncApi& api, std::string_view library_uuid,
                                                           const fs::path& root, db::SyncDb& db) {
  const auto stored = TRY(io(db.meta_get(kLastPullRev)));
  std::int64_t rev = stored ? parse_rev(*stored) : 0;
  std::string cursor_id;
  bool cursor_seen = false;
  Run run{api, library_uuid, root, db, {}};
  while (true) {
    auto page = TRY(api.changes_page(library_uuid, rev,
                                     cursor_seen ? std::optional<std::string_view>(cursor_id) : std::nullopt));
    for (const auto& change : page.changes) TRY(run.apply(change));
    if (!page.next_cursor) break;
    // A cursor that does not move would ask for the same page for ever.
    if (cursor_seen && page.next_cursor->since_rev == rev && page.next_cursor->since_id == cursor_id)
      return fail(io_error("变更游标未前进（" + json_strict::debug_quote(cursor_id) + "），中止以避免死循环"));
    // Taken over before has_more is looked at, so the cursor of the last page is the revision that
    // gets saved.
    rev = page.next_cursor->since_rev;
    cursor_id = page.next_cursor->since_id;
    cursor_seen = true;
    if (!page.has_more) break;
  }
  // Saved before the media step, so media failures, which are added to unreadable later, do not
  // hold the revision back.
  if (run.summary.unreadable.empty() && cursor_seen) TRY(io(db.meta_set(kLastPullRev, std::to_string(rev))));
  TRY(hand_off_media(api, library_uuid, root, db, run.summary));
  TRY(io(db.meta_set(kLastPullUnapplied, detect::to_json(run.summary.unreadable).dump())));
  return std::move(run.summary);
}

void set_step_hook(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }

}  // namespace lorvix::cloud_sync::pull
