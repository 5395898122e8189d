// The import AI service that every import path uses: one chat call that
// checks consent, picks the key, retries a transient failure once and logs
// to the library's usage log; the JSON taken out of a reply; and the split of
// one window of text into questions, which asks again once for missing
// questions and once for items without a stem, and halves a window whose
// reply was cut off at the token limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "app/import/text/split_result.hpp"
#include "app/ocr/error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::ai_split {

namespace fs = std::filesystem;

// ---- The call ----

enum class ReplyFormat : std::uint8_t { Plain, JsonObject };

struct InvokeOptions {
  std::uint32_t max_tokens = 2048;
  ai::types::Purpose purpose = ai::types::Purpose::Extract;
  ReplyFormat response_format = ReplyFormat::Plain;
};

// Consent first (nothing is sent or logged without it), then the request at
// temperature 0.1 with the given key (an empty one stays empty) or the next
// of the provider's pool, one retry after a 429, 5xx or network failure, and
// one usage-log row for the final send. The reply carries its cost from the
// price table. Failures are AI_SPLIT errors whose text holds the AI code.
Result<ai::types::CallResponse, error::OcrError> invoke_for_purpose(const fs::path& library_root,
                                                                    std::optional<std::string_view> system_prompt,
                                                                    std::string_view prompt,
                                                                    const ai::types::Provider& provider,
                                                                    std::string_view model,
                                                                    const std::optional<std::string>& api_key,
                                                                    InvokeOptions options);

// The JSON part of a reply: the trimmed reply when it starts with [ or {,
// else the first code fence tagged json, else the span from the first { to
// the last }, else from the first [ to the last ], else the trimmed reply.
std::string extract_json(std::string_view reply);

// One row of the usage log: the request's prompt alone as input, the reply's
// token counts (else `usage`, else 0), its cost and whether a price is
// known. Fails when the log cannot be opened or written.
Result<void, CodedError> write_ocr_log(const fs::path& library_root, const ai::types::CallRequest& request,
                                       const ai::types::CallResponse* response,
                                       std::optional<ai::types::TokenUsage> usage, std::string_view status,
                                       std::string_view error_code, std::string_view output);

// ---- The split ----

// One element of the model's reply; every key optional, null as absent.
struct ParsedSplit {
  std::optional<std::string> type;
  std::optional<std::string> question;
  std::optional<std::vector<SplitChoice>> choices;
  std::optional<std::string> answer;
  std::optional<std::string> solution;
  std::optional<std::string> analysis;
  std::optional<std::vector<std::string>> images;
  std::optional<double> confidence;
};

// "struct ParsedSplit": a key given twice or of another JSON type fails.
json_strict::ReadResult<> read_value(const json_strict::Value& v, ParsedSplit& out);
// "struct SplitChoice": label, content and isCorrect all required.
json_strict::ReadResult<> read_value(const json_strict::Value& v, SplitChoice& out);

// One quality flag of the semantic check's reply.
struct SemanticFlag {
  std::string code;
  std::string reason;
  std::string severity;

  bool operator==(const SemanticFlag&) const = default;
};
// "struct SemanticFlag": all three required.
json_strict::ReadResult<> read_value(const json_strict::Value& v, SemanticFlag& out);

// Confidence 0.3 when absent, kept within 0.01–1.0; low below 0.7.
SplitResult split_result_from(ParsedSplit parsed);

// An array of items (blank stems kept), else one object with a stem, else
// the whole reply trimmed as one stem at confidence 0.3; nothing for a
// blank reply. Never fails.
std::vector<SplitResult> parse_ai_multi_response(std::string_view reply);

struct CountShortfall {
  std::size_t expected = 0;
  std::size_t actual = 0;

  bool operator==(const CountShortfall&) const = default;
};

// The split of one window.
struct SplitOutcome {
  std::optional<CountShortfall> count_shortfall;  // the final count below a non-zero expected count
  std::vector<SplitResult> results;                // in reply order
  std::string raw_replies_json;                    // every successful reply's text, as a JSON array
  std::optional<std::string> warning;              // the Chinese text of a failed count re-ask
};

struct SplitPrompts {
  std::string system;
  std::string user;  // the window between the two marker lines
};
SplitPrompts multi_fallback_prompt(std::string_view window);

// What the piece split needs besides the piece. The counter belongs to the
// caller and may be shared by splits on several threads; each half adds one.
struct SplitContext {
  fs::path library_root;
  ai::types::Provider provider;
  std::string model;
  std::optional<std::string> api_key;
  std::size_t expected_count = 0;  // of the whole window; 0: no estimate
  std::atomic<std::uint32_t>& truncation_calls;
};

// Splits one piece of text; `is_half` marks a half of a larger window.
using SplitStep = std::function<Result<SplitOutcome, error::OcrError>(std::string_view piece, bool is_half)>;

// The reply-token bound of a piece: 4096 for a half; else
// max(2048, min(expected × 1024, 4096)), and 4096 for the one custom model
// with an estimate and a window over 199 characters.
std::uint32_t piece_token_bound(const SplitContext& ctx, std::string_view piece, bool is_half);

// The piece split: one call, the count re-ask and the quality re-ask.
Result<SplitOutcome, error::OcrError> split_piece(const SplitContext& ctx, std::string_view piece, bool is_half);
// The piece split with the context fixed: the step of a windowed split.
SplitStep piece_split_step(const SplitContext& ctx);

// The cut of a truncated window: the inner question-line start nearest the
// middle (earliest of equals), else the inner line start nearest it.
std::optional<std::size_t> split_at_question_boundary(std::string_view text);

// The step on the window; when its reply was truncated and depth remains,
// the two halves one after the other (left first) with depth − 1, merged.
Result<SplitOutcome, error::OcrError> split_with_truncation_fallback(std::string_view text, std::uint32_t depth,
                                                                     bool is_half, const SplitStep& step);

// A whole window, depth 3, with the caller's counter.
Result<SplitOutcome, error::OcrError> split_multi_with_ai_expected_count_counted(
    const fs::path& library_root, std::string_view text, std::size_t expected_count,
    const ai::types::Provider& provider, std::string_view model, const std::optional<std::string>& api_key,
    std::atomic<std::uint32_t>& truncation_calls);
// The same with a counter of its own.
Result<SplitOutcome, error::OcrError> split_multi_with_ai_expected_count(const fs::path& library_root,
                                                                         std::string_view text,
                                                                         std::size_t expected_count,
                                                                         const ai::types::Provider& provider,
                                                                         std::string_view model,
                                                                         const std::optional<std::string>& api_key);

}  // namespace lorvix::ocr::ai_split
