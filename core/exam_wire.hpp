// The exam plan as the interface, the MCP tools, the command-line tool and
// exam records exchange it (camelCase JSON), with its strict readers. It lives
// in core so that both the core plan conversion and the app layer can use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::exam {

// A plan that breaks one of its rules: the code E-CMD-PARSE, which of them and
// the words after the code. Exam and handout plans share it.
struct PlanError : WordedError<PlanError> {
  enum class Kind : std::uint8_t {
    invalid_id,       // an exam or document id outside [a-z0-9-]{1,64}
    invalid_layout,   // a paper or title preset no template has
    invalid_variant,  // a variant name that is none of the four
    invalid_kind,     // a handout command given another kind of document
    broken_rules,     // the rule failures of the whole plan, all together
  };
  Kind kind = Kind::broken_rules;
  std::string detail;

  static constexpr std::string_view kCode = "E-CMD-PARSE";
  // "[E_CMD_PARSE] " + detail.
  std::string text() const;
};

// Values in this order: student, teacher, answersOnly, mixed.
enum class ExamVariant { student, teacher, answersOnly, mixed };

// Drops white space, "-" and "_", lower-cases, and accepts the four names.
Result<ExamVariant, PlanError> parse_variant(std::string_view text);

struct ExamItemWire {
  std::string qid;
  std::int32_t score = 0;
  std::int32_t spacing_after_mm = 0;
};

struct ExamGroupWire {
  std::string title;
  std::optional<std::string> instruction;
  std::vector<ExamItemWire> items;
};

struct ExamLayoutWire {
  std::string paper;
  std::string title_preset;
  bool sealline = false;
};

// Only presence and JSON types are checked here; value rules belong to the
// core plan conversion.
struct ExamPlanWire {
  std::optional<std::string> exam_id;
  std::string name;
  std::string subject;
  std::int32_t total_score = 0;
  std::optional<std::string> exam_date;
  std::optional<std::int32_t> duration_min;
  std::optional<std::string> notice;
  std::string variant;
  std::optional<std::string> template_id;
  std::vector<ExamGroupWire> groups;
  std::optional<ExamLayoutWire> layout;
  bool allow_missing = false;
};

// The `opts` argument of the whole-paper render.
struct RenderOpts {
  bool allow_missing = false;
  bool keep_intermediates = false;
  std::optional<std::string> variant_override;
};

// Record readers for json_strict (found by argument-dependent lookup).
json_strict::ReadResult<> read_value(const json_strict::Value& v, ExamItemWire& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ExamGroupWire& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ExamLayoutWire& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ExamPlanWire& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, RenderOpts& out);

// From JSON text: a key repeated in one object fails; messages carry
// " at line L column C".
json_strict::ReadResult<ExamPlanWire> plan_from_text(std::string_view text);
// From an already parsed value (a repeated key has already kept its last value).
json_strict::ReadResult<ExamPlanWire> plan_from_value(const nlohmann::json& value);
// The `groups` member handed back by a render hook.
json_strict::ReadResult<std::vector<ExamGroupWire>> groups_from_value(const nlohmann::json& value);
// Absent (nullptr) and null read as the defaults.
json_strict::ReadResult<RenderOpts> render_opts_from_value(const nlohmann::json* value);

// Every key, in the fixed order of the format; absent optionals as null.
nlohmann::ordered_json to_json(const ExamItemWire& item);
nlohmann::ordered_json to_json(const ExamGroupWire& group);
nlohmann::ordered_json to_json(const ExamLayoutWire& layout);
nlohmann::ordered_json to_json(const ExamPlanWire& plan);
void to_json(nlohmann::ordered_json& j, const ExamPlanWire& plan);

}  // namespace lorvix::exam
