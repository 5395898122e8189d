// The browse statement byte for byte for a table of requests, the request
// reader, and results on a small index.
#include "app/index/browse.hpp"

#include <gtest/gtest.h>

#include "app/index/test_index.hpp"

namespace lorvix::index::browse {
namespace {

using nlohmann::json;
using testing::Row;
using testing::TestIndex;

// Checks browsing at three levels: the SQL and binds made from a request, what the JSON reader
// accepts and refuses, and the ids returned from a small filled index. The statement tests go
// through build, which reads the JSON, calls browse_sql and answers its probe with a fixed value,
// so they need no database. The fixture tests run similar requests against real rows, where
// escaping, ordering and tombstones show in the ids. Statements are compared as whole strings, so
// even a moved clause fails them. The constant is the expected opening for a request without a
// subject.
constexpr std::string_view kHead =
    "SELECT qid FROM questions WHERE 1=1 AND src_file NOT IN (SELECT path FROM files WHERE tombstoned=1)";

// What one request produced: the final statement, and the probe statements asked on the way, in
// order.
struct Built {
  SqlBuilder sql;
  std::vector<SqlBuilder> probes;
};

// Runs the reader and the statement builder in sequence. probe_answer is returned for each probe,
// so a test can force either outcome of the segmented search without an index. It uses EXPECT
// because gtest's ASSERT macros need a function that returns void.
Built build(const json& j, bool probe_answer = true) {
  auto q = read_browse_query(j);
  EXPECT_TRUE(q) << q.error();
  Built b;
  auto sql = browse_sql(*q, [&](const SqlBuilder& p) -> Result<bool, Error> {
    b.probes.push_back(p);
    return probe_answer;
  });
  EXPECT_TRUE(sql) << sql.error();
  b.sql = *sql;
  return b;
}

// Shorthand for binds that are all strings. Numeric binds are written out in the table as
// std::int64_t or double.
std::vector<SqlValue> texts(std::initializer_list<std::string> v) { return {v.begin(), v.end()}; }

TEST(BrowseSql, WorkedRequest) {
  auto b = build({{"subject", "数学"},
                  {"selKind", "tag"},
                  {"selValue", "几何"},
                  {"query", "三角函数 x"},
                  {"sort", "relevance"},
                  {"limit", 50}});
  // The words of the query are handled one by one: the four-character word becomes a quoted MATCH
  // phrase, while the single letter x is too short for that and becomes a substring test on two
  // columns. Relevance order can use bm25 here because the statement has a MATCH on questions.
  EXPECT_EQ(b.sql.sql,
            "SELECT qid FROM questions WHERE 1=1 AND subject=? AND src_file NOT IN (SELECT path FROM files WHERE "
            "tombstoned=1) AND tags LIKE ? ESCAPE '\\' AND questions MATCH ? AND (body LIKE ? OR search_meta LIKE ?) "
            "ORDER BY bm25(questions) LIMIT 50");
  // Binds follow the order of the question marks: subject, tag, phrase, then x once for each LIKE.
  // The tag is wrapped in \x1f separators so that it matches a whole tag and not part of a longer
  // one.
  EXPECT_EQ(b.sql.values, texts({"数学", "%\x1f几何\x1f%", "\"三角函数\"", "%x%", "%x%"}));
  EXPECT_TRUE(b.probes.empty());
}

// A two-character Chinese word takes the questions_jieba route, but only after a probe says that
// table has a live match. With a true answer the segmented match is joined by OR with the
// substring test; with a false one the substring test stands alone.
TEST(BrowseSql, SegmentedPath) {
  auto hit = build({{"query", "函数"}});
  ASSERT_EQ(hit.probes.size(), 1u);
  EXPECT_EQ(hit.probes[0].sql,
            "SELECT EXISTS(SELECT 1 FROM questions_jieba WHERE questions_jieba MATCH ? AND src_file NOT IN (SELECT "
            "path FROM files WHERE tombstoned=1))");
  EXPECT_EQ(hit.probes[0].values, texts({"\"函数\""}));
  EXPECT_EQ(hit.sql.sql, std::string(kHead) +
                              " AND ((qid, src_file) IN (SELECT qid, src_file FROM questions_jieba WHERE "
                              "questions_jieba MATCH ?) OR (body LIKE ? OR search_meta LIKE ?)) ORDER BY rowid");
  EXPECT_EQ(hit.sql.values, texts({"\"函数\"", "%函数%", "%函数%"}));

  auto with_subject = build({{"query", "函数"}, {"subject", "物理"}});
  ASSERT_EQ(with_subject.probes.size(), 1u);
  // The subject narrows the probe as well, so a match in another subject does not count as a hit.
  EXPECT_EQ(with_subject.probes[0].sql,
            "SELECT EXISTS(SELECT 1 FROM questions_jieba WHERE questions_jieba MATCH ? AND subject=? AND src_file NOT "
            "IN (SELECT path FROM files WHERE tombstoned=1))");
  EXPECT_EQ(with_subject.probes[0].values, texts({"\"函数\"", "物理"}));

  auto miss = build({{"query", "函数"}}, false);
  EXPECT_EQ(miss.sql.sql, std::string(kHead) + " AND (body LIKE ? OR search_meta LIKE ?) ORDER BY rowid");
  EXPECT_EQ(miss.sql.values, texts({"%函数%", "%函数%"}));

  // Only FTS operators: nothing left to cut, so a plain substring without a probe.
  auto ops = build({{"query", "（*）"}});
  EXPECT_EQ(ops.probes.size(), 1u);  // the full-width brackets are kept and cut
  auto bare = build({{"query", "\"-"}});
  EXPECT_TRUE(bare.probes.empty());
}

TEST(BrowseSql, Table) {
  // One row of the table: a request, the SQL expected after the opening, and the binds in
  // placeholder order.
  struct Case {
    json query;
    std::string tail;  // after the fixed head
    std::vector<SqlValue> binds;
  };
  const std::string no_order = " ORDER BY rowid";
  // Opening of the subquery that filters on docs columns. It stays open here, so each expected
  // tail that uses it adds its conditions and the closing bracket.
  const std::string stats = " AND (questions.qid, questions.src_file) IN (SELECT docs.qid, docs.src_file FROM docs WHERE 1=1";
  // Sort keys appear twice in the ORDER BY: first as IS NULL, which puts rows without a value
  // last, then descending.
  const std::string docs_p =
      "(SELECT p_value FROM docs WHERE docs.qid = questions.qid AND docs.src_file = questions.src_file)";
  const std::string docs_d =
      "(SELECT difficulty FROM docs WHERE docs.qid = questions.qid AND docs.src_file = questions.src_file)";
  // Impossible or blank filters become 1=0, so they match nothing instead of being dropped:
  // difficultyMin 150 gives only 1=0, and 80 to 20 keeps both bounds and adds it. Percentages are
  // scaled, so accuracyMin 50 binds 0.5. The seed is reduced to 0..999999: 1000007 gives 7 and -1
  // gives 999999. A limit above the signed 64-bit maximum is lowered to it. Literals such as
  // "\x1f" "a" are split because a hex escape would otherwise swallow the a.
  const Case cases[] = {
      {json::object(), no_order, {}},
      {{{"query", "f(x)"}}, " AND (body LIKE ? OR search_meta LIKE ?)" + no_order, texts({"%f(x)%", "%f(x)%"})},
      {{{"query", "50%"}},
       " AND (body LIKE ? ESCAPE '\\' OR search_meta LIKE ? ESCAPE '\\')" + no_order,
       texts({"%50\\%%", "%50\\%%"})},
      {{{"query", "ab\u3000x"}},
       " AND (body LIKE ? OR search_meta LIKE ?) AND (body LIKE ? OR search_meta LIKE ?)" + no_order,
       texts({"%ab%", "%ab%", "%x%", "%x%"})},
      {{{"query", "abc"}, {"sort", "relevance"}}, " AND questions MATCH ? ORDER BY bm25(questions)", texts({"\"abc\""})},
      // Letters by the Alphabetic property: circled letters and a Thai vowel sign count too.
      {{{"query", "ⓐⓑⓒ"}}, " AND questions MATCH ?" + no_order, texts({"\"ⓐⓑⓒ\""})},
      {{{"query", "กิน"}}, " AND questions MATCH ?" + no_order, texts({"\"กิน\""})},
      {{{"query", "ab"}, {"sort", "relevance"}}, " AND (body LIKE ? OR search_meta LIKE ?)" + no_order,
       texts({"%ab%", "%ab%"})},
      {{{"sort", "relevance"}}, no_order, {}},
      {{{"sort", "random"}}, no_order, {}},
      {{{"selKind", "random"}, {"seed", 1000007}, {"sort", "time"}},
       " ORDER BY ((rowid + ?) * 1103515245) % 2147483647",
       {std::int64_t{7}}},
      {{{"selKind", "random"}, {"seed", -1}}, " ORDER BY ((rowid + ?) * 1103515245) % 2147483647", {std::int64_t{999999}}},
      {{{"selKind", "random"}}, " ORDER BY ((rowid + ?) * 1103515245) % 2147483647", {std::int64_t{0}}},
      {{{"sort", "accuracy"}}, " ORDER BY " + docs_p + " IS NULL, " + docs_p + " DESC, questions.rowid", {}},
      {{{"sort", "difficulty"}}, " ORDER BY " + docs_d + " IS NULL, " + docs_d + " DESC, questions.rowid", {}},
      {{{"sort", "time"}},
       " ORDER BY COALESCE((SELECT mtime FROM files WHERE files.path = questions.src_file), 0) DESC, questions.rowid",
       {}},
      {{{"selKind", "trash"}, {"excludeIds", {"a", "b"}}}, " AND qid IN (?,?)" + no_order, texts({"a", "b"})},
      {{{"selKind", "trash"}}, " AND 1=0" + no_order, {}},
      {{{"excludeIds", {"a", "b"}}, {"query", "x"}},
       " AND (body LIKE ? OR search_meta LIKE ?) AND qid NOT IN (?,?)" + no_order,
       texts({"%x%", "%x%", "a", "b"})},
      {{{"selKind", "folder"}, {"folderId", "f1"}},
       " AND qid IN (SELECT qid FROM folder_members WHERE folder_id=?)" + no_order,
       texts({"f1"})},
      {{{"selKind", "folder"}}, " AND 1=0" + no_order, {}},
      {{{"selKind", "chapter"}}, " AND 1=0" + no_order, {}},
      {{{"selKind", "untagged"}}, " AND tags=''" + no_order, {}},
      {{{"selKind", "unchaptered"}}, " AND chapter=''" + no_order, {}},
      {{{"selKind", "tag"}}, " AND tags LIKE ? ESCAPE '\\'" + no_order, texts({"%\x1f\x1f%"})},
      {{{"subject", ""}}, no_order, {}},  // head differs; checked below
      {{{"types", {"全部", "单选题"}}}, no_order, {}},
      {{{"types", {"单选题", "多选题"}}},
       " AND ((1=1 AND kind='choice' AND choice_arity='single') OR (1=1 AND kind='choice' AND choice_arity='multi'))" +
           no_order,
       {}},
      {{{"typeFilter", "选择题"}, {"types", {"填空题"}}},
       " AND ((1=1 AND kind='choice')) AND ((1=1 AND kind='fill' AND qtype LIKE ? ESCAPE '\\'))" + no_order,
       texts({"%填空%"})},
      {{{"typeFilter", "计算题"}},
       " AND ((1=1 AND kind NOT IN ('choice','material') AND qtype LIKE ? ESCAPE '\\'))" + no_order,
       texts({"%计算%"})},
      {{{"types", {"题", "判断_题"}}}, " AND ((1=1) OR (1=1 AND qtype LIKE ? ESCAPE '\\'))" + no_order,
       texts({"%判断\\_%"})},
      {{{"chapter", " 第一章 "}}, " AND chapter=?" + no_order, texts({"第一章"})},
      {{{"chapter", "\u3000"}}, " AND 1=0" + no_order, {}},
      {{{"difficultyMin", 80}, {"difficultyMax", 20}},
       stats + " AND docs.difficulty>=? AND docs.difficulty<=? AND 1=0)" + no_order,
       {std::int64_t{80}, std::int64_t{20}}},
      {{{"difficultyMin", 150}}, stats + " AND 1=0)" + no_order, {}},
      {{{"year", 2023}, {"score", 3}, {"yearMin", 2030}, {"yearMax", 2000}, {"scoreMax", 1.5}},
       stats + " AND docs.year=? AND docs.score=? AND docs.year>=? AND docs.year<=? AND docs.score<=?)" + no_order,
       {std::int64_t{2023}, 3.0, std::int64_t{2030}, std::int64_t{2000}, 1.5}},
      {{{"accuracyMin", 50}, {"accuracyMax", -5}, {"hasAnswer", true}, {"hasImage", false}, {"hasMedia", true}},
       stats + " AND docs.p_value>=? AND 1=0 AND (docs.content_flags & ?)<>0 AND (docs.content_flags & ?)=0 AND "
               "(docs.content_flags & ?)<>0)" +
           no_order,
       {0.5, std::int64_t{1}, std::int64_t{4}, std::int64_t{16}}},
      {{{"source", " 期末 "}, {"knowledgePoint", "50%"}},
       stats + " AND docs.source LIKE ? ESCAPE '\\' AND docs.points LIKE ? ESCAPE '\\')" + no_order,
       texts({"%期末%", "%50\\%%"})},
      {{{"source", " "}}, stats + " AND 1=0)" + no_order, {}},
      {{{"knowledgePoints", {" a ", ""}}},
       stats + " AND docs.points LIKE ? ESCAPE '\\' AND 1=0)" + no_order,
       texts({"%\x1f" "a\x1f%"})},
      {{{"knowledgePoints", {"", "a", "b"}}, {"knowledgePointMode", "any"}},
       stats + " AND (docs.points LIKE ? ESCAPE '\\' OR docs.points LIKE ? ESCAPE '\\'))" + no_order,
       texts({"%\x1f" "a\x1f%", "%\x1f" "b\x1f%"})},
      {{{"knowledgePoints", {" "}}, {"knowledgePointMode", "any"}}, stats + " AND 1=0)" + no_order, {}},
      {{{"tags", {"a", " a ", "b"}}},
       " AND tags LIKE ? ESCAPE '\\' AND tags LIKE ? ESCAPE '\\'" + no_order,
       texts({"%\x1f" "a\x1f%", "%\x1f" "b\x1f%"})},
      {{{"tags", {"", "  "}}, {"tagMode", "any"}}, " AND 1=0" + no_order, {}},
      {{{"tags", {"a", ""}}}, " AND tags LIKE ? ESCAPE '\\' AND 1=0" + no_order, texts({"%\x1f" "a\x1f%"})},
      {{{"tags", {"a", "b"}}, {"tagMode", "any"}},
       " AND (tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\')" + no_order,
       texts({"%\x1f" "a\x1f%", "%\x1f" "b\x1f%"})},
      {{{"excludeTags", {" x ", "", "x"}}},
       " AND tags NOT LIKE ? ESCAPE '\\' AND tags NOT LIKE ? ESCAPE '\\'" + no_order,
       texts({"%\x1fx\x1f%", "%\x1fx\x1f%"})},
      {{{"limit", 0}}, no_order + " LIMIT 0", {}},
      {{{"limit", 18446744073709551615ull}}, no_order + " LIMIT 9223372036854775807", {}},
  };
  for (const auto& c : cases) {
    // Prints the request with a failure, since the rows share the same assertions.
    SCOPED_TRACE(c.query.dump());
    auto b = build(c.query);
    std::string head(kHead);
    // The subject condition sits before the tombstone condition, so it is spliced in ahead of
    // src_file. An empty subject still counts as a filter; only a missing or null one adds no
    // condition.
    if (c.query.contains("subject")) head = "SELECT qid FROM questions WHERE 1=1 AND subject=? AND " + head.substr(head.find("src_file"));
    EXPECT_EQ(b.sql.sql, head + c.tail);
    auto binds = c.binds;
    // The subject placeholder comes first in the statement, so its bind must lead the list.
    if (c.query.contains("subject")) binds.insert(binds.begin(), SqlValue(c.query["subject"].get<std::string>()));
    EXPECT_EQ(b.sql.values, binds);
  }
}

TEST(BrowseQueryReader, AcceptsAndRefuses) {
  auto defaults = read_browse_query(json::object());
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->subject);
  EXPECT_EQ(defaults->sel_kind, "");
  EXPECT_FALSE(defaults->limit);

  // Parses text that must be accepted. After a failure it returns a default request, so the later
  // checks still run.
  auto ok = [](const char* text) {
    auto doc = json::parse(text);
    auto q = read_browse_query(doc);
    EXPECT_TRUE(q) << text << ": " << q.error();
    return q.value_or(BrowseQuery{});
  };
  // Returns the error text for refused input, or an empty string if the input was wrongly
  // accepted, which then fails any search in that text.
  auto refused = [](const char* text) {
    auto q = read_browse_query(json::parse(text));
    EXPECT_FALSE(q) << text;
    return q ? std::string() : q.error();
  };
  EXPECT_FALSE(ok(R"({"subject": null})").subject);
  // A whole number is accepted for a double field, but line by line below the reverse is refused:
  // 2023.0 does not fit an integer field.
  EXPECT_EQ(ok(R"({"score": 3})").score, 3.0);
  EXPECT_EQ(ok(R"({"limit": 0})").limit, 0u);
  // Range is not the reader's concern: 150 is stored as given, and the statement builder later
  // turns it into a condition that matches nothing.
  EXPECT_EQ(ok(R"({"difficultyMin": 150, "accuracyMax": -5})").difficulty_min, 150);
  // Unknown keys are ignored, whatever their value.
  auto extra = ok(R"({"query": "x", "whatever": [1, 2]})");
  EXPECT_EQ(extra.query, "x");
  // A short array fills the leading fields in binding order and leaves the others at their
  // defaults.
  auto positional = ok(R"(["数学", "tag", "几何"])");
  EXPECT_EQ(positional.subject, "数学");
  EXPECT_EQ(positional.sel_kind, "tag");
  EXPECT_EQ(positional.sel_value, "几何");
  EXPECT_TRUE(positional.tags.empty());
  auto all = ok(R"({"selKind":"random","seed":-3,"limit":7,"types":["a"],"hasMedia":false,"folderId":"f","sort":"time"})");
  EXPECT_EQ(all.seed, -3);
  EXPECT_EQ(all.has_media, false);
  EXPECT_EQ(all.folder_id, "f");
  EXPECT_EQ(all.sort, "time");

  // These three fields are not optional, so null is an error here although a missing key is fine.
  refused(R"({"selKind": null})");
  refused(R"({"tags": null})");
  refused(R"({"sort": null})");
  refused(R"({"year": 2023.0})");
  refused(R"({"year": 2.5})");
  // The limit is unsigned, so a negative number is refused rather than wrapped to a huge one.
  refused(R"({"limit": -1})");
  refused(R"({"hasAnswer": 1})");
  json long_array = json::array();
  for (int i = 0; i < 35; ++i) long_array.push_back(nullptr);
  EXPECT_FALSE(read_browse_query(long_array));
  // When the value is neither object nor array, the message names the struct that was expected.
  EXPECT_NE(refused(R"("x")").find("struct BrowseQuery"), std::string::npos);
  EXPECT_NE(refused("null").find("struct BrowseQuery"), std::string::npos);
}

// Gives each test a fresh index with four live questions and one in a tombstoned file. The rows
// differ in the fields the filters read, and some values are left unset on purpose of the checks
// on missing data.
class BrowseIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 50% tag is on q1 while the text 50% is in the body of q2, so a tag filter and a text
    // search for it must return different rows.
    idx.add({.qid = "q1", .chapter = "第一章", .tags = {"几何", "50%"}, .body = "已知函数 f(x)=x^2，求三角函数的值",
             .p_value = 0.8, .difficulty = 30, .year = 2021, .points = {"函数"}, .content_flags = 1, .mtime = 10});
    idx.add({.qid = "q2", .qtype = "多选题", .choice_arity = "multi", .tags = {"代数"}, .body = "正确率 50% 的 abc 题",
             .p_value = 0.4, .difficulty = 70, .year = 2023, .points = {"函数", "数列"}, .mtime = 30});
    // Flags 5 is 1 + 4, the bits tested by hasAnswer and hasImage. The underscore in the tag is a
    // LIKE wildcard and checks the escaping.
    idx.add({.qid = "q3", .qtype = "填空题", .kind = "fill", .choice_arity = "", .chapter = "第二章",
             .tags = {"a_b"}, .body = "函数的定义域", .difficulty = 50, .content_flags = 5, .mtime = 20});
    // Has no difficulty or p_value, so range filters on them skip it and sorting by them puts it
    // last.
    idx.add({.qid = "q4", .subject = "物理", .qtype = "计算题", .kind = "calc", .choice_arity = "",
             .body = "匀速运动的速度", .year = 2022});
    // Contains a word that other tests search for, so it would appear in their results if the
    // tombstone condition were lost.
    idx.add({.qid = "q5", .src_file = "gone.tex", .body = "函数 已删除"});
    idx.tombstone("gone.tex");
    idx.add_member("f1", "q2");
    idx.add_member("f1", "q4");
  }
  // Runs a request through the reader and the index, and returns the ids in result order. An error
  // is reported as a failure and yields an empty list.
  std::vector<std::string> ids(const json& j) {
    auto q = read_browse_query(j);
    EXPECT_TRUE(q) << q.error();
    auto r = idx.index().browse(*q);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<std::string>{});
  }
  TestIndex idx;
  using V = std::vector<std::string>;
};

TEST_F(BrowseIndex, Results) {
  // Without a sort the order is by rowid, which here is the order of insertion.
  EXPECT_EQ(ids(json::object()), (V{"q1", "q2", "q3", "q4"}));
  EXPECT_EQ(ids({{"query", "三角函数"}}), V{"q1"});           // trigram phrase
  EXPECT_EQ(ids({{"query", "函数"}}), (V{"q1", "q3"}));         // segmented, tombstoned q5 left out
  EXPECT_EQ(ids({{"query", "函数"}, {"subject", "物理"}}), V{});  // probe false: substring, nothing
  EXPECT_EQ(ids({{"query", "速度"}}), V{"q4"});
  EXPECT_EQ(ids({{"query", "f(x)"}}), V{"q1"});
  // The percent sign is matched literally in the body; the tag of the same text on q1 is not found
  // this way.
  EXPECT_EQ(ids({{"query", "50%"}}), V{"q2"});
  EXPECT_EQ(ids({{"query", "x"}}), V{"q1"});
  EXPECT_EQ(ids({{"tags", {"50%"}}}), V{"q1"});
  EXPECT_EQ(ids({{"tags", {"a_b"}}}), V{"q3"});
  // Unescaped, the percent sign would act as a wildcard and match the a_b tag of q3.
  EXPECT_EQ(ids({{"tags", {"a%b"}}}), V{});
  EXPECT_EQ(ids({{"tags", {"几何", "代数"}}, {"tagMode", "any"}}), (V{"q1", "q2"}));
  // Without tagMode any, a question must carry all the tags, and no row has both.
  EXPECT_EQ(ids({{"tags", {"几何", "代数"}}}), V{});
  EXPECT_EQ(ids({{"excludeTags", {"代数"}}}), (V{"q1", "q3", "q4"}));
  EXPECT_EQ(ids({{"knowledgePoints", {"函数", "数列"}}}), V{"q2"});
  EXPECT_EQ(ids({{"knowledgePoints", {"数列", "函数"}}, {"knowledgePointMode", "any"}}), (V{"q1", "q2"}));
  EXPECT_EQ(ids({{"difficultyMin", 20}, {"difficultyMax", 60}}), (V{"q1", "q3"}));
  EXPECT_EQ(ids({{"difficultyMin", 20}}), (V{"q1", "q2", "q3"}));  // no difficulty never matches
  EXPECT_EQ(ids({{"yearMin", 2022}}), (V{"q2", "q4"}));
  // 50 is compared as 0.5: q1 with 0.8 passes, q2 with 0.4 does not, and rows without a p_value
  // never match.
  EXPECT_EQ(ids({{"accuracyMin", 50}}), V{"q1"});
  EXPECT_EQ(ids({{"hasImage", true}}), V{"q3"});
  // False asks for the bit to be clear, which leaves out q1 with flags 1 and q3 with flags 5.
  EXPECT_EQ(ids({{"hasAnswer", false}}), (V{"q2", "q4"}));
  EXPECT_EQ(ids({{"types", {"单选题", "多选题"}}}), (V{"q1", "q2"}));
  EXPECT_EQ(ids({{"typeFilter", "填空题"}}), V{"q3"});
  EXPECT_EQ(ids({{"typeFilter", "计算题"}}), V{"q4"});
  // typeFilter and types must both hold, and no row is a choice and a fill question at once.
  EXPECT_EQ(ids({{"typeFilter", "选择题"}, {"types", {"填空题"}}}), V{});
  EXPECT_EQ(ids({{"selKind", "folder"}, {"folderId", "f1"}}), (V{"q2", "q4"}));
  EXPECT_EQ(ids({{"selKind", "unchaptered"}}), (V{"q2", "q4"}));
  // For the trash selection excludeIds turns into the list to show. q5 stays hidden because its
  // file is tombstoned, and zz has no row.
  EXPECT_EQ(ids({{"selKind", "trash"}, {"excludeIds", {"q3", "q5", "zz"}}}), V{"q3"});
  EXPECT_EQ(ids({{"excludeIds", {"q3"}}}), (V{"q1", "q2", "q4"}));
  // 0.8 comes before 0.4, then q3 and q4, which have no p_value, follow in rowid order.
  EXPECT_EQ(ids({{"sort", "accuracy"}}), (V{"q1", "q2", "q3", "q4"}));
  // Highest first: 70, 50, 30, then q4 without a difficulty.
  EXPECT_EQ(ids({{"sort", "difficulty"}}), (V{"q2", "q3", "q1", "q4"}));
  EXPECT_EQ(ids({{"sort", "time"}}), (V{"q2", "q3", "q1", "q4"}));
  EXPECT_EQ(ids({{"limit", 2}}), (V{"q1", "q2"}));
  // Zero is a real limit that returns no rows, unlike an absent limit, which returns them all.
  EXPECT_EQ(ids({{"limit", 0}}), V{});
  EXPECT_EQ(ids({{"limit", 18446744073709551615ull}}).size(), 4u);
}

// The order depends only on the seed modulo 1000000, so 7 and 1000007 agree, as do -1 and 999999.
TEST_F(BrowseIndex, RandomOrderFollowsTheSeed) {
  auto a = ids({{"selKind", "random"}, {"seed", 7}});
  // Makes sure that the comparison below is not between two empty lists.
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(ids({{"selKind", "random"}, {"seed", 1000007}}), a);
  EXPECT_EQ(ids({{"selKind", "random"}, {"seed", -1}}), ids({{"selKind", "random"}, {"seed", 999999}}));
}

TEST_F(BrowseIndex, DatabaseErrorIsItsText) {
  // The year filter reads docs through a subquery, so dropping the table makes the statement fail,
  // and the SQLite message must reach the caller.
  ASSERT_TRUE(idx.conn().exec("DROP TABLE docs"));
  auto q = read_browse_query({{"year", 2021}});
  auto r = idx.index().browse(*q);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no such table: docs"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace lorvix::index::browse
