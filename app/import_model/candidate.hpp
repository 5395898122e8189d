// The import candidate: one proposed question that waits in the staging
// folder for review, with its nine sub-records, and its one JSON form (the
// file candidate.json, indented, and the command replies, compact). Records
// are plain values: a copy is a deep copy.
//
// Key order, the omit and null rules and the reader's strictness are those of
// the file; a record read back and written again gives the same bytes, except
// that keys the reader does not know are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ocr_model/types.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::import {

// A rectangle on the source page, normalised to the page (0 to 1).
struct OcrRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const OcrRegion&) const = default;
};

// The leading suspected duplicate.
struct DupHint {
  std::string qid;
  double similarity = 0;

  bool operator==(const DupHint&) const = default;
};

struct DuplicateHit {
  std::string qid;
  double similarity = 0;
  std::string source;  // "local": the library's own index
  std::string raw;     // the matched question's text; empty when unreadable

  bool operator==(const DuplicateHit&) const = default;
};

struct LintItem {
  std::string rule;
  std::string severity;  // "error", "warning" or "info"
  std::uint64_t line = 0;
  std::string message;

  bool operator==(const LintItem&) const = default;
};

// Where in an OCR job the candidate came from.
struct OcrCandidateMeta {
  std::string job_id;
  std::uint32_t page_index = 0;
  std::uint32_t question_index = 0;
  std::string import_key;  // also under the META key ocr_import_key of the text
  std::vector<ocr::types::OcrProvider> tried_providers;  // in the order tried

  bool operator==(const OcrCandidateMeta&) const = default;
};

// The last failure of an operation on the staged candidate.
struct InboxError {
  std::string code;
  std::string message;
  bool retryable = false;
  std::uint32_t attempts = 0;

  bool operator==(const InboxError&) const = default;
};

// A quality flag for the reviewer.
struct Flag {
  std::string code;
  std::string reason;
  std::string severity;  // "warn" or "info" for the system's own flags

  bool operator==(const Flag&) const = default;
};

struct AnswerVerification {
  std::string status;  // "verified", "mismatch", "unavailable" or "skipped"
  std::optional<std::string> verifier_answer;
  std::string reason;

  bool operator==(const AnswerVerification&) const = default;
};

// The window of the source text whose question count differs from its numbering.
struct CountMismatchWarning {
  std::uint64_t expected_count = 0;
  std::uint64_t actual_count = 0;
  std::uint64_t start_line = 0;  // from 1
  std::uint64_t end_line = 0;
  std::optional<std::string> retry_error;

  bool operator==(const CountMismatchWarning&) const = default;
};

// Fields in the order the writer emits them; each JSON key is the field name.
struct CandidateQuestion {
  std::string item_id;  // the candidate-id rule of the staging folder
  std::string tex;      // the whole question source
  std::optional<std::string> type;
  std::optional<std::string> subject;
  std::optional<std::string> answer;
  double confidence = 0;
  std::string source_type;  // "text-ai", "text-direct", "excel", "ocr"
  std::string source_ref;
  std::optional<OcrRegion> ocr_region;
  std::optional<DupHint> dup_hint;
  std::vector<DuplicateHit> duplicates;
  std::string status;      // "pending", "failed"; read and kept as any text
  std::string created_at;  // YYYY-MM-DDTHH:MM:SSZ
  std::optional<std::string> note;  // one note per line
  std::vector<LintItem> lint;
  std::optional<OcrCandidateMeta> ocr;
  std::optional<InboxError> error;
  std::optional<std::string> updated_at;
  std::vector<Flag> flags;
  std::optional<AnswerVerification> answer_verification;
  std::optional<CountMismatchWarning> count_mismatch_warning;
  // The import run that staged it, and a digest (SHA-256, hex) of its source,
  // its place there and its body: two stagings of one question of one source
  // have the same. Absent on records staged before either was kept.
  std::optional<std::string> import_run;
  std::optional<std::string> copy_digest;

  bool operator==(const CandidateQuestion&) const = default;
};

// Why the interface stages a text: carried into the progress events only.
enum class ImportIntent : std::uint8_t { ImportReview, ManualSave };

// "import_review" or "manual_save".
std::string_view intent_text(ImportIntent intent);
void to_json(nlohmann::ordered_json& j, ImportIntent intent);
void to_json(nlohmann::json& j, ImportIntent intent);
// Exactly one of the two words; any other text (other letter case too) fails.
json_strict::ReadResult<> read_value(const json_strict::Value& v, ImportIntent& out);
// The same for the command arguments (an enumeration would otherwise be read
// as a number); throws std::invalid_argument with read_value's text.
void from_json(const nlohmann::json& j, ImportIntent& out);

// ---- JSON ----
// The JSON values, keys in writer order (command replies carry these).
void to_json(nlohmann::ordered_json& j, const OcrRegion& r);
void to_json(nlohmann::ordered_json& j, const DupHint& h);
void to_json(nlohmann::ordered_json& j, const DuplicateHit& h);
void to_json(nlohmann::ordered_json& j, const LintItem& l);
void to_json(nlohmann::ordered_json& j, const OcrCandidateMeta& m);
void to_json(nlohmann::ordered_json& j, const InboxError& e);
void to_json(nlohmann::ordered_json& j, const Flag& f);
void to_json(nlohmann::ordered_json& j, const AnswerVerification& a);
void to_json(nlohmann::ordered_json& j, const CountMismatchWarning& w);
void to_json(nlohmann::ordered_json& j, const CandidateQuestion& c);

enum class JsonLayout : std::uint8_t {
  Compact,   // no white space between tokens
  Indented,  // one key or element per line, two spaces per level, "key": value
};
// The record as JSON text. Floats are written in their shortest form that
// reads back to the same number, always with a fraction or an exponent; a
// non-finite float is written as null (which the reader refuses: see
// first_non_finite). Bytes that are not UTF-8 are written as U+FFFD.
std::string write_candidate(const CandidateQuestion& c, JsonLayout layout);

// The path of the first float that is not finite ("confidence",
// "duplicates[2].similarity", "ocr_region.width", …), or none.
std::optional<std::string> first_non_finite(const CandidateQuestion& c);

// Strict: one object and nothing after it but white space; unknown keys are
// skipped, a known key given twice fails, required keys are checked in field
// order; messages end with " at line L column C".
json_strict::ReadResult<CandidateQuestion> read_candidate(std::string_view bytes);

json_strict::ReadResult<> read_value(const json_strict::Value& v, OcrRegion& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, DupHint& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, DuplicateHit& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, LintItem& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, OcrCandidateMeta& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, InboxError& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, Flag& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, AnswerVerification& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, CountMismatchWarning& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, CandidateQuestion& out);

}  // namespace lorvix::import
