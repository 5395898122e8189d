// Which OCR service recognises a document, as the commands and the settings
// file write it: {"kind": "mineru_saas"}, {"kind": "mathpix"} or
// {"kind": "custom", "name": …}; its identifier, which keys keychain entries,
// user-defined providers, jobs and page caches; and the built-in presets the
// settings screen lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::types {

struct OcrProvider {
  enum class Kind : std::uint8_t { MineruSaas, Mathpix, Custom };
  Kind kind = Kind::MineruSaas;
  std::string name;  // Custom only, exactly as supplied

  static OcrProvider custom(std::string name) { return OcrProvider{Kind::Custom, std::move(name)}; }

  // "mineru_saas", "mathpix", or "custom:" and the slug of the name.
  std::string ident() const;
  // MineruSaas, Mathpix or Custom("<name, escaped>").
  std::string debug_text() const;

  bool operator==(const OcrProvider&) const = default;
};

// Reads `kind` and `name` in either order and ignores other keys; the error
// text names what is wrong.
Result<OcrProvider, std::string> read_provider(const nlohmann::json& j);

void to_json(nlohmann::ordered_json& j, const OcrProvider& p);
void to_json(nlohmann::json& j, const OcrProvider& p);
// Throws std::invalid_argument with read_provider's text.
void from_json(const nlohmann::json& j, OcrProvider& p);

// The wire protocol of a provider.
enum class OcrApiFormat : std::uint8_t { MineruCompatible, Mathpix };
// Where a provider runs: a hosted service, or one the user configures.
enum class OcrExecution : std::uint8_t { Cloud, Custom };

std::string_view json_value(OcrApiFormat f);
std::string_view json_value(OcrExecution e);
// Only "mineru_compatible" and "mathpix".
json_strict::ReadResult<> read_value(const json_strict::Value& v, OcrApiFormat& out);

// One built-in choice of the settings screen.
struct OcrPreset {
  OcrProvider provider;
  std::string ident;  // provider.ident()
  std::string label;
  std::string region;
  OcrExecution execution = OcrExecution::Cloud;
  OcrApiFormat api_format = OcrApiFormat::MineruCompatible;
  bool needs_api_key = false;
  bool is_default = false;
  bool supports_math = false;
  bool supports_tables = false;
  std::string cost_hint;
  std::string note;
};

void to_json(nlohmann::ordered_json& j, const OcrPreset& p);

struct OcrPresetFlags {
  bool needs_api_key = false;
  bool is_default = false;
  bool supports_math = false;
  bool supports_tables = false;
};

// A preset with its ident filled from the provider.
OcrPreset preset(OcrProvider provider, std::string label, std::string region, OcrExecution execution,
                 OcrApiFormat api_format, OcrPresetFlags flags, std::string cost_hint, std::string note);

// MinerU SaaS (the default), Mathpix and the stand-in of the user-defined
// providers, whose name "Custom" is reserved; built afresh on each call.
std::vector<OcrPreset> presets();

}  // namespace lorvix::ocr::types
