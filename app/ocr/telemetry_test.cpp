// Question-count events: which events a report makes, their properties, the
// buckets at their borders, and delivery through the analytics sink.
#include "app/ocr/telemetry.hpp"

#include <gtest/gtest.h>

#include "tests/support/analytics_recorder.hpp"

namespace lorvix::ocr::telemetry {
namespace {

using nlohmann::json;

// Runs the pure event builder over a table of reports, then looks closer at the properties of the
// two mismatch events.
TEST(QuestionCountEvents, EachOutcomeMakesItsEvents) {
  // The checked field holds the full properties of the closing event; the mismatch events are
  // compared by name only inside the loop.
  struct Case {
    std::size_t expected, first, final_count;
    RetryOutcome outcome;
    std::vector<std::string> names;
    json checked;
  };
  // The 300, 40, 260 row leaves the lowest bucket: 300 and 260 both fall in "200-500", while the
  // 40 still missing falls in "<50".
  const std::vector<Case> cases{
      {0, 7, 7, RetryOutcome::NotNeeded, {"question_import_count_checked"},
       {{"checkable", false}, {"initialMismatch", false}, {"hasMissing", false}, {"retryOutcome", "not_needed"},
        {"expectedCountBucket", "<50"}, {"actualCountBucket", "<50"}, {"missingCountBucket", "<50"}}},
      {5, 3, 5, RetryOutcome::Matched, {"question_import_count_mismatch", "question_import_count_checked"},
       {{"checkable", true}, {"initialMismatch", true}, {"hasMissing", false}, {"retryOutcome", "matched"},
        {"expectedCountBucket", "<50"}, {"actualCountBucket", "<50"}, {"missingCountBucket", "<50"}}},
      {5, 3, 4, RetryOutcome::Mismatch,
       {"question_import_count_mismatch", "question_import_count_retry_mismatch", "question_import_count_checked"},
       {{"checkable", true}, {"initialMismatch", true}, {"hasMissing", true}, {"retryOutcome", "mismatch"},
        {"expectedCountBucket", "<50"}, {"actualCountBucket", "<50"}, {"missingCountBucket", "<50"}}},
      {5, 3, 3, RetryOutcome::Failed, {"question_import_count_mismatch", "question_import_count_checked"},
       {{"checkable", true}, {"initialMismatch", true}, {"hasMissing", true}, {"retryOutcome", "failed"},
        {"expectedCountBucket", "<50"}, {"actualCountBucket", "<50"}, {"missingCountBucket", "<50"}}},
      {300, 40, 260, RetryOutcome::Mismatch,
       {"question_import_count_mismatch", "question_import_count_retry_mismatch", "question_import_count_checked"},
       {{"checkable", true}, {"initialMismatch", true}, {"hasMissing", true}, {"retryOutcome", "mismatch"},
        {"expectedCountBucket", "200-500"}, {"actualCountBucket", "200-500"}, {"missingCountBucket", "<50"}}},
      // More than expected: nothing is missing, never a negative count.
      {3, 3, 3, RetryOutcome::NotNeeded, {"question_import_count_checked"},
       {{"checkable", true}, {"initialMismatch", false}, {"hasMissing", false}, {"retryOutcome", "not_needed"},
        {"expectedCountBucket", "<50"}, {"actualCountBucket", "<50"}, {"missingCountBucket", "<50"}}},
  };
  for (const auto& c : cases) {
    const auto events = question_count_events(c.expected, c.first, c.final_count, c.outcome);
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    // Comparing whole name lists checks the number and the order of events at once; the three
    // counts identify the failing row.
    EXPECT_EQ(names, c.names) << c.expected << "/" << c.first << "/" << c.final_count;
    // The closing event is made for each report and pushed last, so back() exists and is the one
    // to compare.
    EXPECT_EQ(events.back().properties, c.checked);
  }
  const auto mismatch = question_count_events(300, 40, 260, RetryOutcome::Mismatch);
  // The first event describes the first reply: 300 - 40 = 260 missing, hence "200-500" for the
  // missing count.
  EXPECT_EQ(mismatch[0].properties, (json{{"expectedCountBucket", "200-500"}, {"actualCountBucket", "<50"},
                                          {"missingCountBucket", "200-500"}, {"hasMissing", true}}));
  // The second event describes the re-ask, so it must be built from 260 and not from 40.
  EXPECT_EQ(mismatch[1].properties, question_count_properties(300, 260));
  // More questions than expected: a plain unsigned 2 - 9 would wrap and land in "100k+".
  EXPECT_EQ(question_count_properties(2, 9)["missingCountBucket"], "<50");
  EXPECT_EQ(question_count_properties(2, 9)["hasMissing"], false);
}

TEST(QuestionCountEvents, BucketBorders) {
  // Each limit is tried from both sides, such as 49 and 50, so a change from "below" to "at most"
  // would show. Zero and SIZE_MAX cover the two ends.
  const std::vector<std::pair<std::size_t, std::string_view>> borders{
      {0, "<50"},        {49, "<50"},         {50, "50-200"},     {199, "50-200"},   {200, "200-500"},
      {499, "200-500"},  {500, "500-1k"},     {999, "500-1k"},    {1000, "1k-3k"},   {2999, "1k-3k"},
      {3000, "3k-10k"},  {9999, "3k-10k"},    {10000, "10k-30k"}, {29999, "10k-30k"}, {30000, "30k-100k"},
      {99999, "30k-100k"}, {100000, "100k+"}, {SIZE_MAX, "100k+"}};
  for (const auto& [count, label] : borders) EXPECT_EQ(count_bucket(count), label) << count;
}

// Goes through the real emit path, so it also covers the hand-over of names and properties to the
// recorder.
TEST(QuestionCountEvents, EmittedThroughTheAnalyticsSinkInOrder) {
  auto& sink = test_support::AnalyticsRecorder::get();
  // The recorder is reached through a shared accessor, so events recorded earlier must be dropped
  // before counting.
  sink.clear();
  emit_question_count_events(5, 3, 4, RetryOutcome::Mismatch);
  const auto events = sink.events();
  // ASSERT stops the test here on a wrong count, since the lines below index up to events[2].
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "question_import_count_mismatch");
  EXPECT_EQ(events[1].event, "question_import_count_retry_mismatch");
  // The re-ask found 4 of 5, so one question is still missing.
  EXPECT_EQ(events[1].properties.at("hasMissing"), true);
  EXPECT_EQ(events[2].event, "question_import_count_checked");
  // Seven is the number of keys in the closing event; adding a property there means changing this
  // number and the table above.
  EXPECT_EQ(events[2].properties.size(), 7u);
  EXPECT_EQ(events[2].properties.at("retryOutcome"), "mismatch");
}

}  // namespace
}  // namespace lorvix::ocr::telemetry
