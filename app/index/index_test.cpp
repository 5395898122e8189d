// The index database on real files: creation, version and dictionary resets,
// the one-shot migrations and the indexing of one file.
#include "app/index/index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/index/duplicates.hpp"
#include "app/index/fetch.hpp"
#include "app/index/index_test_support.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/storage.hpp"
#include "core/dedup.hpp"

namespace lorvix::index {
namespace {

using namespace index_test;
using Totals = std::pair<std::int64_t, std::int64_t>;

std::vector<std::string> fragments_of(const std::string& text) {
  std::vector<std::string> out;
  scan_cmds::split_fragments(text, out);
  return out;
}

// Indexes a file under `root` the way the scan does.
Result<bool, Error> index_rel(Index& idx, const std::string& rel) {
  auto text = read_bytes(idx.root() / rel);
  return idx.index_file(idx.root() / rel, rel, text, fragments_of(text));
}

TEST(IndexOpen, CreatesTheSchemaWithAllMigrationsMarked) {
  TempDir dir;
  auto idx = Index::open(dir / "new-lib");
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_TRUE(fs::exists(dir / "new-lib/.index/lib.db"));
  auto& c = idx->conn();
  EXPECT_EQ(scalar(c, "SELECT v FROM schema_meta WHERE k='version'"), "8");
  EXPECT_EQ(scalar(c, "SELECT v FROM schema_meta WHERE k='tokenizer_dict_version'"), tokenizer_dict_version());
  EXPECT_EQ(column(c, "SELECT k FROM schema_meta WHERE v='1' ORDER BY k"),
            (std::vector<std::string>{"add_docs_content_flags_v1", "add_docs_near_groups_v1", "add_docs_pvalue_column",
                                      "add_docs_question_filters_v1", "add_question_search_metadata_v1",
                                      "add_tombstoned_column", "cleanup_empty_qid", "create_docs_hashes",
                                      "create_question_embeddings"}));
  EXPECT_TRUE(*storage::has_column(c, "questions", "search_meta"));
  EXPECT_TRUE(*storage::has_column(c, "files", "tombstoned"));
  EXPECT_EQ(scalar(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(column(c, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'i_docs_%' ORDER BY name"),
            (std::vector<std::string>{"i_docs_difficulty_qid_src", "i_docs_hash", "i_docs_hashes_scheme_value",
                                      "i_docs_score_qid_src", "i_docs_src", "i_docs_year_qid_src"}));
}

TEST(IndexOpen, IndexDirThatIsAFileFails) {
  TempDir dir;
  write_bytes(dir / ".index", "x");
  auto idx = Index::open(dir.path());
  ASSERT_FALSE(idx);
  EXPECT_TRUE(idx.error().message.starts_with("建 .index 目录失败：")) << idx.error();
}

// Puts one question and an embedding into a fresh index, then rewrites the
// stored version (or dictionary) and reopens.
struct ResetCase {
  std::string key;
  std::optional<std::string> value;  // none: the row is deleted
  bool reset;
};

TEST(IndexOpen, ResetsOnAnyVersionOrDictionaryChangeButKeepsHashesAndEmbeddings) {
  const ResetCase cases[] = {
      {"version", "7", true},         {"version", "8.0", true}, {"version", std::nullopt, true},
      {"version", " 8", true},        {"version", "08", false}, {"version", "+8", false},
      {"tokenizer_dict_version", "jieba=old", true}, {"tokenizer_dict_version", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value.value_or("<none>"));
    TempDir dir;
    write_old(dir / "a.lrq", question("q1"));
    {
      auto idx = Index::open(dir.path());
      ASSERT_TRUE(idx) << idx.error();
      ASSERT_TRUE(index_rel(*idx, "a.lrq"));
      ASSERT_TRUE(idx->conn().exec("INSERT INTO question_embeddings VALUES ('q1','p','m','h',x'00',1)"));
      std::string sql = c.value ? fmt::format("UPDATE schema_meta SET v='{}' WHERE k='{}'", *c.value, c.key)
                                : fmt::format("DELETE FROM schema_meta WHERE k='{}'", c.key);
      ASSERT_TRUE(idx->conn().exec(sql));
    }
    auto idx = Index::open(dir.path());
    ASSERT_TRUE(idx) << idx.error();
    auto& conn = idx->conn();
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM docs"), c.reset ? "0" : "1");
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM files"), c.reset ? "0" : "1");
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM questions_jieba"), c.reset ? "0" : "1");
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM docs_hashes"), "3");
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM question_embeddings"), "1");
    EXPECT_EQ(scalar(conn, "SELECT v FROM schema_meta WHERE k='tokenizer_dict_version'"), tokenizer_dict_version());
    if (c.reset) {
      EXPECT_EQ(scalar(conn, "SELECT v FROM schema_meta WHERE k='version'"), "8");
    }
  }
}

// A current index opens and reads while another connection holds the write
// lock, as a long scan does: opening it must not wait for that lock.
TEST(IndexOpen, CurrentIndexOpensWhileAnotherConnectionWrites) {
  TempDir dir;
  write_old(dir / "a.lrq", question("q1"));
  {
    auto idx = Index::open(dir.path());
    ASSERT_TRUE(idx) << idx.error();
    ASSERT_TRUE(index_rel(*idx, "a.lrq"));
  }
  auto writer = sqlite::Connection::open((dir / ".index/lib.db").string());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec("PRAGMA busy_timeout=0; BEGIN IMMEDIATE"));
  {
    auto idx = Index::open(dir.path());
    ASSERT_TRUE(idx) << idx.error();
    auto rows = idx->get({"q1"});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 1u);
  }
  ASSERT_TRUE(writer->exec("COMMIT"));
}

// Writers that open a fresh index at the same moment: each waits for the
// schema another is making, none sees it half made, and every file they
// index ends with its one set of rows.
TEST(IndexOpen, OpenersOfAFreshIndexWaitForItsSchema) {
  constexpr int kWriters = 8;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    for (int i = 0; i < kWriters; ++i) write_old(dir / fmt::format("q{}.lrq", i), question(fmt::format("q{}", i)));
    std::atomic<int> ready{0};
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kWriters) std::this_thread::yield();
        auto idx = Index::open(dir.path());
        if (!idx) return void(failures[i] = "open: " + idx.error().message);
        // Each writes its own file and the one of its neighbour.
        for (int j : {i, (i + 1) % kWriters})
          if (auto r = index_rel(*idx, fmt::format("q{}.lrq", j)); !r) failures[i] = "index: " + r.error().message;
      });
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    auto idx = Index::open(dir.path());
    ASSERT_TRUE(idx) << idx.error();
    EXPECT_EQ(scalar(idx->conn(), "SELECT count(*) FROM questions"), std::to_string(kWriters));
    EXPECT_EQ(scalar(idx->conn(), "SELECT count(*) FROM questions_jieba"), std::to_string(kWriters));
    EXPECT_EQ(*idx->duplicate_question_ids(), 0);
  }
}

TEST(IndexOpen, WithoutFilesTableNothingIsDropped) {
  TempDir dir;
  fs::create_directories(dir / ".index");
  {
    auto conn = sqlite::Connection::open((dir / ".index/lib.db").string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE schema_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                           "INSERT INTO schema_meta VALUES ('version','3'), ('keep','me');"));
  }
  auto idx = Index::open(dir.path());
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_EQ(scalar(idx->conn(), "SELECT v FROM schema_meta WHERE k='keep'"), "me");
  // INSERT OR IGNORE keeps the stored version row.
  EXPECT_EQ(scalar(idx->conn(), "SELECT v FROM schema_meta WHERE k='version'"), "3");
}

// An index as an older program left it: no tombstones, hashes, filters,
// content bits, search metadata or embeddings; one question of each kind of value.
TEST(IndexOpen, MigratesAnOldDatabaseInPlace) {
  TempDir dir;
  fs::create_directories(dir / ".index");
  std::string raw = question("q1", "见图 \\includegraphics{a.png}",
                             "%% p_value: 0.75\n%% difficulty: 80\n%% year: 2024\n%% source: 期中考\n%% points: [函数, 导数]\n");
  {
    auto conn = sqlite::Connection::open((dir / ".index/lib.db").string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(
        "CREATE VIRTUAL TABLE questions USING fts5(qid UNINDEXED, subject UNINDEXED, qtype UNINDEXED, "
        "kind UNINDEXED, choice_arity UNINDEXED, chapter UNINDEXED, tags UNINDEXED, src_file UNINDEXED, body, "
        "tokenize='trigram');"
        "CREATE VIRTUAL TABLE questions_jieba USING fts5(qid UNINDEXED, subject UNINDEXED, src_file UNINDEXED, "
        "body_jieba, tokenize='unicode61 remove_diacritics 0');"
        "CREATE TABLE files(path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL);"
        "CREATE TABLE docs(qid TEXT PRIMARY KEY, src_file TEXT NOT NULL, raw TEXT NOT NULL, "
        "content_hash TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE schema_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"));
    ASSERT_TRUE(conn->exec(fmt::format(
        "INSERT INTO schema_meta VALUES ('version','8'), ('tokenizer_dict_version','{}');"
        "INSERT INTO files VALUES ('a.lrq', 1, 2, 'h');"
        "INSERT INTO questions(qid,subject,qtype,kind,choice_arity,chapter,tags,src_file,body) VALUES "
        "('q1','数学','解答题','solve','','','\x1f" "代数\x1f','a.lrq','见图'), ('','','','','','','','a.lrq','x');"
        "INSERT INTO docs VALUES ('q1','a.lrq','{}','abc'), ('','a.lrq','x','');",
        tokenizer_dict_version(), raw)));
  }
  auto idx = Index::open(dir.path());
  ASSERT_TRUE(idx) << idx.error();
  auto& c = idx->conn();
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM docs"), "1");  // the empty id is gone
  EXPECT_EQ(scalar(c, "SELECT p_value||'|'||difficulty||'|'||year||'|'||source||'|'||points||'|'||content_flags "
                      "FROM docs"),
            "0.75|80|2024|期中考|\x1f函数\x1f导数\x1f|4");
  EXPECT_EQ(scalar(c, "SELECT scheme||'='||value FROM docs_hashes"), "byte_exact=abc");
  EXPECT_EQ(scalar(c, "SELECT search_meta FROM questions"), "q1 解答题  \x1f代数\x1f 期中考 \x1f函数\x1f导数\x1f");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM questions_jieba"), "1");
  EXPECT_EQ(scalar(c, "SELECT tombstoned FROM files"), "0");
  // The migrated text is searchable by its metadata and by words.
  EXPECT_EQ(scalar(c, "SELECT qid FROM questions WHERE questions MATCH '期中考'"), "q1");
  EXPECT_EQ(scalar(c, "SELECT qid FROM questions_jieba WHERE questions_jieba MATCH '代数'"), "q1");
  // A second open finds every mark and changes nothing.
  auto again = Index::open(dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(scalar(again->conn(), "SELECT count(*) FROM questions"), "1");
}

TEST(IndexOpen, FailedMigrationRunsAgainWithoutAddingColumnsTwice) {
  TempDir dir;
  {
    auto idx = Index::open(dir.path());
    ASSERT_TRUE(idx);
    // Undo the mark of migration 5 only: its columns are all in place.
    ASSERT_TRUE(idx->conn().exec("DELETE FROM schema_meta WHERE k='add_docs_question_filters_v1'"));
  }
  auto idx = Index::open(dir.path());
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_EQ(scalar(idx->conn(), "SELECT v FROM schema_meta WHERE k='add_docs_question_filters_v1'"), "1");

  int runs = 0;
  auto failing = [&](sqlite::Connection&) -> Result<void, Error> {
    ++runs;
    return fail(Error::text("locked"));
  };
  auto first = Index::run_once(idx->conn(), "probe", failing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "locked");
  EXPECT_EQ(scalar(idx->conn(), "SELECT count(*) FROM schema_meta WHERE k='probe'"), "0");
  ASSERT_TRUE(Index::run_once(idx->conn(), "probe", [&](sqlite::Connection&) -> Result<void, Error> {
    ++runs;
    return {};
  }));
  ASSERT_TRUE(Index::run_once(idx->conn(), "probe", failing));  // done: not run again
  EXPECT_EQ(runs, 2);
}

class IndexFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Index::open(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    idx.emplace(std::move(*opened));
  }
  sqlite::Connection& conn() { return idx->conn(); }
  TempDir dir;
  std::optional<Index> idx;
};

TEST_F(IndexFile, UnchangedTouchedAndReappearingFiles) {
  write_old(dir / "a.lrq", question("q1"));
  EXPECT_EQ(index_rel(*idx, "a.lrq"), true);
  EXPECT_EQ(scalar(conn(), "SELECT mtime FROM files"), std::to_string(kOld));
  EXPECT_EQ(index_rel(*idx, "a.lrq"), false);

  set_mtime(dir / "a.lrq", kOld + 100);  // touched, same bytes
  EXPECT_EQ(index_rel(*idx, "a.lrq"), false);
  EXPECT_EQ(scalar(conn(), "SELECT mtime FROM files"), std::to_string(kOld + 100));

  ASSERT_TRUE(conn().exec("UPDATE files SET tombstoned=1"));
  EXPECT_EQ(index_rel(*idx, "a.lrq"), false);
  EXPECT_EQ(scalar(conn(), "SELECT tombstoned FROM files"), "0");
}

TEST_F(IndexFile, RowsOfOneQuestion) {
  std::string text = question("q1", "\\fillin*{2} 见表\n% \\includegraphics{x.png}\n\\begin{tabular}{c}\\end{tabular}",
                              "%% chapter: 代数/函数\n%% tags: [a, b]\n%% difficulty: 150\n%% score: 12.5\n");
  write_old(dir / "sub/a.lrq", text);
  ASSERT_EQ(index_rel(*idx, "sub/a.lrq"), true);
  auto& c = conn();
  EXPECT_EQ(scalar(c, "SELECT qid||'|'||subject||'|'||qtype||'|'||chapter||'|'||src_file FROM questions"),
            "q1|数学|解答题|代数/函数|sub/a.lrq");
  EXPECT_EQ(scalar(c, "SELECT tags FROM questions"), "\x1f" "a\x1f" "b\x1f");
  std::string body = scalar(c, "SELECT body FROM questions");
  EXPECT_EQ(body.size(), fragments_of(text).front().size());  // blanked, same length
  EXPECT_EQ(body.find("LORVIX-META"), std::string::npos);
  EXPECT_EQ(body.find("includegraphics"), std::string::npos);
  EXPECT_EQ(scalar(c, "SELECT quote(difficulty)||'|'||score||'|'||content_flags FROM docs"), "NULL|12.5|9");
  EXPECT_EQ(scalar(c, "SELECT raw FROM docs"), fragments_of(text).front());
  EXPECT_EQ(column(c, "SELECT scheme FROM docs_hashes ORDER BY scheme"),
            (std::vector<std::string>{"byte_exact", "near_group", "normalized"}));
  EXPECT_EQ(scalar(c, "SELECT value FROM docs_hashes WHERE scheme='near_group'"),
            index::near_group_of("数学", dedup::number_fingerprint_normalized(dedup::normalize_for_dedup(body))));
  EXPECT_EQ(scalar(c, "SELECT hash FROM files"), dedup::content_hash(text));
  EXPECT_EQ(scalar(c, "SELECT qid FROM questions_jieba WHERE questions_jieba MATCH '代数'"), "q1");
}

TEST_F(IndexFile, MissingIdsEmptyFragmentsAndRepeatedIds) {
  write_old(dir / "two.lrq", question("q1"));
  std::vector<std::string> fragments = {question("q1"), question("")};
  auto text = read_bytes(dir / "two.lrq");
  EXPECT_EQ(idx->index_file(dir / "two.lrq", "two.lrq", text, fragments), true);
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM questions"), "1");

  set_mtime(dir / "two.lrq", kOld + 1);
  write_old(dir / "two.lrq", question("q1", "changed"), kOld + 1);
  fragments = {question("q1", "first"), question("q1", "second")};
  ASSERT_EQ(idx->index_file(dir / "two.lrq", "two.lrq", read_bytes(dir / "two.lrq"), fragments), true);
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM questions"), "2");
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM questions_jieba"), "2");
  EXPECT_NE(scalar(conn(), "SELECT raw FROM docs").find("second"), std::string::npos);

  write_old(dir / "two.lrq", "no question here", kOld + 2);
  ASSERT_EQ(idx->index_file(dir / "two.lrq", "two.lrq", "no question here", {}), true);
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM questions"), "0");
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM docs"), "0");
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM files"), "1");
}

TEST_F(IndexFile, MissingFileIsAStatError) {
  auto r = idx->index_file(dir / "gone.lrq", "gone.lrq", "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            fmt::format("stat {} 失败：No such file or directory（系统错误 2）", (dir / "gone.lrq").string()));
}

// Two saves of the same length within one second share time and size; the
// second must not be taken for unchanged.
TEST_F(IndexFile, SameSizeRewriteWithinTheSameSecondIsIndexed) {
  std::time_t now = std::time(nullptr);
  write_old(dir / "a.lrq", question("q1", "答案是 A"), now);
  ASSERT_EQ(index_rel(*idx, "a.lrq"), true);
  EXPECT_EQ(scalar(conn(), "SELECT mtime FROM files"), std::to_string(kUnverifiedMtime));
  write_old(dir / "a.lrq", question("q1", "答案是 B"), now);
  EXPECT_EQ(index_rel(*idx, "a.lrq"), true);
  EXPECT_NE(scalar(conn(), "SELECT raw FROM docs").find("答案是 B"), std::string::npos);
  // Nothing changed: hashed again, found equal, not rewritten.
  EXPECT_EQ(index_rel(*idx, "a.lrq"), false);
}

TEST_F(IndexFile, ChangedIdGivesTheIdBackToTheOtherFile) {
  write_old(dir / "a.lrq", question("q1", "甲"));
  write_old(dir / "b.lrq", question("q1", "乙"));
  ASSERT_TRUE(index_rel(*idx, "a.lrq"));
  ASSERT_TRUE(index_rel(*idx, "b.lrq"));
  EXPECT_EQ(*idx->src_file_for_qid("q1"), "b.lrq");
  write_old(dir / "b.lrq", question("q2", "乙"), kOld + 5);
  ASSERT_TRUE(index_rel(*idx, "b.lrq"));
  EXPECT_EQ(*idx->dirty_files(), std::vector<std::string>{"a.lrq"});
  EXPECT_EQ(index_rel(*idx, "a.lrq"), true);  // dirty: rewritten although time and size match
  EXPECT_EQ(*idx->src_file_for_qid("q1"), "a.lrq");
  EXPECT_TRUE(idx->dirty_files()->empty());
}

TEST_F(IndexFile, DocsForClearTombstoneAndStats) {
  write_old(dir / "a.lrq", question("q2"));
  std::vector<std::string> fragments = {question("q2"), question("q1")};
  ASSERT_TRUE(idx->index_file(dir / "a.lrq", "a.lrq", read_bytes(dir / "a.lrq"), fragments));
  auto docs = idx->docs_for("a.lrq");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_NE((*docs)[0].find("id: q1"), std::string::npos);  // ordered by id
  EXPECT_TRUE(idx->docs_for("unknown.lrq")->empty());
  EXPECT_TRUE(idx->clear_tombstone("unknown.lrq"));
  EXPECT_EQ(*idx->stats(), (Totals{2, 1}));
  ASSERT_TRUE(conn().exec("UPDATE files SET tombstoned=1"));
  EXPECT_EQ(*idx->stats(), (Totals{0, 0}));
  ASSERT_TRUE(idx->clear_tombstone("a.lrq"));
  EXPECT_EQ(*idx->stats(), (Totals{2, 1}));
  EXPECT_EQ(*idx->src_file_for_qid("q1"), "a.lrq");
  EXPECT_FALSE(idx->src_file_for_qid("nope")->has_value());
}

// Rows a racing writer left for a path without its file row (or with it)
// are replaced, never added to; the duplicate count sees files, not rows.
TEST_F(IndexFile, IndexingAgainReplacesEveryRowOfThePath) {
  write_old(dir / "a.lrq", question("q1"));
  ASSERT_EQ(index_rel(*idx, "a.lrq"), true);
  for (const char* lose : {"DELETE FROM files", "UPDATE files SET mtime=1, hash='x'"}) {
    SCOPED_TRACE(lose);
    ASSERT_TRUE(conn().exec(lose));
    ASSERT_EQ(index_rel(*idx, "a.lrq"), true);
    EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM questions"), "1");
    EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM questions_jieba"), "1");
    EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM docs"), "1");
  }
  // Two rows of one file are one question; a second file with the id is a duplicate.
  ASSERT_TRUE(conn().exec("INSERT INTO questions(qid, src_file, body) VALUES ('q1', 'a.lrq', 'again')"));
  EXPECT_EQ(*idx->duplicate_question_ids(), 0);
  write_old(dir / "b.lrq", question("q1", "另一道"));
  ASSERT_EQ(index_rel(*idx, "b.lrq"), true);
  EXPECT_EQ(*idx->duplicate_question_ids(), 1);
}

// Bytes read before the file changed are not written over what the changer
// indexes: the stamp they were read with no longer matches the file.
TEST_F(IndexFile, BytesOlderThanTheFileAreNotIndexed) {
  write_old(dir / "a.lrq", question("q1", "旧的"));
  const std::string old_text = read_bytes(dir / "a.lrq");
  const auto old_stamp = stamp_of(dir / "a.lrq");
  ASSERT_TRUE(old_stamp);
  write_old(dir / "a.lrq", question("q1", "新写的一版"), kOld + 5);
  ASSERT_TRUE(index_rel(*idx, "a.lrq"));
  EXPECT_EQ(idx->index_file(dir / "a.lrq", "a.lrq", old_text, fragments_of(old_text), Index::Unit::own, old_stamp),
            false);
  EXPECT_NE(scalar(conn(), "SELECT raw FROM docs").find("新写的一版"), std::string::npos);
}

// A file a single writer indexed after a scan's walk began is not pruned by
// that scan, nor one another process put there meanwhile; a file gone is.
TEST_F(IndexFile, PruningSparesFilesWrittenAfterTheWalk) {
  write_old(dir / "gone.lrq", question("g"));
  ASSERT_TRUE(index_rel(*idx, "gone.lrq"));
  const PruneGuard guard{.written_mark = idx->gate().mark(), .walk_started_sec = idx->files_now()};
  write_old(dir / "new.lrq", question("n"));
  ASSERT_TRUE(index_rel(*idx, "new.lrq"));
  write_bytes(dir / "other.lrq", question("o"));  // now: another process's file
  ASSERT_TRUE(conn().exec("INSERT INTO files(path, mtime, size, hash) VALUES ('other.lrq', 1, 1, 'h')"));
  fs::remove(dir / "gone.lrq");
  EXPECT_EQ(idx->prune_preserving({}, {}, guard), std::size_t{1});
  EXPECT_EQ(column(conn(), "SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"new.lrq", "other.lrq"}));
}

// The scan writes many files in one transaction; a file that fails inside it
// keeps its previous rows and leaves the other files' rows in place.
TEST_F(IndexFile, FailureInsideACallersTransactionUndoesOnlyThatFile) {
  write_old(dir / "a.lrq", question("qa"));
  write_old(dir / "b.lrq", question("qb"));
  ASSERT_TRUE(index_rel(*idx, "b.lrq"));
  ASSERT_TRUE(conn().exec("BEGIN"));
  ASSERT_TRUE(index_rel(*idx, "a.lrq"));
  write_old(dir / "b.lrq", question("qb", "改过"), kOld + 9);
  ASSERT_TRUE(conn().exec("ALTER TABLE docs_hashes RENAME TO docs_hashes_gone"));
  auto failed = index_rel(*idx, "b.lrq");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("docs_hashes"), std::string::npos) << failed.error();
  EXPECT_TRUE(conn().in_transaction());
  ASSERT_TRUE(conn().exec("ALTER TABLE docs_hashes_gone RENAME TO docs_hashes; COMMIT"));
  EXPECT_EQ(column(conn(), "SELECT qid FROM docs ORDER BY qid"), (std::vector<std::string>{"qa", "qb"}));
  EXPECT_EQ(scalar(conn(), "SELECT raw FROM docs WHERE qid='qb'").find("改过"), std::string::npos);
  EXPECT_EQ(index_rel(*idx, "b.lrq"), true);  // the old files row makes it try again
}

// Many files in one write: all in one transaction; one that fails sends
// every file through its own savepoint, so only that one keeps its old rows.
TEST_F(IndexFile, ManyFilesInOneWriteUndoOnlyTheFailedOne) {
  std::vector<std::string> texts;
  std::vector<Index::FileText> files;
  for (const char* id : {"m1", "m2", "m3"}) {
    texts.push_back(question(id));
    write_old(dir / (std::string(id) + ".lrq"), texts.back());
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string rel = fmt::format("m{}.lrq", i + 1);
    files.push_back({dir / rel, rel, texts[i], fragments_of(texts[i])});
  }
  const auto mark = idx->gate().mark();
  auto all = idx->index_files(files);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& r : all) EXPECT_EQ(r, true);
  // Known to a scan that walked before them, as a file written alone is.
  EXPECT_EQ(idx->gate().written_since(mark), (std::unordered_set<std::string>{"m1.lrq", "m2.lrq", "m3.lrq"}));
  EXPECT_EQ(column(conn(), "SELECT qid FROM docs ORDER BY qid"), (std::vector<std::string>{"m1", "m2", "m3"}));

  // m2 edited, m3 gone from the disk before it is indexed again.
  texts[1] = question("m2", "改过");
  write_old(dir / "m2.lrq", texts[1], kOld + 9);
  files[1] = {dir / "m2.lrq", "m2.lrq", texts[1], fragments_of(texts[1])};
  fs::remove(dir / "m3.lrq");
  texts.push_back(question("m4"));
  write_old(dir / "m4.lrq", texts.back());
  files.push_back({dir / "m4.lrq", "m4.lrq", texts.back(), fragments_of(texts.back())});
  auto some = idx->index_files(files);
  ASSERT_EQ(some.size(), 4u);
  EXPECT_EQ(some[0], false);
  EXPECT_EQ(some[1], true);
  ASSERT_FALSE(some[2]);
  EXPECT_TRUE(some[2].error().message.starts_with("stat ")) << some[2].error();
  EXPECT_EQ(some[3], true);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(column(conn(), "SELECT qid FROM docs ORDER BY qid"), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_NE(scalar(conn(), "SELECT raw FROM docs WHERE qid='m2'").find("改过"), std::string::npos);
}

}  // namespace
}  // namespace lorvix::index
