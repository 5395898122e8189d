// Readers and writer of the exam plan wire form. Keys are matched exactly and
// unknown keys are skipped; the order of bindings is the order of the format,
// so the first missing key reported is the first one in that order.
#include "core/exam_wire.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include "core/base/utf8.hpp"

namespace lorvix::exam {

// Moves exam plans between JSON and the wire structs. Text or a parsed value enters through
// json_strict, which calls the read_value overloads, a plan pulling in its groups and these their
// items; the to_json overloads walk the same tree to write it. Readers leave the variant as text,
// and parse_variant is the separate step that turns it into the enum. Bindings return nothing that
// is looked at here: finish() hands back the outcome for the whole record.
std::string PlanError::text() const { return fmt::format("[E_CMD_PARSE] {}", detail); }

Result<ExamVariant, PlanError> parse_variant(std::string_view text) {
  std::string normalised;
  // Steps by whole UTF-8 scalars. pos moves on before the continue, which would otherwise meet the
  // same character again without end.
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    pos += d.length;
    if (utf8::is_white_space(d.scalar) || d.scalar == U'-' || d.scalar == U'_') continue;
    utf8::append(normalised, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.scalar))));
  }
  // The names are compared in lower case and without separators, so "Answers-Only" arrives as
  // answersonly. Empty text matches none of them and fails.
  if (normalised == "student") return ExamVariant::student;
  if (normalised == "teacher") return ExamVariant::teacher;
  if (normalised == "answersonly") return ExamVariant::answersOnly;
  if (normalised == "mixed") return ExamVariant::mixed;
  // The empty braces fill the WordedError base. The message quotes the normalised text: "Ä-Paper"
  // is shown as äpaper.
  return fail(PlanError{{}, PlanError::Kind::invalid_variant,
                        fmt::format("variant 值无效: {},允许: student/teacher/answersOnly/mixed", normalised)});
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ExamItemWire& out) {
  json_strict::ObjectReader r(v, "struct ExamItemWire");
  r.required("qid", out.qid);
  r.required("score", out.score);
  // A missing key leaves the 0 from the struct, but null is refused because the target is a plain
  // integer.
  r.optional("spacingAfterMm", out.spacing_after_mm);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ExamGroupWire& out) {
  json_strict::ObjectReader r(v, "struct ExamGroupWire");
  r.required("title", out.title);
  r.optional("instruction", out.instruction);
  r.required("items", out.items);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ExamLayoutWire& out) {
  json_strict::ObjectReader r(v, "struct ExamLayoutWire");
  r.required("paper", out.paper);
  r.required("titlePreset", out.title_preset);
  // Once a layout is given, its three keys are needed; the struct's false does not stand in for a
  // missing sealline.
  r.required("sealline", out.sealline);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ExamPlanWire& out) {
  json_strict::ObjectReader r(v, "struct ExamPlanWire");
  r.optional("examId", out.exam_id);
  r.required("name", out.name);
  r.required("subject", out.subject);
  r.required("totalScore", out.total_score);
  r.optional("examDate", out.exam_date);
  r.optional("durationMin", out.duration_min);
  r.optional("notice", out.notice);
  r.required("variant", out.variant);
  // template is a C++ keyword, hence the different field name.
  r.optional("template", out.template_id);
  r.required("groups", out.groups);
  r.optional("layout", out.layout);
  r.optional("allowMissing", out.allow_missing);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, RenderOpts& out) {
  json_strict::ObjectReader r(v, "struct RenderOpts");
  r.optional("allowMissing", out.allow_missing);
  r.optional("keepIntermediates", out.keep_intermediates);
  r.optional("variantOverride", out.variant_override);
  return r.finish();
}

json_strict::ReadResult<ExamPlanWire> plan_from_text(std::string_view text) { return json_strict::read<ExamPlanWire>(text); }

json_strict::ReadResult<ExamPlanWire> plan_from_value(const nlohmann::json& value) {
  return json_strict::from_value<ExamPlanWire>(value);
}

json_strict::ReadResult<std::vector<ExamGroupWire>> groups_from_value(const nlohmann::json& value) {
  return json_strict::from_value<std::vector<ExamGroupWire>>(value);
}

json_strict::ReadResult<RenderOpts> render_opts_from_value(const nlohmann::json* value) {
  // The pointer test comes first because is_null() reads through it.
  if (value == nullptr || value->is_null()) return RenderOpts{};
  return json_strict::from_value<RenderOpts>(*value);
}

namespace {

// Both arms build the same JSON type, as the conditional operator needs, and an empty optional
// still keeps its key in the output.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const ExamItemWire& item) {
  // ordered_json keeps keys in insertion order, so the order of these assignments is the order of
  // the output.
  nlohmann::ordered_json j;
  j["qid"] = item.qid;
  j["score"] = item.score;
  j["spacingAfterMm"] = item.spacing_after_mm;
  return j;
}

nlohmann::ordered_json to_json(const ExamGroupWire& group) {
  nlohmann::ordered_json j;
  j["title"] = group.title;
  j["instruction"] = or_null(group.instruction);
  // Starting from an array makes an empty group write [] and not null.
  auto items = nlohmann::ordered_json::array();
  for (const auto& item : group.items) items.push_back(to_json(item));
  j["items"] = std::move(items);
  return j;
}

nlohmann::ordered_json to_json(const ExamLayoutWire& layout) {
  nlohmann::ordered_json j;
  j["paper"] = layout.paper;
  j["titlePreset"] = layout.title_preset;
  j["sealline"] = layout.sealline;
  return j;
}

nlohmann::ordered_json to_json(const ExamPlanWire& plan) {
  nlohmann::ordered_json j;
  j["examId"] = or_null(plan.exam_id);
  j["name"] = plan.name;
  j["subject"] = plan.subject;
  j["totalScore"] = plan.total_score;
  j["examDate"] = or_null(plan.exam_date);
  j["durationMin"] = or_null(plan.duration_min);
  j["notice"] = or_null(plan.notice);
  j["variant"] = plan.variant;
  j["template"] = or_null(plan.template_id);
  auto groups = nlohmann::ordered_json::array();
  for (const auto& group : plan.groups) groups.push_back(to_json(group));
  j["groups"] = std::move(groups);
  // or_null cannot serve here, as there is no two-argument to_json with which the library could
  // convert a layout.
  j["layout"] = plan.layout ? to_json(*plan.layout) : nlohmann::ordered_json(nullptr);
  j["allowMissing"] = plan.allow_missing;
  return j;
}

// nlohmann::json looks up this two-argument form when it converts a plan by itself. The call
// inside picks the one-argument overload, so it does not recurse.
void to_json(nlohmann::ordered_json& j, const ExamPlanWire& plan) { j = to_json(plan); }

}  // namespace lorvix::exam
