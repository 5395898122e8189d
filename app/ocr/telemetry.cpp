/*
 * Turns the expected, first and final question counts of one report, plus the retry outcome, into
 * named analytics events and sends them. The list is built by question_count_events, which touches
 * no sink, and emit_question_count_events only walks it in order. Counts pass through count_bucket
 * on the way, so the properties hold labels, flags and the outcome text. No state is kept between
 * calls.
 */
#include "app/ocr/telemetry.hpp"

#include "app/telemetry_events/event_sink.hpp"

namespace lorvix::ocr::telemetry {

std::string_view retry_outcome_text(RetryOutcome o) {
  switch (o) {
    case RetryOutcome::NotNeeded: return "not_needed";
    case RetryOutcome::Matched: return "matched";
    case RetryOutcome::Mismatch: return "mismatch";
    case RetryOutcome::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, which then reads as a failure.
  return "failed";
}

std::string_view count_bucket(std::size_t count) {
  struct Bucket {
    std::size_t below;
    std::string_view label;
  };
  // Limits are exclusive and must ascend, because the first match wins: 50 is not below 50 but is
  // below 200, so it gives "50-200".
  static constexpr Bucket kBuckets[] = {{50, "<50"},       {200, "50-200"},     {500, "200-500"},
                                        {1000, "500-1k"},  {3000, "1k-3k"},     {10000, "3k-10k"},
                                        {30000, "10k-30k"}, {100000, "30k-100k"}};
  for (const auto& b : kBuckets)
    if (count < b.below) return b.label;
  return "100k+";
}

namespace {

// The comparison keeps the unsigned subtraction from wrapping: 2 expected and 9 counted gives 0,
// not a huge number.
std::size_t missing(std::size_t expected, std::size_t count) { return count < expected ? expected - count : 0; }

}  // namespace

nlohmann::json question_count_properties(std::size_t expected, std::size_t count) {
  return nlohmann::json{{"expectedCountBucket", count_bucket(expected)},
                        {"actualCountBucket", count_bucket(count)},
                        {"missingCountBucket", count_bucket(missing(expected, count))},
                        {"hasMissing", count < expected}};
}

std::vector<QuestionCountEvent> question_count_events(std::size_t expected, std::size_t first, std::size_t final_count,
                                                      RetryOutcome outcome) {
  std::vector<QuestionCountEvent> out;
  // When expected is 0 no count can be below it, so only the closing event is made.
  if (first < expected) {
    out.push_back({"question_import_count_mismatch", question_count_properties(expected, first)});
    if (outcome == RetryOutcome::Mismatch)
      out.push_back({"question_import_count_retry_mismatch", question_count_properties(expected, final_count)});
  }
  // initialMismatch looks at the first count, the other figures at the final one: 5, 3, 5 gives
  // initialMismatch true but hasMissing false.
  out.push_back({"question_import_count_checked",
                 nlohmann::json{{"checkable", expected > 0},
                                {"initialMismatch", first < expected},
                                {"hasMissing", final_count < expected},
                                {"retryOutcome", retry_outcome_text(outcome)},
                                {"expectedCountBucket", count_bucket(expected)},
                                {"actualCountBucket", count_bucket(final_count)},
                                {"missingCountBucket", count_bucket(missing(expected, final_count))}}});
  return out;
}

void emit_question_count_events(std::size_t expected, std::size_t first, std::size_t final_count,
                                RetryOutcome outcome) {
  for (const auto& e : question_count_events(expected, first, final_count, outcome))
    lorvix::telemetry::record_interface_event_json(e.name, e.properties);
}

}  // namespace lorvix::ocr::telemetry
