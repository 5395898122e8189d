// Statistics views from META blocks: bands, low confidence, trend and
// aggregation order, quality points.
#include "app/index/stats.hpp"

#include <gtest/gtest.h>

#include "app/index/test_index.hpp"

namespace lorvix::index {
namespace {

using testing::TestIndex;

// Checks the statistics queries of Index against questions whose META lines are written out in
// each test. The lines are wrapped in a META block and stored as the raw text of a row, while the
// number and point columns of that row stay unset, so the results can come only from the raw text.
// Each test fills its own TestIndex, runs its queries and compares order, counts and serialized
// JSON.
std::string meta(const std::string& lines) { return "%%LORVIX-META v=0.1\n" + lines + "%%END-META\nbody\n"; }

void add(TestIndex& idx, const std::string& qid, const std::string& lines, const std::string& chapter = "",
         const std::string& subject = "数学") {
  // src_file is left empty, so each question gets a file of its own, <qid>.tex.
  idx.add({.qid = qid, .subject = subject, .chapter = chapter, .raw = meta("%% id: " + qid + "\n" + lines)});
}

TEST(Stats, AccuracyBands) {
  TestIndex idx;
  // The first five values land in bands 0, 1, 3, 9 and 9, the last band being closed at 1.0. The
  // other four are out of range or not numbers and count in total alone.
  const char* ps[] = {"0", "0.1", "0.3", "0.95", "1.0", "-0.01", "1.01", "word", "NaN"};
  int n = 0;
  for (const char* p : ps) add(idx, "q" + std::to_string(n++), std::string("%% p_value: ") + p + "\n%% attempts: 30\n");
  // Attempts of 29, of 29.5 and none at all make a question low confidence, while the 30 used in
  // the loop does not.
  add(idx, "low1", "%% p_value: 0.32\n%% attempts: 29\n");
  add(idx, "low2", "%% p_value: 0.33\n%% attempts: 29.5\n");
  add(idx, "low3", "%% p_value: 0.34\n");
  add(idx, "ch", "%% p_value: 0.5\n", "第一章");
  add(idx, "other", "%% p_value: 0.5\n", "", "物理");

  auto d = idx.index().accuracy_distribution("数学", std::nullopt);
  ASSERT_TRUE(d) << d.error();
  // 13 is the nine of the loop, three low ones and the one with a chapter; the question of the
  // other subject is left out. The four unusable p values bring with_stats down to 9.
  EXPECT_EQ(d->total, 13u);
  EXPECT_EQ(d->with_stats, 9u);
  std::vector<std::uint64_t> counts, lows;
  for (const auto& b : d->buckets) {
    counts.push_back(b.count);
    lows.push_back(b.low_confidence);
  }
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 1, 0, 4, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(lows, (std::vector<std::uint64_t>{0, 0, 0, 3, 0, 1, 0, 0, 0, 0}));
  // The edges have the double values of 3 * 0.1 and 4 * 0.1. The question at 0.3 counts in this
  // band although 0.3 is just below the printed lo.
  EXPECT_EQ(nlohmann::json(d->buckets[3]).dump(),
            R"({"count":4,"hi":0.4,"lo":0.30000000000000004,"lowConfidence":3})");
  EXPECT_EQ(d->buckets[6].lo, 0.6000000000000001);
  EXPECT_EQ(d->buckets[9].hi, 1.0);

  auto only_ch = idx.index().accuracy_distribution("数学", std::string("第一章"));
  ASSERT_TRUE(only_ch);
  EXPECT_EQ(only_ch->total, 1u);
  // An empty chapter is a filter of its own that selects the 12 questions without one; nullopt
  // means no filter.
  auto unchaptered = idx.index().accuracy_distribution("数学", std::string(""));
  EXPECT_EQ(unchaptered->total, 12u);
  auto none = idx.index().accuracy_distribution("", std::nullopt);
  EXPECT_EQ(none->buckets.size(), 10u);
  EXPECT_EQ(none->total, 0u);
}

TEST(Stats, Trend) {
  TestIndex idx;
  add(idx, "a", "%% p_value: 0.4\n%% last_assessed: 2024-03-01\n%% attempts: 40\n");
  add(idx, "b", "%% p_value: 0.8\n%% last_assessed: 2024-03-01\n");
  // Dates are ordered as text: 2024-9-1 comes after 2024-10-01 because '9' is greater than '1'.
  add(idx, "c", "%% p_value: 0.5\n%% last_assessed: 2024-9-1\n");
  add(idx, "d", "%% p_value: 0.5\n%% last_assessed: 2024-10-01\n");
  add(idx, "e", "%% p_value: 0.5\n%% last_assessed: 2023-12-31\n");
  // Neither a p value without a date nor a date without a readable p value makes a trend point.
  add(idx, "f", "%% p_value: 0.5\n");
  add(idx, "g", "%% p_value: x\n%% last_assessed: 2020-01-01\n");
  auto t = idx.index().knowledge_point_trend("数学", std::nullopt);
  ASSERT_TRUE(t) << t.error();
  std::vector<std::string> dates;
  for (const auto& p : *t) dates.push_back(p.date);
  EXPECT_EQ(dates, (std::vector<std::string>{"2023-12-31", "2024-03-01", "2024-10-01", "2024-9-1"}));
  // (0.4 + 0.8) / 2 in doubles, compared exactly. Of the two questions on that day only b lacks
  // attempts, hence one low confidence.
  EXPECT_EQ((*t)[1].avg_p_value, 0.6000000000000001);
  EXPECT_EQ((*t)[1].count, 2u);
  EXPECT_EQ((*t)[1].low_confidence, 1u);
  EXPECT_TRUE(idx.index().knowledge_point_trend("物理", std::nullopt)->empty());
}

TEST(Stats, Aggregation) {
  TestIndex idx;
  add(idx, "q1", "%% points: [b, c]\n%% p_value: 0.5\n%% attempts: 50\n%% last_assessed: 2024-9-1\n");
  add(idx, "q2", "%% points: [' b ', c, a]\n%% last_assessed: 2024-10-01\n");
  // The repeated c counts once for this question and the blank item not at all, which leaves c at
  // 4 over q1 to q4.
  add(idx, "q3", "%% points: [c, c, a, '  ']\n%% p_value: 0.7\n");
  add(idx, "q4", "%% points: c\n%% p_value: 0.7\n");
  add(idx, "q5", "%% points: []\n");
  auto a = idx.index().knowledge_point_aggregation("数学", std::nullopt);
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->size(), 3u);
  EXPECT_EQ((*a)[0].point, "c");
  EXPECT_EQ((*a)[0].count, 4u);
  EXPECT_EQ((*a)[0].with_stats, 3u);
  // a and b tie at 2 questions, and a comes first although b was stored first.
  EXPECT_EQ((*a)[1].point, "a");
  EXPECT_EQ((*a)[2].point, "b");
  EXPECT_EQ((*a)[2].count, 2u);
  // The latest date is also chosen as text, so 2024-9-1 of q1 wins over 2024-10-01 of q2.
  EXPECT_EQ((*a)[2].last_assessed, "2024-9-1");
  EXPECT_EQ((*a)[2].avg_p_value, 0.5);
  // lowConfidence includes q2, which has no p value, so it can exceed withStats.
  EXPECT_EQ(nlohmann::json((*a)[1]).dump(),
            R"({"avgPValue":0.7,"count":2,"lastAssessed":"2024-10-01","lowConfidence":2,"point":"a","withStats":1})");
  add(idx, "q6", "%% points: [z]\n", "", "物理");
  auto z = idx.index().knowledge_point_aggregation("物理", std::nullopt);
  ASSERT_EQ(z->size(), 1u);
  EXPECT_EQ(nlohmann::json((*z)[0]).dump(),
            R"({"avgPValue":null,"count":1,"lastAssessed":null,"lowConfidence":1,"point":"z","withStats":0})");
}

TEST(Stats, QualityMatrix) {
  TestIndex idx;
  add(idx, "a", "%% discrimination: 0.3\n");
  // This view keeps a p value outside 0 to 1, unlike the accuracy bands, but drops negative
  // attempts.
  add(idx, "b", "%% p_value: 1.7\n%% attempts: -3\n");
  // 5000000000 does not fit the 32-bit attempts and becomes null.
  add(idx, "c", "%% p_value: 0.5\n%% attempts: 5000000000\n");
  // Attempts alone do not make a quality point, so d is missing from the expected list.
  add(idx, "d", "%% attempts: 40\n");
  // The infinite p value still earns e its place, though it is written as null. The view takes no
  // subject, so e appears beside the others.
  add(idx, "e", "%% p_value: inf\n%% attempts: +12\n", "", "物理");
  idx.add({.qid = "dead", .src_file = "dead.tex", .raw = meta("%% p_value: 0.5\n")});
  idx.tombstone("dead.tex");
  auto q = idx.index().quality_matrix();
  ASSERT_TRUE(q) << q.error();
  nlohmann::json j = *q;
  EXPECT_EQ(j.dump(),
            R"([{"attempts":null,"discrimination":0.3,"id":"a","pValue":null},)"
            R"({"attempts":null,"discrimination":null,"id":"b","pValue":1.7},)"
            R"({"attempts":null,"discrimination":null,"id":"c","pValue":0.5},)"
            R"({"attempts":12,"discrimination":null,"id":"e","pValue":null}])");
}

}  // namespace
}  // namespace lorvix::index
