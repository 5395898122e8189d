// The conflict and deletion commands through the command table on a real
// library with its index loaded: listing, resolving a question pair both
// ways, media and folder copies, and vanished files restored from the index
// or dismissed.
#include "app/library/conflict_cmds.hpp"

#include <gtest/gtest.h>

#include "app/index/search_state.hpp"
#include "app/storage/save.hpp"
#include "core/base/utf8.hpp"
#include "tests/support/library_fixture.hpp"

namespace lorvix::storage_test {
namespace {

// Each test starts from its own library and has to write copy_rel itself, because the fixture's
// add_question("q-a") supplies the canonical side only. Files that must be in the index are
// written before load(); files written afterwards exist on disk alone.
class ConflictCommands : public LibraryFixture {
 protected:
  // A conflict's id is the copy's path relative to the library root, so this one string both
  // places the file and names the conflict in a command. It shares its folder with canon_rel,
  // which is what makes the two a pair.
  const std::string copy_rel = "items/q-a.q/source (conflicted copy 2024).lrq";
  const std::string canon_rel = "items/q-a.q/source.lrq";

  // Files that a resolution displaces land here, under a name that still ends with the original
  // file name. Both a rejected copy and a replaced canonical end up in this folder.
  std::vector<std::string> archived() { return names_in(root / ".index/conflicts"); }
  // False also covers a path without a row in files, so a false answer alone does not prove that
  // the file is indexed.
  bool tombstoned(const std::string& path) {
    auto guard = search().index.lock();
    auto stmt = (**guard)->conn().prepare("SELECT tombstoned FROM files WHERE path=?1");
    EXPECT_TRUE(stmt->bind(1, path));
    auto step = stmt->step();
    // The column is read only after a step that produced a row; a failed step or an empty result
    // ends the expression before that.
    return step && *step == sqlite::Step::row && stmt->column_int64(0) != 0;
  }
  // Adds the file's own row to its indexed texts, so zero means that neither table remembers the
  // path. A file with one files row and one docs row gives 2. The single bound parameter ?1 serves
  // both subqueries.
  std::size_t rows_of(const std::string& path) {
    auto guard = search().index.lock();
    auto stmt = (**guard)->conn().prepare("SELECT (SELECT count(*) FROM files WHERE path=?1) + "
                                          "(SELECT count(*) FROM docs WHERE src_file=?1)");
    EXPECT_TRUE(stmt->bind(1, path));
    // A SELECT without FROM yields exactly one row even when both counts are zero, so column 0 can
    // be read without testing for Step::row.
    EXPECT_TRUE(stmt->step());
    return std::size_t(stmt->column_int64(0));
  }
};

TEST_F(ConflictCommands, RefuseWithoutALoadedIndex) {
  for (std::string command : {"list_conflicts", "get_conflict", "resolve_conflict", "discard_conflict_copy",
                              "resolve_asset_conflict", "resolve_dir_conflict", "list_recoverable_deletions",
                              "restore_from_backup", "dismiss_deletion"}) {
    // One argument object carries the parameters of all the listed commands, so none can fail for
    // a missing argument instead. The id "x" names no conflict, yet the answer is the missing
    // library: that check comes before the id is judged.
    json e = err(command, {{"id", "x"}, {"mergedText", ""}, {"keep", "mine"}, {"permanent", false}});
    EXPECT_EQ(e, (json{{"kind", "command"}, {"code", "E-CMD-IO"}, {"messageKey", "errors.cmd.io"},
                       {"context", nullptr}, {"detail", "题库尚未加载"}}))
        << command;
  }
}

TEST_F(ConflictCommands, ListsPairsOrphansAssetsAndFolders) {
  add_question("q-a");
  write_bytes(root / copy_rel, question("q-a", "他们的版本。"));
  write_bytes(root / "items/q-b.q/source (Case Conflict).lrq", question("q-b"));
  // A bracketed suffix alone does not make a copy. The whole-array comparisons of pairs and
  // orphans below would fail if this file were listed.
  write_bytes(root / "items/q-a.q/source (draft).lrq", "not a copy");
  write_bytes(root / "items/q-a.q/assets/fig.png", "mine!");
  write_bytes(root / "items/q-a.q/assets/fig (冲突副本 2).PNG", "theirs");
  // There is no items/q-c.q beside it, so the folder is listed with a null canonicalRel. Its
  // source.lrq carries no marker in its own name and shows up in neither pairs nor orphans.
  write_bytes(root / "items/q-c (conflicted copy).q/source.lrq", question("q-c"));
  load();

  json list = ok("list_conflicts", json::object());
  EXPECT_EQ(list["pairs"], (json::array({{{"id", copy_rel}, {"baseName", "source"}, {"canonicalRel", canon_rel},
                                          {"copyRel", copy_rel}}})));
  EXPECT_EQ(list["orphans"], (json::array({{{"id", "items/q-b.q/source (Case Conflict).lrq"},
                                            {"baseName", "source"},
                                            {"canonicalRel", nullptr},
                                            {"copyRel", "items/q-b.q/source (Case Conflict).lrq"}}})));
  // Written after load(), and the next listing still has to find it, so assets are looked up on
  // disk at each call. The sizes expected below are byte counts: "mine!" is 5, "theirs!" is 7 and
  // "theirs" is 6.
  write_bytes(root / "items/q-a.q/assets/fig (conflict).png", "theirs!");
  list = ok("list_conflicts", json::object());
  ASSERT_EQ(list["assets"].size(), 2u);
  // The entries are told apart by id because the order of the assets is not part of what is
  // checked.
  for (const json& asset : list["assets"]) {
    if (asset["id"] == "items/q-a.q/assets/fig (conflict).png") {
      EXPECT_EQ(asset, (json{{"id", "items/q-a.q/assets/fig (conflict).png"},
                             {"canonicalRel", "items/q-a.q/assets/fig.png"},
                             {"copyRel", "items/q-a.q/assets/fig (conflict).png"},
                             {"fileName", "fig.png"},
                             {"mineAbs", (root / "items/q-a.q/assets/fig.png").string()},
                             {"theirsAbs", (root / "items/q-a.q/assets/fig (conflict).png").string()},
                             {"mineSize", 5},
                             {"theirsSize", 7}}));
    } else {
      // Upper-case extension: a copy, but its canonical fig.PNG does not exist.
      EXPECT_EQ(asset["canonicalRel"], nullptr);
      EXPECT_EQ(asset["mineAbs"], nullptr);
      EXPECT_EQ(asset["mineSize"], nullptr);
      EXPECT_EQ(asset["fileName"], "fig.PNG");
      EXPECT_EQ(asset["theirsSize"], 6);
    }
  }
  EXPECT_EQ(list["dirs"], (json::array({{{"id", "items/q-c (conflicted copy).q"}, {"baseName", "q-c"},
                                         {"canonicalRel", nullptr}, {"copyRel", "items/q-c (conflicted copy).q"}}})));

  json both = ok("get_conflict", {{"id", copy_rel}});
  EXPECT_EQ(both, (json{{"mine", question("q-a")}, {"theirs", question("q-a", "他们的版本。")}}));
  // The path rule is applied before any lookup, so a climbing id is refused for its form and not
  // as an unknown conflict.
  EXPECT_EQ(err("get_conflict", {{"id", "../x"}})["detail"], "不允许路径上跳（含 ..）：../x");
}

// Resolving killed right after the merged text replaced the canonical: the
// canonical's former text is in its history already.
TEST_F(ConflictCommands, ResolveKilledRightAfterTheReplaceKeepsTheOldTextInTheHistory) {
  add_question("q-a");
  write_bytes(root / copy_rel, question("q-a", "他们的版本。"));
  load();
  const std::string merged = question("q-a", "合并后的版本。");
  killed_after_replace(
      [&] {
        // The callback opens an index of its own on the same root and calls the command function
        // directly, bypassing the fixture's loaded state and the command table. If the index fails
        // to open it returns without writing, and the check for the merged text afterwards fails.
        SearchState own;
        auto idx = index::Index::open(root);
        if (!idx) return;
        **own.index.lock() = std::move(*idx);
        (void)conflict_cmds::resolve_conflict(copy_rel, merged, own);
      },
      "source.lrq");
  // Shows that the replacement did take place; without it, the history check would say nothing
  // about the order of backup and replace.
  EXPECT_EQ(read_bytes(root / canon_rel), merged);
  auto revisions = save::list_question_revisions(root, "q-a");
  ASSERT_TRUE(revisions && revisions->size() == 1);
  EXPECT_EQ(read_bytes(save::backup_file(root, "q-a", (*revisions)[0])), question("q-a"));
}

TEST_F(ConflictCommands, AQuestionPairIsResolvedEitherWay) {
  add_question("q-a");
  write_bytes(root / copy_rel, question("q-a", "他们的版本。"));
  load();

  // Refusals first: another id, lint errors, a path that is no copy.
  auto other = err("resolve_conflict", {{"id", copy_rel}, {"mergedText", question("q-b")}});
  EXPECT_EQ(other["code"], "E-FILE-MISSINGID");
  EXPECT_EQ(other["detail"], "合并结果的 META id 是 `q-b`，与正本原 id `q-a` 不一致；改名应走「另存」流程，"
                             "冲突合并只解决同一道题的内容分歧");
  // The id matches q-a, so this text gets past the id comparison and is stopped by validation.
  // Only the start of the message is compared, which leaves the reported rule open.
  auto bad = err("resolve_conflict", {{"id", copy_rel}, {"mergedText", "%%LORVIX-META\n%% id: q-a\n%%END-META\n"}});
  EXPECT_TRUE(bad["detail"].get<std::string>().starts_with("校验失败，拒绝写入：V-")) << bad.dump();
  EXPECT_EQ(err("resolve_conflict", {{"id", canon_rel}, {"mergedText", question("q-a")}})["detail"],
            "非冲突副本 id：" + canon_rel);
  // After the refusals both sides must be as they were: a refused merge neither writes the
  // canonical nor archives the copy.
  EXPECT_EQ(read_bytes(root / canon_rel), question("q-a"));
  EXPECT_TRUE(fs::exists(root / copy_rel));

  // Taking the merged text: canonical written and re-indexed, old text backed up, copy archived.
  const std::string merged = question("q-a", "合并后的版本。");
  EXPECT_EQ(ok("resolve_conflict", {{"id", copy_rel}, {"mergedText", merged}}), nullptr);
  EXPECT_EQ(read_bytes(root / canon_rel), merged);
  EXPECT_FALSE(fs::exists(root / copy_rel));
  ASSERT_EQ(archived().size(), 1u);
  EXPECT_TRUE(archived()[0].ends_with("-source (conflicted copy 2024).lrq"));
  auto revisions = save::list_question_revisions(root, "q-a");
  ASSERT_TRUE(revisions && revisions->size() == 1);
  EXPECT_EQ(read_bytes(save::backup_file(root, "q-a", (*revisions)[0])), question("q-a"));
  {
    // The inner block releases the index guard before the next command runs.
    auto guard = search().index.lock();
    auto raw = (**guard)->docs_for(canon_rel);
    ASSERT_TRUE(raw);
    // The index holds a question's text trimmed, so the merged text is trimmed before comparing.
    // One question in the file gives one element.
    EXPECT_EQ(*raw, std::vector<std::string>{std::string(utf8::trim(merged))});
  }

  // Keeping ours: the copy goes to the archive, the canonical stays.
  write_bytes(root / copy_rel, question("q-a", "又一个副本。"));
  EXPECT_EQ(ok("discard_conflict_copy", {{"id", copy_rel}}), nullptr);
  EXPECT_EQ(read_bytes(root / canon_rel), merged);
  // Both archived copies had the same file name. Two entries prove that the part put in front of
  // the name keeps the second from overwriting the first.
  EXPECT_EQ(archived().size(), 2u);
}

TEST_F(ConflictCommands, ArchivingIsLimitedToMarkedCopies) {
  add_question("q-a");
  write_bytes(root / "folders.json", "{\"folders\": []}");
  write_bytes(root / "notes (conflicted copy).json", "{}");
  load();
  // All of these exist in the library and none bears a conflict marker. Existing on disk is
  // therefore not enough for a path to be moved to the archive.
  for (std::string id : std::vector<std::string>{".lorvixlib", "folders.json", "items/q-a.q", canon_rel}) {
    EXPECT_EQ(err("discard_conflict_copy", {{"id", id}})["detail"], "非冲突副本 id：" + id);
    EXPECT_EQ(err("resolve_asset_conflict", {{"id", id}, {"keep", "mine"}})["detail"], "非素材冲突副本 id：" + id);
  }
  // Its canonical would be folders.json: not an asset copy, so nothing moves.
  EXPECT_EQ(err("resolve_asset_conflict", {{"id", "notes (conflicted copy).json"}, {"keep", "theirs"}})["detail"],
            "非素材冲突副本 id：notes (conflicted copy).json");
  // This file was never created, and the answer is still about keep, so the option is checked
  // before the disk is consulted.
  EXPECT_EQ(err("resolve_asset_conflict", {{"id", "a (conflict).png"}, {"keep", "both"}})["detail"],
            "未知 keep 选项（应为 mine/theirs）：both");
  EXPECT_TRUE(fs::exists(root / ".lorvixlib"));
  EXPECT_TRUE(fs::exists(root / "folders.json"));
  EXPECT_TRUE(fs::exists(item("q-a")));
  EXPECT_TRUE(archived().empty());
}

TEST_F(ConflictCommands, MediaCopiesKeepEitherSide) {
  add_question("q-a");
  const std::string dirrel = "items/q-a.q/assets/";
  write_bytes(root / (dirrel + "fig.png"), "mine");
  write_bytes(root / (dirrel + "fig (conflict).png"), "theirs");
  write_bytes(root / (dirrel + "pic.png"), "old");
  write_bytes(root / (dirrel + "pic (conflict).png"), "new");
  load();
  // With "mine" the copy is archived and the canonical stays. With "theirs" the canonical is
  // archived and the copy takes over its name, which is why pic (conflict).png is gone afterwards.
  EXPECT_EQ(ok("resolve_asset_conflict", {{"id", dirrel + "fig (conflict).png"}, {"keep", "mine"}}), nullptr);
  EXPECT_EQ(read_bytes(root / (dirrel + "fig.png")), "mine");
  EXPECT_EQ(ok("resolve_asset_conflict", {{"id", dirrel + "pic (conflict).png"}, {"keep", "theirs"}}), nullptr);
  EXPECT_EQ(read_bytes(root / (dirrel + "pic.png")), "new");
  EXPECT_FALSE(fs::exists(root / (dirrel + "pic (conflict).png")));
  EXPECT_EQ(archived().size(), 2u) << "the copy kept out and the canonical replaced";
}

TEST_F(ConflictCommands, AFolderCopyIsTakenOnlyWithTheSameId) {
  add_question("q-a");
  const std::string copy = "items/q-a (conflicted copy).q";
  // A META block without an id counts as a mismatch, reported as <缺失>; the id is not inferred from
  // the folder name.
  write_bytes(root / copy / "source.lrq", "%%LORVIX-META v=0.1\n%%END-META\n");
  load();
  auto missing = err("resolve_dir_conflict", {{"id", copy}, {"keep", "copy"}});
  EXPECT_EQ(missing["code"], "E-FILE-MISSINGID");
  EXPECT_EQ(missing["detail"], "副本 source.lrq 的 META id 是 `<缺失>`，与正本 qid `q-a` 不一致；目录级冲突只采纳同一道题的副本");
  EXPECT_EQ(err("resolve_dir_conflict", {{"id", "items/q-a.q"}, {"keep", "copy"}})["detail"],
            "非目录级冲突副本 id：items/q-a.q");

  const std::string theirs = question("q-a", "副本目录里的版本。");
  // Rewritten after load() and after the refusal, so the command has to judge the copy's current
  // content on disk.
  write_bytes(root / copy / "source.lrq", theirs);
  EXPECT_EQ(ok("resolve_dir_conflict", {{"id", copy}, {"keep", "copy"}}), nullptr);
  EXPECT_EQ(read_bytes(item("q-a")), theirs);
  EXPECT_FALSE(fs::exists(root / copy));
  auto guard = search().index.lock();
  EXPECT_EQ(*(**guard)->docs_for(canon_rel), std::vector<std::string>{std::string(utf8::trim(theirs))});
}

TEST_F(ConflictCommands, AVanishedFileIsListedRestoredAndDismissed) {
  // 300 characters exceed kPreviewChars (200), so the preview of q-a has to be cut. The limit
  // counts Unicode scalars, not bytes.
  const std::string long_body(300, 'x');
  add_question("q-a", long_body);
  add_question("q-b");
  load();
  const std::string text_a = read_bytes(item("q-a"));
  // Removed after load(), so the index still holds the texts that restoring depends on.
  fs::remove(item("q-a"));
  fs::remove(item("q-b"));

  json listed = ok("list_recoverable_deletions", json::object());
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& d : listed) {
    EXPECT_EQ(d["id"], d["rel"]);
    EXPECT_LE(utf8::count_scalars(d["preview"].get<std::string>()), conflict_cmds::kPreviewChars);
  }
  // Nothing reloads the library in between: listing is not read-only, it marks the vanished files
  // in the index.
  EXPECT_TRUE(tombstoned(canon_rel));
  EXPECT_EQ(err("restore_from_backup", {{"id", "items/none.q/source.lrq"}})["detail"],
            "无索引片段可重建：items/none.q/source.lrq");
  // A refused restore must not leave an empty question folder behind.
  EXPECT_FALSE(fs::exists(root / "items/none.q"));

  EXPECT_EQ(ok("restore_from_backup", {{"id", canon_rel}}), nullptr);
  // The file is rebuilt from the indexed text, which is trimmed, so outer whitespace of the
  // original does not come back.
  EXPECT_EQ(read_bytes(item("q-a")), std::string(utf8::trim(text_a)));
  EXPECT_FALSE(tombstoned(canon_rel));

  const std::string rel_b = "items/q-b.q/source.lrq";
  EXPECT_EQ(ok("list_recoverable_deletions", json::object()).size(), 1u);
  EXPECT_EQ(ok("dismiss_deletion", {{"id", rel_b}, {"permanent", false}}), nullptr);
  const std::string list_file = read_bytes(root / ".index/deletions-dismissed");
  EXPECT_EQ(list_file, rel_b + "\n");
  // Dismissing again succeeds without adding a second line for the same path.
  EXPECT_EQ(ok("dismiss_deletion", {{"id", rel_b}, {"permanent", false}}), nullptr);
  EXPECT_EQ(read_bytes(root / ".index/deletions-dismissed"), list_file);
  EXPECT_EQ(ok("list_recoverable_deletions", json::object()), json::array());
  // A dismissal that is not permanent only hides the entry; the indexed text stays until permanent
  // is true.
  EXPECT_GT(rows_of(rel_b), 0u);
  EXPECT_EQ(ok("dismiss_deletion", {{"id", rel_b}, {"permanent", true}}), nullptr);
  EXPECT_EQ(rows_of(rel_b), 0u);

  // A dismissed id is a library path on one line; anything else would let
  // one entry become several or name a place outside the library.
  EXPECT_EQ(err("dismiss_deletion", {{"id", "a\nb"}, {"permanent", false}})["detail"], "路径含换行：a\nb");
  EXPECT_EQ(err("dismiss_deletion", {{"id", "../x"}, {"permanent", false}})["detail"], "不允许路径上跳（含 ..）：../x");
  EXPECT_EQ(read_bytes(root / ".index/deletions-dismissed"), list_file);
}

TEST_F(ConflictCommands, RestoringAFileThatCameBackKeepsItsContent) {
  add_question("q-a");
  load();
  fs::remove(item("q-a"));
  ASSERT_EQ(ok("list_recoverable_deletions", json::object()).size(), 1u);
  // The sync service brings the file back, edited elsewhere, before the user
  // clicks restore on the stale list: the index's older text must not win.
  const std::string edited = question("q-a", "在别处改过的题干。");
  write_bytes(item("q-a"), edited);

  const std::string detail = err("restore_from_backup", {{"id", canon_rel}})["detail"];
  EXPECT_TRUE(detail.starts_with("恢复写入失败 ")) << detail;
  EXPECT_EQ(read_bytes(item("q-a")), edited);
  // The failed restore leaves the mark in place, so the index does not claim a recovery that never
  // happened.
  EXPECT_TRUE(tombstoned(canon_rel));
}

// A database another connection holds is not a failed disk: the command
// answers the file event "locked", and a broken index stays E-CMD-IO.
TEST_F(ConflictCommands, ALockedIndexAnswersLockedNotIo) {
  add_question("q-a");
  load();
  fs::remove(item("q-a"));
  {
    // The commands' connection waits 5 s for a lock by default.
    auto guard = search().index.lock();
    // Shortens the wait on the connection the commands share, so each locked answer arrives after
    // about 50 ms.
    ASSERT_TRUE((**guard)->conn().exec("PRAGMA busy_timeout=50"));
  }
  auto other = sqlite::Connection::open((root / ".index/lib.db").string());
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes SQLite's write lock at once. Listing has a newly vanished file to mark,
  // needs that lock too, and fails.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  EXPECT_EQ(err("list_recoverable_deletions", json::object()), (json{{"kind", "fileEvent"},
                                                                     {"event", "locked"},
                                                                     {"path", ""},
                                                                     {"code", "E-FILE-LOCKED"},
                                                                     {"severity", "error"},
                                                                     {"detail", "database is locked"}}));
  ASSERT_TRUE(other->exec("ROLLBACK"));
  EXPECT_EQ(ok("list_recoverable_deletions", json::object()).size(), 1u);

  // Taking a merged text while the index is held: the canonical is written,
  // and the failed re-index is still the index's own "locked".
  write_bytes(root / "items/q-b.q/source.lrq", question("q-b"));
  write_bytes(root / "items/q-b.q/source (conflicted copy 2024).lrq", question("q-b", "他们的版本。"));
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  const std::string merged = question("q-b", "合并后的版本。");
  EXPECT_EQ(err("resolve_conflict", {{"id", "items/q-b.q/source (conflicted copy 2024).lrq"}, {"mergedText", merged}}),
            (json{{"kind", "fileEvent"},
                  {"event", "locked"},
                  {"path", ""},
                  {"code", "E-FILE-LOCKED"},
                  {"severity", "error"},
                  {"detail", "重索引 items/q-b.q/source.lrq 失败：database is locked"}}));
  // The error concerns the index only: the merged text is already on disk, so a caller must not
  // read "locked" as nothing written.
  EXPECT_EQ(read_bytes(root / "items/q-b.q/source.lrq"), merged);
  ASSERT_TRUE(other->exec("ROLLBACK"));

  // The rollback above has ended the transaction, so the drop commits on its own and holds no
  // lock. The next failure is then a missing table, which is not reported as a file event.
  ASSERT_TRUE(other->exec("DROP TABLE files"));
  EXPECT_EQ(err("list_recoverable_deletions", json::object()), (json{{"kind", "command"},
                                                                     {"code", "E-CMD-IO"},
                                                                     {"messageKey", "errors.cmd.io"},
                                                                     {"context", nullptr},
                                                                     {"detail", "no such table: files"}}));
}

}  // namespace
}  // namespace lorvix::storage_test
