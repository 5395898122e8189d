// Conflict copies and recoverable deletions, on the loaded index.
#include "app/library/conflict_cmds.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/storage.hpp"
#include "app/library/question_cmds.hpp"
#include "app/logging/log.hpp"
#include "app/storage/lint_files.hpp"
#include "app/storage/save.hpp"
#include "app/storage/sync.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/utf8.hpp"
#include "core/lint.hpp"
#include "core/meta.hpp"

namespace lorvix::conflict_cmds {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTag = "conflict_cmds";

// Reduces the error to its text, to which callers add their own prefix.
Result<std::string> read_text(const fs::path& p) {
  auto t = os::read_text(p);
  if (!t) return fail(t.error().message);
  return std::move(*t);
}

// The non-blank metadata id of a text, a leading byte-order mark skipped.
std::optional<std::string> meta_id_of(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto meta = meta::parse_meta(text);
  auto it = meta.map.find("id");
  if (it == meta.map.end()) return std::nullopt;
  // A value that is not a scalar gives no id, and neither does one made of blanks. Surrounding
  // blanks are cut, so ids written with different spacing compare equal.
  auto id = it->second.as_scalar_string();
  if (!id || utf8::trim(*id).empty()) return std::nullopt;
  return std::string(utf8::trim(*id));
}

// "a/b/c.png" gives "c.png"; a path without a slash comes back whole.
std::string last_component(std::string_view rel) {
  auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// The base of a question-folder copy name ("abc (conflicted copy).q" → "abc").
std::optional<std::string> qdir_base(std::string_view name) {
  // The size check rules out a name that is just ".q", which would leave an empty base.
  if (!utf8::is_valid(name) || name.size() <= 2 || !name.ends_with(".q")) return std::nullopt;
  return sync::strip_conflict_suffix(name.substr(0, name.size() - 2));
}

// Looks at the entry itself and does not follow links: a link to a folder is not a folder here. An
// entry whose status cannot be read gives false.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}
// A dangling link counts as present, because the link itself is examined. An entry whose status
// cannot be read counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string rename_failure(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return fmt::format("采纳副本为正本失败 \"{}\"→\"{}\"：{}", from.string(), to.string(),
                     save::IoError::from_code(ec).message);
}

// Brings the index in line with a file that has just been put in place. The text is split into
// fragments first, since index_file takes both the text and its pieces.
Result<void, index::Error> reindex(index::Index& idx, const fs::path& abs, const std::string& rel,
                                   const std::string& text) {
  std::vector<std::string> fragments;
  scan_cmds::split_fragments(text, fragments);
  if (auto r = idx.index_file(abs, rel, text, fragments); !r)
    return fail(std::move(r).error().context(fmt::format("重索引 {} 失败：", rel)));
  return {};
}

// Archiving moves whatever path it is given, so only copies that carry a
// conflict mark may reach it; the marker, folders.json or a question folder
// must never be taken out of the library by these commands.
library::LibResult<fs::path> marked_file(const fs::path& root, const std::string& id, std::string_view refusal,
                                         bool assets_only) {
  fs::path abs = TRY(sync::validate_lib_rel(root, id));
  bool marked = sync::is_asset_ext(abs) || (!assets_only && sync::walk_lrq(abs));
  // A link is refused too, as is_regular does not follow it.
  if (!marked || !is_regular(abs)) return fail(library::Error::io(fmt::format("{}{}", refusal, id)));
  return abs;
}

// The dismiss list holds one path per line, so a path with a line break in it would come back as
// two entries.
library::LibResult<> check_dismiss_id(const fs::path& root, const std::string& id) {
  TRY(sync::validate_lib_rel(root, id));
  if (id.find_first_of("\r\n") != std::string::npos)
    return fail(library::Error::io(fmt::format("路径含换行：{}", id)));
  return {};
}

// The separator goes only between fragments: one fragment comes back unchanged, and an empty list
// gives an empty string.
std::string join_fragments(const std::vector<std::string>& docs) {
  std::string joined;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (i) joined += kFragmentSeparator;
    joined += docs[i];
  }
  return joined;
}

// Valid only on a guard from a successful lock_loaded. The reference must not outlive the guard.
index::Index& loaded(SearchState::Guard& guard) { return **guard; }

}  // namespace

void to_json(ordered_json& j, const ConflictTexts& t) {
  j = ordered_json::object();
  // A missing canonical text is sent as an explicit null, so the key is there in both cases.
  j["mine"] = t.mine ? ordered_json(*t.mine) : ordered_json(nullptr);
  j["theirs"] = t.theirs;
}

// Walks the library for three kinds of copies: question files, assets and question folders. The
// index is not consulted beyond its root; whether a canonical counterpart exists is read from
// disk.
Result<sync::ConflictList, AppError> list_conflicts(SearchState& search) {
  // Only the root of the loaded library is needed: a reader's, which
  // neither waits for a writer nor holds one up during the walk.
  const fs::path root = TRY(search_state::read_loaded(search))->root();
  sync::ConflictList list;

  auto [copies, assets, dirs] = sync::walk_conflicts(root);
  for (const auto& copy : copies) {
    // For "abc (conflicted copy).lrq" the base is "abc", and the counterpart looked for is
    // "abc.lrq" in the same folder.
    auto base = sync::strip_conflict_suffix(sync::split_name(copy.filename().native()).stem);
    if (!base) continue;
    std::string rel = sync::rel_of(root, copy);
    fs::path canonical = copy.parent_path() / (*base + ".lrq");
    sync::Conflict c{rel, *base, std::nullopt, rel};
    // A copy whose counterpart is gone is an orphan and carries no canonical_rel.
    if (present(canonical)) {
      c.canonical_rel = sync::rel_of(root, canonical);
      list.pairs.push_back(std::move(c));
    } else {
      list.orphans.push_back(std::move(c));
    }
  }

  for (const auto& copy : assets) {
    sync::AssetConflict a;
    a.id = a.copy_rel = sync::rel_of(root, copy);
    std::error_code ec;
    auto size = fs::file_size(copy, ec);
    // On failure file_size returns the largest value of its type, so the size is replaced by 0.
    a.theirs_size = ec ? 0 : size;
    a.theirs_abs = utf8::to_valid_lossy(copy.string());
    if (auto crel = sync::asset_canonical_rel(a.copy_rel)) {
      a.file_name = last_component(*crel);
      fs::path mine = root / *crel;
      // The fields of the canonical side are filled only when that file is there; otherwise they
      // keep their defaults, and the copy is still listed.
      if (present(mine)) {
        a.canonical_rel = *crel;
        a.mine_abs = utf8::to_valid_lossy(mine.string());
        auto mine_size = fs::file_size(mine, ec);
        a.mine_size = ec ? 0 : mine_size;
      }
    }
    list.assets.push_back(std::move(a));
  }

  for (const auto& copy : dirs) {
    auto base = qdir_base(copy.filename().native());
    if (!base) continue;
    std::string rel = sync::rel_of(root, copy);
    fs::path canonical = copy.parent_path() / (*base + ".q");
    // Folder copies form a single list: one without a counterpart is told by its empty canonical
    // path. A plain file of that name does not count as a counterpart.
    list.dirs.push_back({rel, *base, is_dir(canonical) ? std::optional(sync::rel_of(root, canonical)) : std::nullopt, rel});
  }
  return list;
}

Result<ConflictTexts, AppError> get_conflict(const std::string& id, SearchState& search) {
  // The reader is a temporary and is given back at the end of this statement, before the files are
  // read.
  const fs::path root = TRY(search_state::read_loaded(search))->root();
  fs::path abs = TRY(as_app_error(sync::validate_lib_rel(root, id)));
  auto theirs = read_text(abs);
  if (!theirs) return fail(AppError::io(fmt::format("读副本失败 {}：{}", id, theirs.error())));
  ConflictTexts out{.theirs = std::move(*theirs)};
  if (auto crel = sync::canonical_rel_for(id)) {
    // The copy must be readable, but the canonical text is optional: if it is missing or cannot be
    // read, `mine` stays empty.
    if (auto text = read_text(root / *crel)) out.mine = std::move(*text);
  }
  return out;
}

// Replaces the canonical file by the merged text. The checks come first, then backup, write and
// reindex, and the copy is archived last: a failure in any earlier step leaves the copy where it
// was, and the merge can be tried again.
Done resolve_conflict(const std::string& id, const std::string& merged_text, SearchState& search) {
  auto guard = TRY(search_state::lock_loaded(search));
  index::Index& idx = loaded(guard);
  const fs::path root = idx.root();
  auto write_lock = TRY(sync_util::lock_or_report(question_cmds::library_write_lock()));

  TRY(as_app_error(sync::validate_lib_rel(root, id)));
  // An id without a conflict mark has no canonical path to derive and is refused here, so this
  // command cannot overwrite an ordinary file under its own name.
  auto crel = sync::canonical_rel_for(id);
  if (!crel) return fail(AppError::io(fmt::format("非冲突副本 id：{}", id)));
  const fs::path canonical = root / *crel;

  // Linted against the canonical path, where the text will end up, and before anything on disk
  // changes.
  const std::string errors = lint_files::blocking_errors(canonical, merged_text);
  if (!errors.empty()) return fail(AppError::io("校验失败，拒绝写入：" + errors));

  std::optional<std::string> previous;
  if (auto bytes = os::read_regular_file(canonical)) {
    previous = std::move(*bytes);
  } else if (bytes.error().code != std::errc::no_such_file_or_directory) {
    // A missing file is normal, as with an orphan copy, and passes silently. Other read errors are
    // only logged: the merge goes on, without a backup and without the id comparison below.
    log::warn(kTag, "[resolve_conflict] 读旧正本失败，本次合并不留历史备份：" + bytes.error().message);
  }
  std::optional<std::string> old_id;
  if (previous) {
    std::string_view view = *previous;
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    // The file was read as raw bytes, so its encoding is checked before the metadata is parsed.
    // Invalid text gives no old id.
    if (utf8::is_valid(view)) old_id = meta_id_of(view);
  }
  auto merged_id = meta_id_of(merged_text);
  // Only two known and different ids stop the merge; if either side has none, there is nothing to
  // compare.
  if (old_id && merged_id && *old_id != *merged_id)
    return fail(AppError::coded("E-FILE-MISSINGID", fmt::format("合并结果的 META id 是 `{}`，与正本原 id `{}` 不一致；改名应走「另存」流程，冲突合并只解决同一道题的内容分歧",
        *merged_id, *old_id)));

  // Kept before it is replaced, as the save path does.
  if (previous && merged_id) (void)save::backup_question(root, *merged_id, *previous);
  if (auto w = save::atomic_write(canonical, merged_text); !w)
    return fail(AppError::io(fmt::format("写正本失败 \"{}\"：{}", canonical.string(), w.error().message)));
  TRY(as_app_error(reindex(idx, canonical, *crel, merged_text)));
  TRY(as_app_error(sync::archive_copy(root, id)));
  return {};
}

// The copy goes to the archive instead of being deleted. Passing false admits question copies as
// well as assets.
Done discard_conflict_copy(const std::string& id, SearchState& search) {
  auto guard = TRY(search_state::lock_loaded(search));
  const fs::path root = loaded(guard).root();
  TRY(as_app_error(marked_file(root, id, "非冲突副本 id：", false)));
  TRY(as_app_error(sync::archive_copy(root, id)));
  return {};
}

// Keeping "mine" archives the copy and leaves the canonical file alone. Keeping "theirs" archives
// the canonical file, if there is one, and renames the copy to its name. No index entry is touched
// in either case.
Done resolve_asset_conflict(const std::string& id, const std::string& keep, SearchState& search) {
  auto guard = TRY(search_state::lock_loaded(search));
  const fs::path root = loaded(guard).root();
  TRY(as_app_error(sync::validate_lib_rel(root, id)));
  if (keep != "mine" && keep != "theirs")
    return fail(AppError::io(fmt::format("未知 keep 选项（应为 mine/theirs）：{}", keep)));
  fs::path copy = TRY(as_app_error(marked_file(root, id, "非素材冲突副本 id：", true)));
  if (keep == "mine") {
    TRY(as_app_error(sync::archive_copy(root, id)));
    return {};
  }
  auto crel = sync::asset_canonical_rel(id);
  if (!crel) return fail(AppError::io(fmt::format("非素材冲突副本 id：{}", id)));
  // The derived path is validated as well, since it is about to be archived or written.
  fs::path canonical = TRY(as_app_error(sync::validate_lib_rel(root, *crel)));
  // Has to come before the rename, which would replace an existing file and leave nothing of it to
  // recover.
  if (present(canonical)) TRY(as_app_error(sync::archive_copy(root, *crel)));
  std::error_code ec;
  fs::rename(copy, canonical, ec);
  if (ec) return fail(AppError::io(rename_failure(copy, canonical, ec)));
  return {};
}

// The folder counterpart of the asset command, with "canonical" and "copy" as choices. Adopting
// the copy changes the text of a question, so its source is also reindexed.
Done resolve_dir_conflict(const std::string& id, const std::string& keep, SearchState& search) {
  auto guard = TRY(search_state::lock_loaded(search));
  index::Index& idx = loaded(guard);
  const fs::path root = idx.root();
  fs::path copy = TRY(as_app_error(sync::validate_lib_rel(root, id)));
  auto base = qdir_base(last_component(id));
  if (!base) return fail(AppError::io(fmt::format("非目录级冲突副本 id：{}", id)));
  auto slash = id.rfind('/');
  // "math/abc (conflicted copy).q" gives "math/" + "abc" + ".q", that is "math/abc.q". Without a
  // slash the folder part is empty.
  const std::string crel = (slash == std::string::npos ? std::string() : id.substr(0, slash + 1)) + *base + ".q";

  if (keep == "canonical") {
    TRY(as_app_error(sync::archive_copy(root, id)));
    return {};
  }
  if (keep != "copy") return fail(AppError::io(fmt::format("未知 keep 选项（应为 canonical/copy）：{}", keep)));

  // The identity is settled before anything moves, so a refused copy leaves both folders as they
  // were.
  auto source = read_text(copy / "source.lrq");
  if (!source)
    return fail(AppError::io(fmt::format("副本目录缺 source.lrq，无法验证题目身份：{}", source.error())));
  auto copy_id = meta_id_of(*source);
  // `base` holds a value here, so a copy without an id compares unequal and is refused too; the
  // message then shows a placeholder.
  if (copy_id != base)
    return fail(AppError::coded("E-FILE-MISSINGID", fmt::format("副本 source.lrq 的 META id 是 `{}`，与正本 qid `{}` 不一致；目录级冲突只采纳同一道题的副本",
        copy_id.value_or("<缺失>"), *base)));
  const fs::path canonical = root / crel;
  // A rename onto a folder that is not empty fails, so the old one must be out of the way first.
  if (is_dir(canonical)) TRY(as_app_error(sync::archive_copy(root, crel)));
  std::error_code ec;
  fs::rename(copy, canonical, ec);
  if (ec) return fail(AppError::io(rename_failure(copy, canonical, ec)));

  const std::string rel = crel + "/source.lrq";
  auto bytes = os::read_regular_file(root / rel);
  if (!bytes) {
    // The source was readable before the rename; if it has vanished since, there is nothing to
    // index and the adoption still counts as done.
    if (bytes.error().code == std::errc::no_such_file_or_directory) return {};
    return fail(AppError::io("读新正本 source.lrq 失败：" + bytes.error().message));
  }
  // These are raw bytes, unlike the text read above, so the encoding is checked before indexing.
  if (!utf8::is_valid(*bytes))
    return fail(AppError::io(std::string("读新正本 source.lrq 失败：stream did not contain valid UTF-8")));
  TRY(as_app_error(reindex(idx, root / rel, rel, *bytes)));
  return {};
}

// Lists the indexed files that are missing on disk and not dismissed, each with a preview from the
// text the index still holds. Files found missing for the first time are marked as tombstoned
// along the way, so this listing may write.
Result<std::vector<sync::Deletion>, AppError> list_recoverable_deletions(SearchState& search) {
  auto db = [](auto r) { return as_app_error(index::db(std::move(r))); };
  // Read on a reader; the writer is taken only for files newly found gone.
  auto reader = TRY(search_state::read_loaded(search));
  const fs::path root = reader->root();
  auto dismissed = TRY(as_app_error(sync::read_dismiss_list(root)));

  std::vector<std::string> gone, newly_gone;
  {
    auto stmt = TRY(db(reader->conn().prepare("SELECT path, tombstoned FROM files")));
    for (;;) {
      auto step = TRY(db(stmt.step()));
      if (step == sqlite::Step::done) break;
      std::string path = stmt.column_text(0);
      if (dismissed.contains(path) || present(root / path)) continue;
      // Every missing file goes into `gone`, only the unmarked ones also into `newly_gone`. With b
      // marked and c unmarked, both missing, the lists are {b, c} and {c}. The copy must be made
      // before the move on the next line empties `path`.
      if (stmt.column_int64(1) == 0) newly_gone.push_back(path);
      gone.push_back(std::move(path));
    }
  }
  if (!newly_gone.empty()) {
    auto guard = TRY(search_state::lock_loaded(search));
    index::Index& idx = loaded(guard);
    // Another library may have been loaded between the reader and this lock; its rows must not be
    // marked on the strength of paths checked under the old root.
    if (auto same = index::check_loaded_root(root, idx); !same) return fail(AppError::from(same.error()));
    // Declared before the transaction and so destroyed after it: the turn covers the transaction
    // to its end.
    auto turn = idx.write_turn();
    auto tx = TRY(db(idx.conn().transaction(/*immediate=*/true)));
    for (const auto& path : newly_gone) {
      auto stmt = TRY(db(idx.conn().prepare("UPDATE files SET tombstoned=1 WHERE path=?1")));
      TRY(db(stmt.bind(1, path)));
      TRY(db(stmt.run()));
    }
    TRY(db(tx.commit()));
  }
  std::vector<sync::Deletion> out;
  for (const auto& path : gone) {
    std::string joined = join_fragments(TRY(as_app_error(reader->docs_for(path))));
    // The id of a deletion is its path. The cut counts Unicode scalars, not bytes, so a multi-byte
    // character is not split.
    out.push_back(sync::Deletion{path, path, std::string(utf8::cut_scalars(joined, kPreviewChars))});
  }
  return out;
}

// Rebuilds a deleted file from the fragments kept in the index, which makes the result the text as
// last indexed. The steps run under both the search lock and the question-write lock.
Done restore_from_backup(const std::string& id, SearchState& search) {
  auto guard = TRY(search_state::lock_loaded(search));
  index::Index& idx = loaded(guard);
  const fs::path root = idx.root();
  auto write_lock = TRY(sync_util::lock_or_report(question_cmds::library_write_lock()));
  fs::path abs = TRY(as_app_error(sync::validate_lib_rel(root, id)));
  auto docs = TRY(as_app_error(idx.docs_for(id)));
  // Without this check the join would give an empty string, and an empty file would pass for a
  // restored question.
  if (docs.empty()) return fail(AppError::io(fmt::format("无索引片段可重建：{}", id)));
  const std::string joined = join_fragments(docs);
  std::error_code ec;
  // The folder may have been deleted along with the file.
  fs::create_directories(abs.parent_path(), ec);
  if (ec) return fail(AppError::io("建目录失败：" + save::IoError::from_code(ec).message));
  // Only a file that is still gone is rebuilt: one that came back (edited
  // elsewhere) since the deletions were listed is newer than the index's text.
  if (auto w = save::atomic_create(abs, joined); !w)
    return fail(AppError::io(fmt::format("恢复写入失败 \"{}\"：{}", abs.string(), w.error().message)));
  // Cleared only once the file exists, so after a failed write the deletion stays marked.
  TRY(as_app_error(idx.clear_tombstone(id)));
  return {};
}

// Puts the path on the dismiss list, which list_recoverable_deletions skips. With `permanent` the
// indexed text goes as well, and restore_from_backup then finds no fragments to rebuild from.
Done dismiss_deletion(const std::string& id, bool permanent, SearchState& search) {
  auto guard = TRY(search_state::lock_loaded(search));
  index::Index& idx = loaded(guard);
  const fs::path root = idx.root();
  TRY(as_app_error(check_dismiss_id(root, id)));
  if (permanent) {
    // The lambda gives these steps a scope of their own: TRY and the early returns leave only the
    // lambda with an index error, and the turn ends before the list file is touched.
    auto dropped = [&]() -> Result<void, index::Error> {
      auto turn = idx.write_turn();
      auto tx = idx.conn().transaction(/*immediate=*/true);
      if (!tx) return fail(index::es(tx.error()));
      // The content rows and the files row go in one transaction, so no reader sees a file entry
      // stripped of its text.
      TRY(storage::drop_content_rows(idx.conn(), id));
      auto stmt = idx.conn().prepare("DELETE FROM files WHERE path=?1");
      if (!stmt) return fail(index::es(stmt.error()));
      if (auto b = stmt->bind(1, id); !b) return fail(index::es(b.error()));
      if (auto r = stmt->run(); !r) return fail(index::es(r.error()));
      if (auto c = tx->commit(); !c) return fail(index::es(c.error()));
      return {};
    }();
    TRY(as_app_error(dropped));
  }
  std::error_code ec;
  fs::create_directories(root / ".index", ec);
  if (ec) return fail(AppError::io("建 .index 失败：" + save::IoError::from_code(ec).message));
  auto list = TRY(as_app_error(sync::read_dismiss_list(root)));
  // Already listed: success without rewriting the file. Permanent removal has been done by this
  // point, so a dismissed path can still be purged by a second call.
  if (!list.insert(id).second) return {};
  std::vector<std::string> lines(list.begin(), list.end());
  // Sorted, so that the same set of paths gives the same file whatever order the set yields.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  // The whole list is replaced in one atomic write, so that an interrupted write does not cost the
  // earlier entries.
  if (auto w = save::atomic_write(sync::dismiss_list_path(root), text); !w)
    return fail(AppError::io("写 dismiss 清单失败：" + w.error().message));
  return {};
}

}  // namespace lorvix::conflict_cmds

namespace lorvix::commands {

// The names in braces stand in the order of each function's parameters, so a reordered signature
// needs its list changed too.
void register_conflict_commands(Registry& registry) {
  using namespace conflict_cmds;
  registry.add("list_conflicts", Mode::Async, {"search"}, list_conflicts);
  registry.add("get_conflict", Mode::Async, {"id", "search"}, get_conflict);
  registry.add("resolve_conflict", Mode::Async, {"id", "merged_text", "search"}, resolve_conflict);
  registry.add("discard_conflict_copy", Mode::Async, {"id", "search"}, discard_conflict_copy);
  registry.add("resolve_asset_conflict", Mode::Async, {"id", "keep", "search"}, resolve_asset_conflict);
  registry.add("resolve_dir_conflict", Mode::Async, {"id", "keep", "search"}, resolve_dir_conflict);
  registry.add("list_recoverable_deletions", Mode::Async, {"search"}, list_recoverable_deletions);
  registry.add("restore_from_backup", Mode::Async, {"id", "search"}, restore_from_backup);
  registry.add("dismiss_deletion", Mode::Async, {"id", "permanent", "search"}, dismiss_deletion);
}

}  // namespace lorvix::commands
