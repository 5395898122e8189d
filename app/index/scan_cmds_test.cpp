// The library scan on real folders and index files: the fragment rule, the report,
// tombstones and the dismiss list, ids taken back after a takeover, and the
// folder tree.
#include "app/index/scan_cmds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "app/index/browse.hpp"
#include "app/index/lookup.hpp"
#include "app/index/scan_fixture.hpp"
#include "app/storage/library.hpp"
#include "app/storage/sync.hpp"
#include "tests/support/settled_stamps.hpp"

namespace lorvix::scan_cmds {
namespace {

using namespace index_test;
using storage_test::dead_pid;
using storage_test::names_in;

std::string report_json(const ScanResult& r) {
  auto stats = const_cast<index::Index&>(r.index).stats();
  ScanReport report{.count = static_cast<std::uint64_t>(stats ? stats->first : 0), .skips = r.report};
  return nlohmann::ordered_json(report).dump();
}

TEST(ScanWalk, FragmentRule) {
  std::vector<std::string> out;
  split_fragments("  \n\\begin{question}x\\end{question}\n\n", out);
  split_fragments("只是笔记", out);
  EXPECT_EQ(out, std::vector<std::string>{"\\begin{question}x\\end{question}"});
}

TEST(Scan, ReportOfTheFixtureLibrary) {
  TempDir dir;
  write_report_fixture(dir.path());
  auto scanned = build_index(dir.path());
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(report_json(*scanned), kFixtureReport);
  auto& conn = scanned->index.conn();
  EXPECT_EQ(column(conn, "SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"items/noid.lrq", "items/q1-again.q/source.lrq", "items/q1.q/source.lrq",
                                      "items/q3.q/source.lrq", "notes.lrq"}));
  // The byte-order mark is not part of the indexed text.
  EXPECT_TRUE(scalar(conn, "SELECT raw FROM docs WHERE qid='q3'").starts_with("%%LORVIX-META"));

  // First scan: a folder tree from the chapters; the second only mirrors it.
  auto tree = folders::read_folders(dir.path());
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(tree->folders.size(), 1u);
  const auto& algebra = tree->folders[0];
  EXPECT_EQ(algebra.name, "代数");
  ASSERT_EQ(algebra.children.size(), 2u);
  EXPECT_EQ(algebra.children[0].name, "函数");
  EXPECT_EQ(algebra.children[0].items, std::vector<std::string>{"q1"});
  EXPECT_EQ(algebra.children[1].name, "数列");
  EXPECT_EQ(algebra.children[1].items, std::vector<std::string>{"q3"});
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM folder_members"), "2");

  auto written = read_bytes(dir / "folders.json");
  ASSERT_TRUE(conn.exec("DELETE FROM folder_members"));
  auto again = build_index(dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(report_json(*again), kFixtureReport);
  EXPECT_EQ(read_bytes(dir / "folders.json"), written);
  EXPECT_EQ(scalar(again->index.conn(), "SELECT count(*) FROM folder_members"), "2");
}

TEST(Scan, ChaptersOfOnlySlashesMakeNoFolders) {
  TempDir dir;
  write_old(dir / "a.lrq", question("q1", "x", "%% chapter: \" / / \"\n"));
  ASSERT_TRUE(build_index(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "folders.json"));
}

TEST(Scan, EmptyLibraryAndMissingPath) {
  TempDir dir;
  auto scanned = build_index(dir.path());
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(report_json(*scanned), R"({"count":0,"skipped":0,"duplicateId":0,"invalidUtf8Files":[]})");
  auto missing = build_index(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "路径不存在：" + (dir / "nope").string());
}

// A save killed between its write and its rename leaves a temporary file;
// the next full scan removes those whose writer is gone and keeps a live
// writer's.
TEST(Scan, SweepsTemporariesOfDeadWriters) {
  TempDir dir;
  write_bytes(dir / "items/a.q/source.lrq", question("qa"));
  const std::string dead = fmt::format("{}", dead_pid()), live = fmt::format("{}", ::getppid());
  write_bytes(dir / fmt::format("items/a.q/.source.tmp-{}-0", dead), "dead writer");
  write_bytes(dir / fmt::format("items/a.q/assets/.fig.png.tmp-{}-1", dead), "dead ingest");
  write_bytes(dir / fmt::format("..lorvixlib.tmp-{}-2", dead), "dead marker write");
  write_bytes(dir / fmt::format("items/a.q/.source.tmp-{}-0", live), "live writer");
  ASSERT_TRUE(build_index(dir.path()));
  EXPECT_EQ(names_in(dir / "items/a.q"), (std::vector<std::string>{fmt::format(".source.tmp-{}-0", live), "assets",
                                                                    "source.lrq"}));
  EXPECT_TRUE(names_in(dir / "items/a.q/assets").empty());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".index", "items"}));
}

class ScanPrune : public ::testing::Test {
 protected:
  void SetUp() override {
    write_old(dir / "a.lrq", question("qa"));
    write_old(dir / "b.lrq", question("qb"));
    write_old(dir / "c.lrq", question("qc"));
    ASSERT_TRUE(build_index(dir.path()));
  }
  std::vector<std::string> files_rows() {
    auto idx = index::Index::open(dir.path());
    return column(idx->conn(), "SELECT path||':'||tombstoned FROM files ORDER BY path");
  }
  std::int64_t live_count() {
    auto idx = index::Index::open(dir.path());
    return idx->stats()->first;
  }
  TempDir dir;
};

TEST_F(ScanPrune, DeletedFilesAreTombstonedUnlessDismissed) {
  write_bytes(sync::dismiss_list_path(dir.path()), "b.lrq\n");
  fs::remove(dir / "a.lrq");
  fs::remove(dir / "b.lrq");
  ASSERT_TRUE(build_index(dir.path()));
  EXPECT_EQ(files_rows(), (std::vector<std::string>{"a.lrq:1", "c.lrq:0"}));
  EXPECT_EQ(live_count(), 1);
  auto idx = index::Index::open(dir.path());
  EXPECT_EQ(idx->docs_for("a.lrq")->size(), 1u);  // kept for recovery
  EXPECT_TRUE(idx->docs_for("b.lrq")->empty());

  // A tombstoned file that is dismissed later loses its rows; one that comes back is live again.
  write_bytes(sync::dismiss_list_path(dir.path()), "a.lrq\n");
  fs::remove(dir / "c.lrq");
  ASSERT_TRUE(build_index(dir.path()));
  EXPECT_EQ(files_rows(), (std::vector<std::string>{"c.lrq:1"}));
  write_old(dir / "c.lrq", question("qc"));
  ASSERT_TRUE(build_index(dir.path()));
  EXPECT_EQ(files_rows(), (std::vector<std::string>{"c.lrq:0"}));
  EXPECT_EQ(live_count(), 1);
}

// An unreadable dismiss list must not turn every recoverable deletion into a
// permanent one.
TEST_F(ScanPrune, UnreadableDismissListDeletesNothing) {
  fs::remove(dir / "a.lrq");
  ASSERT_TRUE(build_index(dir.path()));
  fs::create_directories(sync::dismiss_list_path(dir.path()));  // cannot be read as a file
  fs::remove(dir / "b.lrq");
  ASSERT_TRUE(build_index(dir.path()));
  EXPECT_EQ(files_rows(), (std::vector<std::string>{"a.lrq:1", "b.lrq:1", "c.lrq:0"}));
  auto idx = index::Index::open(dir.path());
  EXPECT_EQ(idx->docs_for("a.lrq")->size(), 1u);
  EXPECT_EQ(idx->docs_for("b.lrq")->size(), 1u);
}

TEST_F(ScanPrune, NonUtf8AndConflictCopiesBecomeStale) {
  write_old(dir / "a.lrq", "\xff" + question("qa"), kOld + 1);
  fs::rename(dir / "b.lrq", dir / "b (conflicted copy).lrq");
  auto scanned = build_index(dir.path());
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->report.invalid_utf8_files, std::vector<std::string>{"a.lrq"});
  EXPECT_EQ(files_rows(), (std::vector<std::string>{"a.lrq:1", "b.lrq:1", "c.lrq:0"}));
}

// A name that is not UTF-8 (a zip made on a GBK system) has no path the
// index could give back to the file: such a source is listed with the files
// that are not UTF-8, by its name made readable, and left out of the index,
// on the first scan and on a rescan.
TEST(Scan, ASourceWhoseNameIsNotUtf8IsListedNotIndexed) {
  TempDir dir;
  write_old(dir / "items/ok.q/source.lrq", question("q-ok"));
  const struct {
    std::string path, listed, qid;
  } cases[] = {
      {"items/\xb4\xed\xcc\xe2.q/source.lrq", "items/\uFFFD\uFFFD\uFFFD\uFFFD.q/source.lrq", "q-folder"},  // 错题
      {"items/x.q/\xb4\xed.lrq", "items/x.q/\uFFFD\uFFFD.lrq", "q-file"},                                  // 错
      {"\xb5\xda\xd2\xbb\xd5\xc2/a.lrq", "\uFFFD\uFFFD\u04BB\uFFFD\uFFFD/a.lrq", "q-chapter"},  // 第一章
  };
  std::vector<std::string> listed;
  for (const auto& c : cases) {
    write_old(dir / c.path, question(c.qid));
    listed.push_back(c.listed);
  }
  std::sort(listed.begin(), listed.end());
  for (const char* pass : {"first scan", "rescan"}) {
    SCOPED_TRACE(pass);
    auto scanned = build_index(dir.path());
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_EQ(scanned->report.invalid_utf8_files, listed);
    EXPECT_EQ(column(scanned->index.conn(), "SELECT path FROM files"), std::vector<std::string>{"items/ok.q/source.lrq"});
    for (const auto& c : cases) EXPECT_EQ(*scanned->index.src_file_for_qid(c.qid), std::nullopt) << c.qid;
  }
}

// When the file that took an id over disappears, the file that had it first
// is fetchable again after the same scan.
TEST(Scan, IdTakenOverComesBackWhenTheOtherFileDisappears) {
  for (bool dismissed : {false, true}) {
    SCOPED_TRACE(dismissed ? "dismissed" : "tombstoned");
    TempDir dir;
    write_old(dir / "a.lrq", question("q1", "原题"));
    write_old(dir / "b.lrq", question("q1", "副本"));
    auto first = build_index(dir.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first->index.src_file_for_qid("q1"), "b.lrq");
    EXPECT_EQ(first->report.duplicate_id, 1u);

    if (dismissed) write_bytes(sync::dismiss_list_path(dir.path()), "b.lrq\n");
    fs::remove(dir / "b.lrq");
    auto second = build_index(dir.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second->index.src_file_for_qid("q1"), "a.lrq");
    EXPECT_NE(scalar(second->index.conn(), "SELECT raw FROM docs WHERE qid='q1'").find("原题"), std::string::npos);
    EXPECT_EQ(second->report.duplicate_id, 0u);
    EXPECT_EQ(second->index.stats()->first, 1);
    EXPECT_TRUE(second->index.dirty_files()->empty());
  }
}

// The files of a scan go in as one batch. One that fails halfway through its
// rows (its question and segmented rows written, its docs row refused) keeps
// its previous rows, and the files before and after it take their new ones.
TEST(Scan, FileFailingMidBatchKeepsItsOldRowsAndTheBatchIsIndexed) {
  TempDir dir;
  for (std::string id : {"qa", "qb", "qc"}) write_old(dir / ("items/" + id + ".lrq"), question(id, "旧题干"));
  ASSERT_TRUE(build_index(dir.path()));
  for (std::string id : {"qa", "qb", "qc"})
    write_old(dir / ("items/" + id + ".lrq"), question(id, "新题干"), kOld + 60);
  {
    auto idx = index::Index::open(dir.path());
    ASSERT_TRUE(idx);
    ASSERT_TRUE(idx->conn().exec("CREATE TRIGGER refuse BEFORE INSERT ON docs WHEN new.qid='qb' "
                                 "BEGIN SELECT RAISE(ABORT, 'planted'); END"));
  }
  auto scanned = build_index(dir.path());
  ASSERT_TRUE(scanned);
  auto& c = scanned->index.conn();
  auto body_has = [&](std::string_view table, std::string_view column, std::string_view qid) {
    return scalar(c, fmt::format("SELECT group_concat(instr({}, '新') > 0) FROM {} WHERE c0='{}'", column, table,
                                 qid));
  };
  for (auto [qid, fresh] : {std::pair{"qa", "1"}, {"qb", "0"}, {"qc", "1"}}) {
    SCOPED_TRACE(qid);
    EXPECT_EQ(body_has("questions_content", "c8", qid), fresh);
    EXPECT_EQ(body_has("questions_jieba_content", "c3", qid), fresh);
    EXPECT_EQ(scalar(c, fmt::format("SELECT instr(raw, '新题干') > 0 FROM docs WHERE qid='{}'", qid)), fresh);
  }
  // The pair table holds the rows there are, no more: the new text's pairs
  // belong to the two files that took it.
  EXPECT_TRUE(index::lookup::in_step(c));
  const auto pairs = *index::lookup::gram_match("新题干");
  EXPECT_EQ(column(c, "SELECT c0 FROM questions_content WHERE id IN (SELECT rowid FROM question_grams WHERE "
                      "question_grams MATCH '" + pairs + "') ORDER BY c0"),
            (std::vector<std::string>{"qa", "qc"}));
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM question_grams WHERE question_grams MATCH '" + pairs + "'"), "2");
  // The failed file is tried again by the next scan.
  ASSERT_TRUE(c.exec("DROP TRIGGER refuse"));
  auto again = build_index(dir.path());
  ASSERT_TRUE(again);
  EXPECT_NE(scalar(again->index.conn(), "SELECT raw FROM docs WHERE qid='qb'").find("新题干"), std::string::npos);
}

// A scan writes its files as one batch; indexing them one by one, each in a
// transaction of its own, is the reference. Both give the same rows (rowids
// included), the same links and pairs, and the same answers to searches.
TEST(Scan, BatchGivesTheRowsAndSearchesOfFileByFileIndexing) {
  const std::vector<std::string> words = {"函数", "单调递增", "加速度", "溶液", "f(x)", "x^2", "\\frac{1}{2}",
                                          "Velocity", "the", "概率", "向量", "a_n", "楞次定律", "光合作用"};
  auto text = [&](int n, const std::string& id) {
    std::string body;
    for (int k = 0; k < 5; ++k) body += words[(n + k * 5) % words.size()] + (k % 2 ? "，" : " ");
    return fmt::format("%%LORVIX-META v=0.2\n{}%% type: {}\n%% subject: {}\n%% chapter: 第{}章\n"
                       "%% tags: [{}, 真题]\n%%END-META\n\n\\begin{{question}}\n{}\n\\end{{question}}\n",
                       id.empty() ? "" : "%% id: " + id + "\n", n % 3 ? "单选题" : "解答题",
                       n % 2 ? "数学" : "物理", n % 4, n % 5 ? "基础" : "压轴", body);
  };
  TempDir batch_dir, ref_dir;
  for (const auto* dir : {&batch_dir, &ref_dir}) {
    for (int n = 0; n < 40; ++n)
      write_old(*dir / fmt::format("items/{:02}/q{:02}.lrq", n / 10, n), text(n, fmt::format("q{:02}", n)));
    write_old(*dir / "items/again.lrq", text(41, "q05"));  // an id in two files
    write_old(*dir / "items/noid.lrq", text(42, ""));
  }
  auto batch = build_index(batch_dir.path());
  ASSERT_TRUE(batch);

  auto ref = index::Index::open(ref_dir.path());
  ASSERT_TRUE(ref);
  std::vector<fs::path> files;
  collect_lrq_inner(ref_dir.path(), files, 0);
  for (const auto& file : files) {
    std::string bytes = read_bytes(file);
    std::vector<std::string> fragments;
    split_fragments(bytes, fragments);
    ASSERT_TRUE(ref->index_file(file, fs::relative(file, ref_dir.path()).string(), bytes, fragments));
  }

  auto& a = batch->index.conn();
  auto& b = ref->conn();
  for (std::string sql : {
           "SELECT id||'|'||c0||'|'||c1||'|'||c2||'|'||c3||'|'||c4||'|'||c5||'|'||c6||'|'||c7||'|'||c8||'|'||c9 "
           "FROM questions_content ORDER BY id",
           "SELECT id||'|'||c0||'|'||c1||'|'||c2||'|'||c3 FROM questions_jieba_content ORDER BY id",
           "SELECT qid||'|'||src_file||'|'||raw||'|'||content_hash||'|'||quote(p_value)||'|'||quote(difficulty)||'|'||"
           "quote(year)||'|'||quote(score)||'|'||source||'|'||points||'|'||content_flags FROM docs ORDER BY qid",
           "SELECT qid||'|'||scheme||'|'||value FROM docs_hashes ORDER BY qid, scheme",
           "SELECT path||'|'||size||'|'||hash||'|'||tombstoned FROM files ORDER BY path",
           "SELECT id FROM question_links_off ORDER BY id",
       }) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(column(a, sql), column(b, sql));
  }
  EXPECT_TRUE(index::lookup::in_step(a));
  for (const auto& w : words) {
    SCOPED_TRACE(w);
    index::browse::BrowseQuery q;
    q.query = w;
    auto got = batch->index.browse(q);
    auto want = ref->browse(q);
    ASSERT_TRUE(got && want);
    EXPECT_EQ(*got, *want);
    EXPECT_FALSE(want->empty());
    if (auto pairs = index::lookup::gram_match(w)) {
      const std::string sql =
          "SELECT rowid FROM question_grams WHERE question_grams MATCH '" + *pairs + "' ORDER BY rowid";
      EXPECT_EQ(column(a, sql), column(b, sql));
    }
  }
}

TEST(Scan, ExistingFolderTreeIsMirrored) {
  TempDir dir;
  write_old(dir / "a.lrq", question("q1", "x", "%% chapter: 几何\n"));
  folders::FolderTree tree;
  tree.folders.push_back({.id = "F1", .name = "自建", .items = {"q1", "ghost"},
                          .children = {{.id = "F2", .name = "子", .items = {"q1"}}}});
  ASSERT_TRUE(folders::write_folders(dir.path(), tree));
  auto scanned = build_index(dir.path());
  ASSERT_TRUE(scanned);
  EXPECT_EQ(column(scanned->index.conn(), "SELECT folder_id||':'||qid FROM folder_members ORDER BY 1"),
            (std::vector<std::string>{"F1:ghost", "F1:q1", "F2:q1"}));
  EXPECT_EQ(folders::read_folders(dir.path())->folders.size(), 1u);  // no chapter folders added
}


// A rescan takes the listing of a folder whose stamp did not move from its
// record: every change that the stamps and the sources' own times tell must
// still reach the index, one rescan after it was made.
TEST(Scan, RescanSeesEveryChangeThroughTheFoldersItDoesNotList) {
  test_support::SettledStamps settled;
  TempDir dir;
  for (std::string id : {"qa", "qb", "qc", "qd"}) write_old(dir / ("items/" + id + ".q/source.lrq"), question(id));
  write_bytes(dir / "items/qb.q/assets/fig.png", "png");
  fs::create_directories(dir / "items/qc.q/assets/sub");
  ASSERT_TRUE(build_index(dir.path()));
  auto live = [&](index::Index& idx) {
    return column(idx.conn(), "SELECT path FROM files WHERE tombstoned=0 ORDER BY path");
  };
  {
    auto again = build_index(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(scalar(again->index.conn(), "SELECT count(*) FROM scan_folders"), "9");
  }
  const std::string dead = fmt::format("{}", dead_pid());
  struct Change {
    std::string what;
    std::function<void()> make;
    std::vector<std::string> live;
  };
  const std::vector<Change> changes = {
      {"a source edited in place",
       [&] { write_old(dir / "items/qa.q/source.lrq", question("qa", "改过的题干"), kOld + 60); },
       {"items/qa.q/source.lrq", "items/qb.q/source.lrq", "items/qc.q/source.lrq", "items/qd.q/source.lrq"}},
      {"a source among the assets", [&] { write_old(dir / "items/qb.q/assets/extra.lrq", question("qe")); },
       {"items/qa.q/source.lrq", "items/qb.q/assets/extra.lrq", "items/qb.q/source.lrq", "items/qc.q/source.lrq",
        "items/qd.q/source.lrq"}},
      {"a source in a folder whose parent keeps its stamp",
       [&] { write_old(dir / "items/qc.q/assets/sub/deep.lrq", question("qf")); },
       {"items/qa.q/source.lrq", "items/qb.q/assets/extra.lrq", "items/qb.q/source.lrq",
        "items/qc.q/assets/sub/deep.lrq", "items/qc.q/source.lrq", "items/qd.q/source.lrq"}},
      {"a source removed", [&] { fs::remove(dir / "items/qd.q/source.lrq"); },
       {"items/qa.q/source.lrq", "items/qb.q/assets/extra.lrq", "items/qb.q/source.lrq",
        "items/qc.q/assets/sub/deep.lrq", "items/qc.q/source.lrq"}},
      {"a source renamed", [&] { fs::rename(dir / "items/qa.q/source.lrq", dir / "items/qa.q/renamed.lrq"); },
       {"items/qa.q/renamed.lrq", "items/qb.q/assets/extra.lrq", "items/qb.q/source.lrq",
        "items/qc.q/assets/sub/deep.lrq", "items/qc.q/source.lrq"}},
      {"a question folder made anew",
       [&] {
         fs::remove_all(dir / "items/qb.q");
         write_old(dir / "items/qb.q/other.lrq", question("qb"));
       },
       {"items/qa.q/renamed.lrq", "items/qb.q/other.lrq", "items/qc.q/assets/sub/deep.lrq",
        "items/qc.q/source.lrq"}},
      {"a source swapped for a link",
       [&] {
         fs::remove(dir / "items/qc.q/source.lrq");
         fs::create_symlink(dir / "items/qa.q/renamed.lrq", dir / "items/qc.q/source.lrq");
       },
       {"items/qa.q/renamed.lrq", "items/qb.q/other.lrq", "items/qc.q/assets/sub/deep.lrq"}},
      {"a temporary left by a dead writer",
       [&] { write_bytes(dir / fmt::format("items/qa.q/.renamed.tmp-{}-0", dead), "left by a save"); },
       {"items/qa.q/renamed.lrq", "items/qb.q/other.lrq", "items/qc.q/assets/sub/deep.lrq"}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    auto scanned = build_index(dir.path());
    ASSERT_TRUE(scanned);
    EXPECT_EQ(live(scanned->index), change.live);
  }
  EXPECT_EQ(names_in(dir / "items/qa.q"), std::vector<std::string>{"renamed.lrq"});
  auto idx = index::Index::open(dir.path());
  EXPECT_NE(idx->docs_for("items/qa.q/renamed.lrq")->front().find("改过的题干"), std::string::npos);
  // Folders that are gone leave no record behind.
  EXPECT_EQ(scalar(idx->conn(), "SELECT count(*) FROM scan_folders WHERE path=CAST('items/qd.q/assets' AS BLOB)"),
            "0");
}

// A rescan reads no source whose time and size hold, wherever its path falls
// in the byte order the index lists its questions in ("b-c/…" before "b/…",
// the other way round in the walk), and wherever its folder's record falls
// beside the records of the folders it holds (b/a's sources come between
// b's in the walk). Each source's bytes are made not UTF-8 with its stamp
// kept: only a read would tell. Each source has a size of its own, so that
// one taken by another's stamp is read.
TEST(Scan, RescanReadsNoSourceWhoseStampHolds) {
  test_support::SettledStamps settled;
  TempDir dir;
  const std::vector<std::string> sources = {"b/1.lrq", "b/a/x.lrq", "b/a/y.lrq", "b/c.lrq",
                                            "b-c/y.lrq", "c/z.lrq",  "c.d/w.lrq"};
  auto text = [](std::size_t i) { return question(fmt::format("q{}", i), std::string(i + 1, 'x')); };
  for (std::size_t i = 0; i < sources.size(); ++i) write_old(dir / sources[i], text(i));
  ASSERT_TRUE(build_index(dir.path()));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::string bytes = text(i);
    bytes.back() = '\xff';
    write_old(dir / sources[i], bytes);
  }
  auto again = build_index(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->report.invalid_utf8_files, std::vector<std::string>{});
}

// A large library's folders and sources are stat'ed in shares: a change at
// either edge of a share is seen like one in its middle. The edits cover a
// few sources on each side of every quarter, wherever a share ends.
TEST(Scan, RescanOfALargeLibrarySeesAChangeInEveryShare) {
  test_support::SettledStamps settled;
  TempDir dir;
  constexpr int kCount = 2100;
  auto source = [](int i) { return fmt::format("items/q{:04}.q/source.lrq", i); };
  for (int i = 0; i < kCount; ++i) write_old(dir / source(i), question(fmt::format("q{:04}", i), "题"));
  ASSERT_TRUE(build_index(dir.path()));
  std::vector<int> edited = {0};
  for (int quarter = 1; quarter < 4; ++quarter)
    for (int i = quarter * kCount / 4 - 3; i < quarter * kCount / 4 + 3; ++i) edited.push_back(i);
  edited.push_back(kCount - 1);
  for (int i : edited) write_old(dir / source(i), question(fmt::format("q{:04}", i), "改过"), kOld + 60);
  runtime::Runtime pool(4);
  auto scanned = build_index(dir.path(), {.pool = &pool});
  ASSERT_TRUE(scanned);
  std::vector<std::string> changed;
  for (int i = 0; i < kCount; ++i) {
    auto docs = scanned->index.docs_for(source(i));
    ASSERT_TRUE(docs && docs->size() == 1) << source(i);
    if (docs->front().find("改过") != std::string::npos) changed.push_back(source(i));
  }
  std::vector<std::string> expected;
  for (int i : edited) expected.push_back(source(i));
  EXPECT_EQ(changed, expected);
}

// The members mirror folders.json and are made again only when the file
// differs from the one mirrored last: a settled stamp of its own, else its
// bytes tell. A tree of the same length written with the old modification
// time is still a new file.
TEST(Scan, FolderTreeIsMirroredAgainWhenTheFileChanges) {
  for (bool settled_stamps : {true, false}) {
    SCOPED_TRACE(settled_stamps ? "settled" : "just written");
    std::optional<test_support::SettledStamps> settled;
    if (settled_stamps) settled.emplace();
    TempDir dir;
    write_old(dir / "a.lrq", question("q1"));
    auto write_tree = [&](std::string id) {
      folders::FolderTree tree;
      tree.modification_time = "2020-01-01T00:00:00Z";
      tree.folders.push_back({.id = id, .name = "自建", .items = {"q1"}});
      ASSERT_TRUE(folders::write_folders(dir.path(), tree));
      set_mtime(dir / "folders.json", kOld);
    };
    auto members = [&] {
      auto scanned = build_index(dir.path());
      return scanned ? column(scanned->index.conn(), "SELECT folder_id||':'||qid FROM folder_members")
                     : std::vector<std::string>{"<scan failed>"};
    };
    write_tree("F1");
    EXPECT_EQ(members(), std::vector<std::string>{"F1:q1"});
    EXPECT_EQ(members(), std::vector<std::string>{"F1:q1"});
    write_tree("F2");
    EXPECT_EQ(members(), std::vector<std::string>{"F2:q1"});
    write_bytes(dir / "folders.json", "{not json");
    EXPECT_EQ(members(), std::vector<std::string>{"F2:q1"}) << "an unreadable tree leaves the members";
    write_tree("F3");
    EXPECT_EQ(members(), std::vector<std::string>{"F3:q1"});
  }
}

TEST(Scan, LibraryRootTestNeedsAMarker) {
  TempDir dir;
  EXPECT_FALSE(is_verified_library_root(dir.path()));
  fs::create_directories(dir / "lib");
  auto made = library::create_library(dir / "lib", "数学库", "数学", "高中");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(is_verified_library_root(dir / "lib"));
}


}  // namespace
}  // namespace lorvix::scan_cmds
