/*
 * Turns a candidate record into JSON text and back. Writing goes in two steps: the to_json
 * overloads build an ordered_json tree, nesting into each other for the sub-records, and
 * write_value then walks that tree and appends text in the chosen layout. Reading takes the other
 * way: json_strict parses the bytes and the read_value overloads fill the structs, handing the
 * first failure up as a result. Each record therefore has its keys listed twice, once per
 * direction, and both lists must change together. first_non_finite is the check to make before
 * writing, since a non-finite float turns into null.
 */
#include "app/import_model/candidate.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace lorvix::import {

namespace {

using ordered_json = nlohmann::ordered_json;

// Gives an unset optional an explicit null, so its key stays in the output. Fields whose key must
// vanish when unset are guarded by an if in the to_json functions instead.
template <class T>
ordered_json optional_value(const std::optional<T>& v) {
  // Both arms are wrapped because the conditional operator needs one common type. For a sub-record
  // the first arm goes through that record's own to_json.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// ---- The text writer ----

void write_string(std::string& out, std::string_view s) {
  // Declared outside the if because s may be pointed at it and is read until the end of the
  // function.
  std::string repaired;
  if (!utf8::is_valid(s)) {
    repaired = utf8::to_valid_lossy(s);
    s = repaired;
  }
  out += '"';
  // Plain bytes are copied in runs, not one by one. For a"b the quote at index 1 flushes "a" and
  // sets plain to 2, the escape is added, and the append after the loop copies "b".
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, bytes of 0x80 and above could be negative where char is signed,
    // and would be taken for control characters. As it is, multi-byte UTF-8 passes through
    // unescaped.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Appends j to out, calling itself for nested values. depth is the level of the line that holds
// the value's closing bracket; its members go one level deeper. A provider object inside
// ocr.tried_providers has depth 3, so its braces stand after 6 spaces and its keys after 8.
void write_value(std::string& out, const ordered_json& j, JsonLayout layout, int depth) {
  const bool indented = layout == JsonLayout::Indented;
  switch (j.type()) {
    case ordered_json::value_t::object: {
      // Empty containers stay on one line in both layouts; without this return the indented form
      // would put a line break between the brackets.
      if (j.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : j.items()) {
        // The comma is written before every member but the first, so none trails the last one.
        if (!first) out += ',';
        first = false;
        if (indented) newline(out, depth + 1);
        write_string(out, key);
        out += indented ? ": " : ":";
        write_value(out, value, layout, depth + 1);
      }
      if (indented) newline(out, depth);
      out += '}';
      return;
    }
    case ordered_json::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& value : j) {
        if (!first) out += ',';
        first = false;
        if (indented) newline(out, depth + 1);
        write_value(out, value, layout, depth + 1);
      }
      if (indented) newline(out, depth);
      out += ']';
      return;
    }
    // Takes a reference into the tree, so a long text is not copied before it is escaped.
    case ordered_json::value_t::string: write_string(out, j.get_ref<const std::string&>()); return;
    case ordered_json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case ordered_json::value_t::number_integer: out += fmt::format("{}", j.get<std::int64_t>()); return;
    // Kept apart from the signed case because an unsigned value can exceed the int64 range:
    // 18446744073709551615 must come out as it is, not as -1.
    case ordered_json::value_t::number_unsigned: out += fmt::format("{}", j.get<std::uint64_t>()); return;
    case ordered_json::value_t::number_float: {
      const double d = j.get<double>();
      // JSON has no token for NaN or infinity.
      out += std::isfinite(d) ? json_strict::float_text(d) : "null";
      return;
    }
    default: out += "null"; return;
  }
}

// ---- The reader ----

json_strict::ReadResult<> read_providers(const json_strict::Value& v, std::vector<ocr::types::OcrProvider>& out) {
  if (!v.get().is_array()) return fail(v.invalid_type("a sequence"));
  out.clear();
  for (const json_strict::Value& item : v.items()) {
    auto provider = ocr::types::read_provider(item.get());
    if (!provider) return fail(item.error(provider.error()));
    out.push_back(std::move(*provider));
  }
  return {};
}

// Keeps only the first hit: once first is set, later calls change nothing, so the order of the
// calls decides which path is reported. The path is copied because the caller may pass a temporary
// string.
void check_finite(std::optional<std::string>& first, double d, std::string_view path) {
  if (!first && !std::isfinite(d)) first = std::string(path);
}

}  // namespace

// Any value other than ManualSave gives "import_review". The view points at a literal, so it stays
// valid after the call.
std::string_view intent_text(ImportIntent intent) {
  return intent == ImportIntent::ManualSave ? "manual_save" : "import_review";
}

// Two overloads are needed because ordered_json and json are distinct types. Without them the
// library would write the enumeration as its number.
void to_json(ordered_json& j, ImportIntent intent) { j = intent_text(intent); }
void to_json(nlohmann::json& j, ImportIntent intent) { j = intent_text(intent); }

json_strict::ReadResult<> read_value(const json_strict::Value& v, ImportIntent& out) {
  return json_strict::read_enum(v, out,
                                {std::pair{std::string_view("import_review"), ImportIntent::ImportReview},
                                 std::pair{std::string_view("manual_save"), ImportIntent::ManualSave}});
}

// from_json has no return value for an error, so the failed result becomes an exception here.
void from_json(const nlohmann::json& j, ImportIntent& out) {
  auto read = json_strict::from_value<ImportIntent>(j);
  if (!read) throw std::invalid_argument(read.error().text());
  out = *read;
}

// ordered_json keeps keys in the order they are first assigned, so in this and the following
// to_json functions the order of the statements is the key order of the file. Moving a line
// changes the bytes written.
void to_json(ordered_json& j, const OcrRegion& r) {
  j = ordered_json::object();
  j["x"] = r.x;
  j["y"] = r.y;
  j["width"] = r.width;
  j["height"] = r.height;
}

void to_json(ordered_json& j, const DupHint& h) {
  j = ordered_json::object();
  j["qid"] = h.qid;
  j["similarity"] = h.similarity;
}

void to_json(ordered_json& j, const DuplicateHit& h) {
  j = ordered_json::object();
  j["qid"] = h.qid;
  j["similarity"] = h.similarity;
  j["source"] = h.source;
  j["raw"] = h.raw;
}

void to_json(ordered_json& j, const LintItem& l) {
  j = ordered_json::object();
  j["rule"] = l.rule;
  j["severity"] = l.severity;
  j["line"] = l.line;
  j["message"] = l.message;
}

void to_json(ordered_json& j, const OcrCandidateMeta& m) {
  j = ordered_json::object();
  j["job_id"] = m.job_id;
  j["page_index"] = m.page_index;
  j["question_index"] = m.question_index;
  j["import_key"] = m.import_key;
  j["tried_providers"] = m.tried_providers;
}

void to_json(ordered_json& j, const InboxError& e) {
  j = ordered_json::object();
  j["code"] = e.code;
  j["message"] = e.message;
  j["retryable"] = e.retryable;
  j["attempts"] = e.attempts;
}

void to_json(ordered_json& j, const Flag& f) {
  j = ordered_json::object();
  j["code"] = f.code;
  j["reason"] = f.reason;
  j["severity"] = f.severity;
}

void to_json(ordered_json& j, const AnswerVerification& a) {
  j = ordered_json::object();
  j["status"] = a.status;
  // Written as null when unset, unlike retry_error in CountMismatchWarning, whose key is left out.
  j["verifier_answer"] = optional_value(a.verifier_answer);
  j["reason"] = a.reason;
}

void to_json(ordered_json& j, const CountMismatchWarning& w) {
  j = ordered_json::object();
  j["expected_count"] = w.expected_count;
  j["actual_count"] = w.actual_count;
  j["start_line"] = w.start_line;
  j["end_line"] = w.end_line;
  if (w.retry_error) j["retry_error"] = *w.retry_error;
}

// Unset fields follow one of two rules. Most optionals are written as null, but ocr_region,
// count_mismatch_warning, import_run and copy_digest are left out. The lists differ too: an empty
// duplicates is left out, while empty lint and flags are written as []. Swapping one rule for the
// other changes the bytes of existing records.
void to_json(ordered_json& j, const CandidateQuestion& c) {
  j = ordered_json::object();
  j["item_id"] = c.item_id;
  j["tex"] = c.tex;
  j["type"] = optional_value(c.type);
  j["subject"] = optional_value(c.subject);
  j["answer"] = optional_value(c.answer);
  j["confidence"] = c.confidence;
  j["source_type"] = c.source_type;
  j["source_ref"] = c.source_ref;
  if (c.ocr_region) j["ocr_region"] = *c.ocr_region;
  j["dup_hint"] = optional_value(c.dup_hint);
  if (!c.duplicates.empty()) j["duplicates"] = c.duplicates;
  j["status"] = c.status;
  j["created_at"] = c.created_at;
  j["note"] = optional_value(c.note);
  j["lint"] = c.lint;
  j["ocr"] = optional_value(c.ocr);
  j["error"] = optional_value(c.error);
  j["updated_at"] = optional_value(c.updated_at);
  j["flags"] = c.flags;
  j["answer_verification"] = optional_value(c.answer_verification);
  if (c.count_mismatch_warning) j["count_mismatch_warning"] = *c.count_mismatch_warning;
  if (c.import_run) j["import_run"] = *c.import_run;
  if (c.copy_digest) j["copy_digest"] = *c.copy_digest;
}

std::string write_candidate(const CandidateQuestion& c, JsonLayout layout) {
  std::string out;
  // An estimate only: the question source tends to dominate the size, and the string grows by
  // itself if the rest needs more than 1024 bytes or escapes lengthen the text.
  out.reserve(c.tex.size() + 1024);
  write_value(out, ordered_json(c), layout, 0);
  return out;
}

// Covers each double in the record and its sub-records. A new double field needs a line here, or
// its NaN would be written as null without notice. The order is that of the fields, so a bad
// confidence hides a bad region.
std::optional<std::string> first_non_finite(const CandidateQuestion& c) {
  std::optional<std::string> first;
  check_finite(first, c.confidence, "confidence");
  if (c.ocr_region) {
    check_finite(first, c.ocr_region->x, "ocr_region.x");
    check_finite(first, c.ocr_region->y, "ocr_region.y");
    check_finite(first, c.ocr_region->width, "ocr_region.width");
    check_finite(first, c.ocr_region->height, "ocr_region.height");
  }
  if (c.dup_hint) check_finite(first, c.dup_hint->similarity, "dup_hint.similarity");
  for (std::size_t i = 0; i < c.duplicates.size(); ++i)
    check_finite(first, c.duplicates[i].similarity, fmt::format("duplicates[{}].similarity", i));
  return first;
}

json_strict::ReadResult<CandidateQuestion> read_candidate(std::string_view bytes) {
  return json_strict::read<CandidateQuestion>(bytes);
}

// The readers below share this shape: the struct name is what a type error quotes as expected, the
// chained calls bind keys to fields, and finish gives the outcome of the whole chain. Missing keys
// are reported in the order of the calls, so that order is part of the behaviour.
json_strict::ReadResult<> read_value(const json_strict::Value& v, OcrRegion& out) {
  json_strict::ObjectReader r(v, "struct OcrRegion");
  r.required("x", out.x).required("y", out.y).required("width", out.width).required("height", out.height);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, DupHint& out) {
  json_strict::ObjectReader r(v, "struct DupHint");
  r.required("qid", out.qid).required("similarity", out.similarity);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, DuplicateHit& out) {
  json_strict::ObjectReader r(v, "struct DuplicateHit");
  r.required("qid", out.qid).required("similarity", out.similarity).required("source", out.source).required("raw", out.raw);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, LintItem& out) {
  json_strict::ObjectReader r(v, "struct LintItem");
  r.required("rule", out.rule).required("severity", out.severity).required("line", out.line).required("message", out.message);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, OcrCandidateMeta& out) {
  json_strict::ObjectReader r(v, "struct OcrCandidateMeta");
  r.required("job_id", out.job_id)
      .required("page_index", out.page_index)
      .required("question_index", out.question_index)
      .required("import_key", out.import_key)
      .optional("tried_providers", out.tried_providers, &read_providers);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, InboxError& out) {
  json_strict::ObjectReader r(v, "struct InboxError");
  r.required("code", out.code)
      .required("message", out.message)
      .required("retryable", out.retryable)
      .required("attempts", out.attempts);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, Flag& out) {
  json_strict::ObjectReader r(v, "struct Flag");
  r.required("code", out.code).required("reason", out.reason).required("severity", out.severity);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, AnswerVerification& out) {
  json_strict::ObjectReader r(v, "struct AnswerVerification");
  r.required("status", out.status).optional("verifier_answer", out.verifier_answer).required("reason", out.reason);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, CountMismatchWarning& out) {
  json_strict::ObjectReader r(v, "struct CountMismatchWarning");
  r.required("expected_count", out.expected_count)
      .required("actual_count", out.actual_count)
      .required("start_line", out.start_line)
      .required("end_line", out.end_line)
      .optional("retry_error", out.retry_error);
  return r.finish();
}

// optional means that the key may be missing, not that null is always accepted. For the
// std::optional fields null reads as unset, but duplicates and flags are plain lists and a null
// there fails. lint is required even when empty, as the writer always emits it.
json_strict::ReadResult<> read_value(const json_strict::Value& v, CandidateQuestion& out) {
  json_strict::ObjectReader r(v, "struct CandidateQuestion");
  r.required("item_id", out.item_id)
      .required("tex", out.tex)
      .optional("type", out.type)
      .optional("subject", out.subject)
      .optional("answer", out.answer)
      .required("confidence", out.confidence)
      .required("source_type", out.source_type)
      .required("source_ref", out.source_ref)
      .optional("ocr_region", out.ocr_region)
      .optional("dup_hint", out.dup_hint)
      .optional("duplicates", out.duplicates)
      .required("status", out.status)
      .required("created_at", out.created_at)
      .optional("note", out.note)
      .required("lint", out.lint)
      .optional("ocr", out.ocr)
      .optional("error", out.error)
      .optional("updated_at", out.updated_at)
      .optional("flags", out.flags)
      .optional("answer_verification", out.answer_verification)
      .optional("count_mismatch_warning", out.count_mismatch_warning)
      .optional("import_run", out.import_run)
      .optional("copy_digest", out.copy_digest);
  return r.finish();
}

}  // namespace lorvix::import
