// Question-count analytics of the AI split: after each piece split, how the
// number of questions the model returned compared with the number expected
// and how the count re-ask ended. Only coarse buckets of counts leave, never
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorvix::ocr::telemetry {

// How the count re-ask of a piece split ended; the values are the codes.
enum class RetryOutcome : std::uint8_t {
  NotNeeded = 0,  // no expected count, or the first reply had enough
  Matched = 1,    // the re-ask reached the expected count
  Mismatch = 2,   // the re-ask had at least as many as the first, still too few
  Failed = 3,     // the re-ask failed, or returned fewer than the first
};

std::string_view retry_outcome_text(RetryOutcome o);  // "not_needed", "matched", "mismatch", "failed"

// "<50", "50-200", "200-500", "500-1k", "1k-3k", "3k-10k", "10k-30k", "30k-100k", "100k+".
std::string_view count_bucket(std::size_t count);

struct QuestionCountEvent {
  std::string name;
  nlohmann::json properties;  // an object
};

// expectedCountBucket, actualCountBucket, missingCountBucket, hasMissing.
nlohmann::json question_count_properties(std::size_t expected, std::size_t count);

// The one to three events of one report, in the order they are sent.
std::vector<QuestionCountEvent> question_count_events(std::size_t expected, std::size_t first, std::size_t final_count,
                                                      RetryOutcome outcome);

// Hands the report's events to the analytics entry point. Any thread.
void emit_question_count_events(std::size_t expected, std::size_t first, std::size_t final_count,
                                RetryOutcome outcome);

}  // namespace lorvix::ocr::telemetry
