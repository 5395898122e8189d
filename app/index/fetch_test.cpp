// Fetch by id (chunking, order, repeats), by tag and the subject list.
#include "app/index/fetch.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "app/index/lookup.hpp"
#include "app/index/test_index.hpp"

namespace lorvix::index {
namespace {

using testing::Row;
using testing::TestIndex;

// Trace hook: p is the statement about to run and ctx the int to raise. sqlite3_sql gives the text
// with its placeholders unfilled, so one prefix fits chunks of any length.
int count_selects(unsigned, void* ctx, void* p, void*) {
  std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  if (sql.starts_with("SELECT qid, raw FROM docs")) ++*static_cast<int*>(ctx);
  return 0;
}

TEST(Fetch, GetKeepsRequestOrderAcrossChunks) {
  TestIndex idx;
  // With kIdChunk at 500, 1200 ids split into 500, 500 and 200: the three statements expected
  // below.
  for (int i = 0; i < 1200; ++i) idx.add({.qid = "q-" + std::to_string(i), .body = "b"});
  idx.add({.qid = "dead", .src_file = "dead.tex", .body = "b"});
  idx.tombstone("dead.tex");

  int statements = 0;
  sqlite3_trace_v2(idx.conn().handle(), SQLITE_TRACE_STMT, count_selects, &statements);
  std::vector<std::string> ids;
  // Asked for in falling order, so rows passed on in the order they were inserted would fail the
  // front and back checks.
  for (int i = 1199; i >= 0; --i) ids.push_back("q-" + std::to_string(i));
  auto all = idx.index().get(ids);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(statements, 3);
  ASSERT_EQ(all->size(), 1200u);
  EXPECT_EQ(all->front().qid, "q-1199");
  EXPECT_EQ(all->back().qid, "q-0");

  statements = 0;
  // An unknown id and one from a tombstoned file are both skipped without an error; the repeated
  // q-2 gives two entries from one found row.
  auto some = idx.index().get({"q-2", "nope", "q-1", "dead", "q-2"});
  ASSERT_TRUE(some);
  std::vector<std::string> got;
  for (const auto& q : *some) got.push_back(q.qid);
  EXPECT_EQ(got, (std::vector<std::string>{"q-2", "q-1", "q-2"}));
  EXPECT_EQ((*some)[0].raw, "%META\nid: q-2\n%END\nb");

  statements = 0;
  // An empty request returns before any SQL is built, hence zero statements.
  auto none = idx.index().get({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements, 0);
  // The hook holds the address of a local that is destroyed before idx, so it comes off while that
  // local still exists.
  sqlite3_trace_v2(idx.conn().handle(), 0, nullptr, nullptr);
}

TEST(Fetch, QuestionsWithTagAndSubjects) {
  TestIndex idx;
  EXPECT_EQ(idx.index().subjects().value(), std::vector<browse::Subject>{});
  // b goes in before a, so the order a, b below has to come from the sort by qid.
  idx.add({.qid = "b", .subject = "物理", .tags = {"needs_review"}});
  idx.add({.qid = "a", .subject = "物理", .tags = {"x", "needs_review"}});
  // Begins with the searched tag but must not match: the pattern wants the separator right after
  // the name.
  idx.add({.qid = "c", .subject = "化学", .tags = {"needs_reviewed"}});
  idx.add({.qid = "d", .subject = "化学"});
  idx.add({.qid = "e", .subject = ""});
  // If the tombstone were ignored, f would appear among the tagged and 数学, with three rows, would
  // head the subjects.
  idx.add({.qid = "f", .src_file = "gone.tex", .subject = "数学", .tags = {"needs_review"}});
  idx.add({.qid = "g", .src_file = "gone.tex", .subject = "数学"});
  idx.add({.qid = "h", .src_file = "gone.tex", .subject = "数学"});
  idx.tombstone("gone.tex");

  auto tagged = idx.index().questions_with_tag("needs_review");
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->size(), 2u);
  EXPECT_EQ((*tagged)[0].first, "a");
  EXPECT_EQ((*tagged)[1].first, "b");

  auto subs = idx.index().subjects();
  ASSERT_TRUE(subs);
  // The tie at 2 is settled by name, and the empty subject keeps an entry of its own.
  EXPECT_EQ(*subs, (std::vector<browse::Subject>{{"化学", 2}, {"物理", 2}, {"", 1}}));
  // json sorts its keys while ordered_json keeps the order in which to_json wrote them; the
  // template serves both.
  EXPECT_EQ(nlohmann::json((*subs)[0]).dump(), R"({"count":2,"name":"化学"})");
  EXPECT_EQ(nlohmann::ordered_json((*subs)[0]).dump(), R"({"name":"化学","count":2})");
}

// The database's own count of the work a call does: virtual machine steps,
// in units of 100.
class WorkCount {
 public:
  // The connection keeps this object's address, and holds one progress handler at a time, so two
  // counters on one connection would displace each other.
  explicit WorkCount(sqlite::Connection& conn) : conn_(conn) {
    sqlite3_progress_handler(conn_.handle(), 100, &WorkCount::tick, this);
  }
  ~WorkCount() { sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr); }
  template <class F>
  std::uint64_t of(F&& call) {
    // Starting from zero lets one counter measure several calls in turn.
    ticks_ = 0;
    call();
    return ticks_;
  }

 private:
  static int tick(void* self) {
    ++static_cast<WorkCount*>(self)->ticks_;
    // A non-zero return would interrupt the running statement.
    return 0;
  }
  sqlite::Connection& conn_;
  std::uint64_t ticks_ = 0;
};

// The tag look-up of the inbox costs about what reading every question row
// once costs, whatever the size of the library: it does not search the
// question table again for each row. Its answer is the same as before:
// rows of any file whose question rows carry the tag, by id, live ones only.
TEST(Fetch, QuestionsWithTagReadsTheLibraryOnce) {
  TestIndex idx;
  constexpr int kQuestions = 3000;
  ASSERT_TRUE(idx.conn().exec("BEGIN"));
  for (int i = 0; i < kQuestions; ++i) {
    Row row{.qid = fmt::format("q{:05}", i), .tags = {"基础"}, .body = "正文"};
    // Tags q00007, q01007 and q02007.
    if (i % 1000 == 7) row.tags.push_back("needs_review");
    idx.add(std::move(row));
  }
  ASSERT_TRUE(idx.conn().exec("COMMIT"));
  // A second file carries q00008 with the tag; its docs row is the untagged one's.
  ASSERT_TRUE(idx.conn().exec(
      "INSERT INTO questions(qid, tags, src_file, body) VALUES ('q00008', char(31) || 'needs_review' || char(31), "
      "'other.lrq', 'x')"));
  idx.add({.qid = "dead", .src_file = "dead.lrq", .tags = {"needs_review"}});
  idx.tombstone("dead.lrq");

  WorkCount work(idx.conn());
  std::vector<std::pair<std::string, std::string>> tagged;
  // A failed ASSERT inside the lambda leaves the lambda alone; the test body goes on.
  const auto cost = work.of([&] {
    auto r = idx.index().questions_with_tag("needs_review");
    ASSERT_TRUE(r) << r.error();
    tagged = std::move(*r);
  });
  std::size_t bare_rows = 0;
  // The yardstick is one plain pass over docs on the same data, so the limit scales with the
  // library rather than being a fixed number.
  const auto bare = work.of([&] {
    auto stmt = idx.conn().prepare_uncached("SELECT qid, raw FROM docs");
    ASSERT_TRUE(stmt);
    while (*stmt->step() == sqlite::Step::row) ++bare_rows;
  });
  // The 3000 questions and the tombstoned one; the second q00008 row went straight into questions
  // and added no docs row.
  ASSERT_EQ(bare_rows, static_cast<std::size_t>(kQuestions + 1));
  // The 10 spare ticks, about 1000 steps, cover fixed costs. Searching 3000 question rows for each
  // docs row would go far beyond four passes.
  EXPECT_LE(cost, 4 * bare + 10) << "one read of every row costs " << bare;

  std::vector<std::string> ids;
  for (const auto& [qid, raw] : tagged) ids.push_back(qid);
  // q00008 is listed because the ids are matched without comparing files, and the tombstone test
  // looks at the file of its docs row.
  EXPECT_EQ(ids, (std::vector<std::string>{"q00007", "q00008", "q01007", "q02007"}));
  EXPECT_EQ(tagged[0].second, "%META\nid: q00007\n%END\n正文");
}

// The subject list comes from counts kept by triggers; it must be the list
// the question rows themselves give, through every way rows come and go,
// and again after the counts were lost and made anew.
TEST(Fetch, SubjectsFromTheKeptCountsAreTheRowsOwn) {
  TestIndex idx;
  // The expected list, grouped afresh from the stored rows: c1 is the subject, c7 the file. It
  // sorts as subjects() does, so the vectors compare entry by entry.
  auto counted = [&] {
    std::vector<browse::Subject> out;
    auto stmt = idx.conn().prepare_uncached(
        "SELECT c1, count(*) AS c FROM questions_content WHERE c7 NOT IN (SELECT path FROM files WHERE tombstoned=1) "
        "GROUP BY c1 ORDER BY c DESC, c1");
    while (stmt && *stmt->step() == sqlite::Step::row) out.push_back({stmt->column_text(0), stmt->column_int64(1)});
    return out;
  };
  auto same = [&](std::string_view when) {
    SCOPED_TRACE(when);
    // Without this, subjects() could take its fallback query and the comparison would say nothing
    // about the kept counts.
    ASSERT_TRUE(lookup::subject_counts_current(idx.conn()).value());
    auto kept = idx.index().subjects();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, counted());
  };
  // Each of f0, f1 and f2 gets one question of either subject, so losing a file lowers both
  // counts: 3 and 3, then 2 and 2, then 1 and 1.
  for (int i = 0; i < 6; ++i)
    idx.add({.qid = "q" + std::to_string(i), .src_file = "f" + std::to_string(i % 3) + ".lrq",
             .subject = i % 2 ? "物理" : "数学"});
  idx.add({.qid = "blank", .src_file = "blank.lrq", .subject = ""});
  same("added");
  // NULL groups apart from the empty string, so these two rows form an entry beside that of blank.
  ASSERT_TRUE(idx.conn().exec(
      "INSERT INTO questions(qid, subject, src_file, body) VALUES ('nul', NULL, 'nul.lrq', 'x'), "
      "('nul2', NULL, 'nul.lrq', 'y')"));
  same("a missing subject");
  ASSERT_TRUE(idx.conn().exec("DELETE FROM questions WHERE rowid IN (SELECT id FROM questions_content WHERE c7='f1.lrq')"));
  same("a file's rows removed");
  // The question rows stay in place, so the list is right only if subjects() subtracts them from
  // the kept counts.
  idx.tombstone("f0.lrq");
  same("a file tombstoned");
  // Takes q5 and also q3 of the tombstoned f0; a subject left with no rows must drop out of the
  // list.
  ASSERT_TRUE(idx.conn().exec("DELETE FROM questions WHERE rowid IN (SELECT id FROM questions_content WHERE c1='物理')"));
  same("every row of a subject removed");
  // With a trigger gone the counts are no longer current, and subjects() must give the same list
  // from the rows.
  ASSERT_TRUE(idx.conn().exec("DROP TRIGGER questions_content_counted"));
  EXPECT_FALSE(lookup::subject_counts_current(idx.conn()).value());
  auto slow = idx.index().subjects();
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, counted());
  ASSERT_TRUE(lookup::ensure(idx.conn()));
  same("made anew");
}

TEST(Fetch, DatabaseErrorIsItsText) {
  TestIndex idx;
  ASSERT_TRUE(idx.conn().exec("DROP TABLE docs"));
  // The missing table surfaces as SQLite's own message, with nothing added by get.
  auto r = idx.index().get({"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no such table: docs");
}

}  // namespace
}  // namespace lorvix::index
