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

namespace lorvix::exam {

// Values in this order: student, teacher, answersOnly, mixed.
enum class ExamVariant { student, teacher, answersOnly, mixed };

// Drops white space, "-" and "_", lower-cases, and accepts the four names.
Result<ExamVariant> parse_variant(std::string_view text);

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
Result<void> read_value(const json_strict::Value& v, ExamItemWire& out);
Result<void> read_value(const json_strict::Value& v, ExamGroupWire& out);
Result<void> read_value(const json_strict::Value& v, ExamLayoutWire& out);
Result<void> read_value(const json_strict::Value& v, ExamPlanWire& out);
Result<void> read_value(const json_strict::Value& v, RenderOpts& out);

// From JSON text: a key repeated in one object fails; messages carry
// " at line L column C".
Result<ExamPlanWire> plan_from_text(std::string_view text);
// From an already parsed value (a repeated key has already kept its last value).
Result<ExamPlanWire> plan_from_value(const nlohmann::json& value);
// The `groups` member handed back by a render hook.
Result<std::vector<ExamGroupWire>> groups_from_value(const nlohmann::json& value);
// Absent (nullptr) and null read as the defaults.
Result<RenderOpts> render_opts_from_value(const nlohmann::json* value);

// Every key, in the fixed order of the format; absent optionals as null.
nlohmann::ordered_json to_json(const ExamItemWire& item);
nlohmann::ordered_json to_json(const ExamGroupWire& group);
nlohmann::ordered_json to_json(const ExamLayoutWire& layout);
nlohmann::ordered_json to_json(const ExamPlanWire& plan);
void to_json(nlohmann::ordered_json& j, const ExamPlanWire& plan);

}  // namespace lorvix::exam
