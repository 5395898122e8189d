// Layout templates of exam papers: the template file with its reader and
// writer, the check that turns it into the layout a render uses, the rule for
// template ids, where the files live, and the rows the template commands
// answer with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"
#include "core/exam_template.hpp"

namespace lorvix::exam {

namespace fs = std::filesystem;

enum class TemplateScenario : std::uint8_t {
  GaokaoStandard,
  SchoolStandard,
  DailyPractice,
  Workbook,
  MistakeCollection,
};
enum class TemplateDefaultVariant : std::uint8_t { Student, Teacher, AnswersOnly, Mixed };
enum class TemplateTitlePreset : std::uint8_t { Standard, Compact, Minimal };

std::string_view name_of(TemplateScenario v);
std::string_view name_of(TemplateDefaultVariant v);
std::string_view name_of(TemplateTitlePreset v);

inline constexpr std::string_view default_paper_str() { return "a4"; }
inline constexpr std::string_view default_zihao_str() { return "-4"; }

// Files larger than this are never read.
inline constexpr std::uintmax_t kMaxTemplateFileBytes = 262'144;

// A template file as stored. A missing key or null takes the default; paper
// and zihao keep the text as received (they are checked by to_config).
struct TemplateConfigWire {
  std::optional<std::string> name;
  std::string paper{default_paper_str()};
  std::string zihao{default_zihao_str()};
  bool sealline = false;
  std::optional<std::string> raw_preamble;
  std::optional<TemplateScenario> scenario;
  std::optional<TemplateDefaultVariant> default_variant;
  std::optional<TemplateTitlePreset> title_preset;

  // The layout a render uses, or the first rule it breaks.
  Result<exam_template::TemplateConfig, CodedError> to_config() const;
};

// An object (unknown keys ignored, a known key twice refused) or an array of
// the values in key order.
json_strict::ReadResult<> read_value(const json_strict::Value& v, TemplateConfigWire& out);
// Strict parse of a file's text (byte-order marks already skipped).
Result<TemplateConfigWire> template_from_text(std::string_view text);
Result<TemplateConfigWire> template_from_value(const nlohmann::json& value);
// All eight keys in file order, absent values as null.
nlohmann::ordered_json to_json(const TemplateConfigWire& wire);
// The file bytes: two-space indentation, no final line feed. Fails only for
// text that is not UTF-8.
Result<std::string> write_template(const TemplateConfigWire& wire);

// "a4" or "a3".
std::string_view paper_name(exam_template::Paper paper);

// 1 to 64 bytes of a-z, 0-9, "_" and "-", not starting with "-", and no
// reserved device name.
Result<void, CodedError> validate_template_id(std::string_view id);

fs::path user_layouts_dir(const fs::path& library_root);
fs::path user_layout_file(const fs::path& library_root, std::string_view id);
fs::path resources_layout_file(const fs::path& resources_dir, std::string_view id);

// One row of the template list.
struct TemplateInfo {
  std::string id;
  std::string name;
  std::string source;  // "builtin" or "user"
  exam_template::Paper paper = exam_template::Paper::A4;
  bool sealline = false;
  bool bad_override = false;
  std::optional<TemplateScenario> scenario;
  std::optional<TemplateDefaultVariant> default_variant;
  std::optional<TemplateTitlePreset> title_preset;
  bool has_raw_preamble = false;

  // The row of a usable template file.
  static TemplateInfo of(std::string id, std::string source, const TemplateConfigWire& wire,
                         const exam_template::TemplateConfig& config, bool bad_override);
};
nlohmann::ordered_json to_json(const TemplateInfo& info);
void to_json(nlohmann::ordered_json& j, const TemplateInfo& info);

// The detail of one template, values as stored.
struct TemplateDetail {
  std::string id;
  std::string source;
  std::optional<std::string> name;
  exam_template::Paper paper = exam_template::Paper::A4;
  std::string zihao;
  bool sealline = false;
  std::optional<std::string> raw_preamble;
  std::optional<TemplateScenario> scenario;
  std::optional<TemplateDefaultVariant> default_variant;
  std::optional<TemplateTitlePreset> title_preset;
};
nlohmann::ordered_json to_json(const TemplateDetail& detail);
void to_json(nlohmann::ordered_json& j, const TemplateDetail& detail);

}  // namespace lorvix::exam
