// Which OCR service recognises a document, as the commands and the settings
// file write it: {"kind": "mineru_saas"}, {"kind": "mathpix"} or
// {"kind": "custom", "name": …}.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace lorvix::ocr::types {

struct OcrProvider {
  enum class Kind : std::uint8_t { MineruSaas, Mathpix, Custom };
  Kind kind = Kind::MineruSaas;
  std::string name;  // Custom only, exactly as supplied

  bool operator==(const OcrProvider&) const = default;
};

// Reads `kind` and `name` in either order and ignores other keys; the error
// text names what is wrong.
Result<OcrProvider, std::string> read_provider(const nlohmann::json& j);

void to_json(nlohmann::ordered_json& j, const OcrProvider& p);
void to_json(nlohmann::json& j, const OcrProvider& p);
// Throws std::invalid_argument with read_provider's text.
void from_json(const nlohmann::json& j, OcrProvider& p);

}  // namespace lorvix::ocr::types
