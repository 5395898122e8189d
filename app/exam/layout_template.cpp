/*
 * Turns layout templates from JSON into checked settings and back, and builds the file paths for
 * template ids. Reading fills a TemplateConfigWire and leaves paper and zihao as free text;
 * to_config then checks them and yields the config. TemplateInfo::of combines the wire and the
 * config into a listing entry. The path builders join an id as it is given, so it has to pass
 * validate_template_id first.
 */
#include "app/exam/layout_template.hpp"

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/debug_text.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::exam {

namespace {

using exam_template::Paper;

// Position is meaning in these three tables: read_named casts the index to the enum and name_of
// indexes by the enum. A table and its enum have to be reordered or extended together.
constexpr std::string_view kScenarioNames[] = {"gaokao-standard", "school-standard", "daily-practice", "workbook",
                                               "mistake-collection"};
constexpr std::string_view kVariantNames[] = {"student", "teacher", "answersOnly", "mixed"};
constexpr std::string_view kTitlePresetNames[] = {"standard", "compact", "minimal"};

// Looks the string up in the table and casts its index to the enum: "teacher" at index 1 becomes
// the enumerator with value 1. The match is exact, so "Teacher" fails.
template <class E, std::size_t N>
json_strict::ReadResult<> read_named(const json_strict::Value& v, E& out, const std::string_view (&names)[N]) {
  if (!v.get().is_string()) {
    // A value that knows its position in the text is reported at its start; one without a position
    // gets an error about its type.
    if (v.has_position()) return fail(v.error_at_start("expected value"));
    return fail(v.invalid_type("string or map"));
  }
  const auto& s = v.get().get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) {
      out = static_cast<E>(i);
      return {};
    }
  }
  // The error is built from the same table, so it lists exactly the names that are accepted.
  return fail(v.error(json_strict::detail::unknown_variant(s, {std::begin(names), std::end(names)})));
}

// Null stands for the default, as a missing key does.
json_strict::ReadResult<> read_text_or_default(const json_strict::Value& v, std::string& out) {
  // out is left untouched, so the value the field was initialised with stays in force.
  if (v.get().is_null()) return {};
  return json_strict::read_value(v, out);
}
json_strict::ReadResult<> read_flag_or_default(const json_strict::Value& v, bool& out) {
  if (v.get().is_null()) return {};
  return json_strict::read_value(v, out);
}

// Keeps the key and writes null for an absent value; put_if_set below leaves the key out instead.
template <class E>
nlohmann::ordered_json name_or_null(const std::optional<E>& v) {
  return v ? nlohmann::ordered_json(name_of(*v)) : nlohmann::ordered_json(nullptr);
}

template <class E>
void put_if_set(nlohmann::ordered_json& j, std::string_view key, const std::optional<E>& v) {
  if (v) j[std::string(key)] = name_of(*v);
}

// Works on single bytes, so every byte of a non-ASCII character is refused, as are capitals, dots
// and slashes.
bool is_id_byte(char c) { return ascii::is_lower(c) || ascii::is_digit(c) || c == '_' || c == '-'; }

}  // namespace

// The index is not range-checked, so v must be one of the declared enumerators.
std::string_view name_of(TemplateScenario v) { return kScenarioNames[static_cast<std::size_t>(v)]; }
std::string_view name_of(TemplateDefaultVariant v) { return kVariantNames[static_cast<std::size_t>(v)]; }
std::string_view name_of(TemplateTitlePreset v) { return kTitlePresetNames[static_cast<std::size_t>(v)]; }

json_strict::ReadResult<> read_value(const json_strict::Value& v, TemplateScenario& out) { return read_named(v, out, kScenarioNames); }
json_strict::ReadResult<> read_value(const json_strict::Value& v, TemplateDefaultVariant& out) {
  return read_named(v, out, kVariantNames);
}
json_strict::ReadResult<> read_value(const json_strict::Value& v, TemplateTitlePreset& out) {
  return read_named(v, out, kTitlePresetNames);
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, TemplateConfigWire& out) {
  json_strict::ObjectReader r(v, "struct TemplateConfigWire");
  r.accept_array();
  r.optional("name", out.name);
  // paper, zihao and sealline are plain fields with no empty state, so they take the readers that
  // let null keep the default.
  r.optional("paper", out.paper, read_text_or_default);
  r.optional("zihao", out.zihao, read_text_or_default);
  r.optional("sealline", out.sealline, read_flag_or_default);
  r.optional("rawPreamble", out.raw_preamble);
  r.optional("scenario", out.scenario);
  r.optional("defaultVariant", out.default_variant);
  r.optional("titlePreset", out.title_preset);
  return r.finish();
}

Result<TemplateConfigWire> template_from_text(std::string_view text) {
  return as_text(json_strict::read<TemplateConfigWire>(text));
}

Result<TemplateConfigWire> template_from_value(const nlohmann::json& value) {
  return as_text(json_strict::from_value<TemplateConfigWire>(value));
}

// Checks run in a fixed order (scenario, paper, zihao), and the first failure is the one reported.
Result<exam_template::TemplateConfig, CodedError> TemplateConfigWire::to_config() const {
  // The rule runs one way: a scenario needs both other settings, while a defaultVariant without a
  // scenario passes.
  if (scenario && (!default_variant || !title_preset))
    return fail(CodedError::bracket("E-CMD-PARSE", "场景模板必须同时提供 defaultVariant 与 titlePreset"));
  // Trimmed and lowered before comparing, so " A4Paper " becomes "a4paper" and gives A4. The error
  // quotes this normalised text, whereas the one for zihao quotes the input as written.
  const std::string paper_text = ascii::to_lower(utf8::trim(paper));
  Paper size;
  if (paper_text == "a4" || paper_text == "a4paper") size = Paper::A4;
  else if (paper_text == "a3" || paper_text == "a3paper") size = Paper::A3;
  else
    return fail(CodedError::bracket("E-CMD-PARSE",
                                    fmt::format("模板 paper 非法: {}（允许 a4/a3）", debug_text::quoted(paper_text))));
  // A view into the member zihao; the returned config gets its own string.
  const std::string_view grade = utf8::trim(zihao);
  // The length is taken after trimming: " -4 " counts as two characters and passes, while
  // "123456789" has nine and fails.
  bool grade_ok = !grade.empty() && grade.size() <= 8;
  for (char c : grade) grade_ok = grade_ok && (ascii::is_digit(c) || c == '-');
  if (!grade_ok)
    return fail(CodedError::bracket(
        "E-CMD-PARSE", fmt::format("模板 zihao 非法: {}（允许 [0-9-] 长度 1..=8）", debug_text::quoted(zihao))));
  // Only these four settings carry over. Name, scenario, variant and title preset stay on the wire
  // object, where TemplateInfo::of reads them.
  return exam_template::TemplateConfig{
      .zihao = std::string(grade), .raw_preamble = raw_preamble, .paper = size, .sealline = sealline};
}

// Writes every key in a fixed order, with null for what is absent, so a saved template shows all
// its settings.
nlohmann::ordered_json to_json(const TemplateConfigWire& wire) {
  nlohmann::ordered_json j;
  j["name"] = wire.name ? nlohmann::ordered_json(*wire.name) : nlohmann::ordered_json(nullptr);
  j["paper"] = wire.paper;
  j["zihao"] = wire.zihao;
  j["sealline"] = wire.sealline;
  j["rawPreamble"] = wire.raw_preamble ? nlohmann::ordered_json(*wire.raw_preamble) : nlohmann::ordered_json(nullptr);
  j["scenario"] = name_or_null(wire.scenario);
  j["defaultVariant"] = name_or_null(wire.default_variant);
  j["titlePreset"] = name_or_null(wire.title_preset);
  return j;
}

// dump() throws when a string such as the name is not valid UTF-8; the catch turns that into an
// ordinary failed Result.
Result<std::string> write_template(const TemplateConfigWire& wire) {
  try {
    return to_json(wire).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

// Gives the short form only, so a template that says "a4paper" is listed as "a4".
std::string_view paper_name(Paper paper) { return paper == Paper::A3 ? "a3" : "a4"; }

Result<void, CodedError> validate_template_id(std::string_view id) {
  // The empty test comes first because front() on an empty view is undefined. Device names need
  // their own test: "con" has only allowed characters, yet Windows still treats "con.json" as the
  // device.
  bool ok = !id.empty() && id.size() <= 64 && id.front() != '-' && !ascii::is_reserved_device_name(id);
  // With dots and slashes excluded, an id remains a single path component once ".json" is
  // appended; "../x" fails at its first byte.
  for (char c : id) ok = ok && is_id_byte(c);
  if (ok) return {};
  return fail(CodedError::bracket(
      "E-CMD-PARSE", fmt::format("排版模板 id {} 非法：允许 [a-z0-9_-]，长度 1..=64，不能以 - 开头，不能是 Windows "
                                 "保留名（con/prn/aux/nul/com1-9/lpt1-9）",
                                 debug_text::quoted(id))));
}

fs::path user_layouts_dir(const fs::path& library_root) {
  return library_root / ".templates" / "exam-zh" / "_layouts";
}

fs::path user_layout_file(const fs::path& library_root, std::string_view id) {
  return user_layouts_dir(library_root) / (std::string(id) + ".json");
}

fs::path resources_layout_file(const fs::path& resources_dir, std::string_view id) {
  return resources_dir / "_layouts" / (std::string(id) + ".json");
}

TemplateInfo TemplateInfo::of(std::string id, std::string source, const TemplateConfigWire& wire,
                              const exam_template::TemplateConfig& config, bool bad_override) {
  TemplateInfo info;
  // The name falls back to a copy of id, so this has to run before id is moved from on the next
  // line.
  info.name = wire.name.value_or(id);
  info.id = std::move(id);
  info.source = std::move(source);
  // Paper and sealline come from the checked config, since the wire holds paper only as unchecked
  // text.
  info.paper = config.paper;
  info.sealline = config.sealline;
  info.bad_override = bad_override;
  info.scenario = wire.scenario;
  info.default_variant = wire.default_variant;
  info.title_preset = wire.title_preset;
  // A preamble made only of white space counts as none.
  info.has_raw_preamble = wire.raw_preamble && !utf8::trim(*wire.raw_preamble).empty();
  return info;
}

nlohmann::ordered_json to_json(const TemplateInfo& info) {
  nlohmann::ordered_json j;
  j["id"] = info.id;
  j["name"] = info.name;
  j["source"] = info.source;
  j["paper"] = paper_name(info.paper);
  j["sealline"] = info.sealline;
  j["badOverride"] = info.bad_override;
  // Absent settings are left out here, unlike in the wire's JSON, so a reader has to expect
  // missing keys.
  put_if_set(j, "scenario", info.scenario);
  put_if_set(j, "defaultVariant", info.default_variant);
  put_if_set(j, "titlePreset", info.title_preset);
  j["hasRawPreamble"] = info.has_raw_preamble;
  return j;
}

void to_json(nlohmann::ordered_json& j, const TemplateInfo& info) { j = to_json(info); }

// Mixes both conventions: name and rawPreamble are null when absent, while the three scenario
// settings disappear. It carries the full preamble text, where TemplateInfo has only a flag.
nlohmann::ordered_json to_json(const TemplateDetail& detail) {
  nlohmann::ordered_json j;
  j["id"] = detail.id;
  j["source"] = detail.source;
  j["name"] = detail.name ? nlohmann::ordered_json(*detail.name) : nlohmann::ordered_json(nullptr);
  j["paper"] = paper_name(detail.paper);
  j["zihao"] = detail.zihao;
  j["sealline"] = detail.sealline;
  j["rawPreamble"] = detail.raw_preamble ? nlohmann::ordered_json(*detail.raw_preamble) : nlohmann::ordered_json(nullptr);
  put_if_set(j, "scenario", detail.scenario);
  put_if_set(j, "defaultVariant", detail.default_variant);
  put_if_set(j, "titlePreset", detail.title_preset);
  return j;
}

void to_json(nlohmann::ordered_json& j, const TemplateDetail& detail) { j = to_json(detail); }

}  // namespace lorvix::exam
