#include "app/ocr_model/types.hpp"

#include <stdexcept>

namespace lorvix::ocr::types {

namespace {

std::string_view kind_text(OcrProvider::Kind k) {
  switch (k) {
    case OcrProvider::Kind::MineruSaas: return "mineru_saas";
    case OcrProvider::Kind::Mathpix: return "mathpix";
    case OcrProvider::Kind::Custom: return "custom";
  }
  return "mineru_saas";
}

std::string found(const nlohmann::json& j) {
  if (j.is_string()) return "string " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (j.is_null()) return "null";
  if (j.is_boolean()) return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
  if (j.is_number()) return "number `" + j.dump() + "`";
  if (j.is_array()) return "sequence";
  return "map";
}

template <class J>
void write(J& j, const OcrProvider& p) {
  j = J::object();
  j["kind"] = kind_text(p.kind);
  if (p.kind == OcrProvider::Kind::Custom) j["name"] = p.name;
}

}  // namespace

Result<OcrProvider, std::string> read_provider(const nlohmann::json& j) {
  if (!j.is_object()) return fail("invalid type: " + found(j) + ", expected an OCR provider object");
  auto kind = j.find("kind");
  if (kind == j.end()) return fail(std::string("missing field `kind`"));
  if (!kind->is_string()) return fail("invalid type: " + found(*kind) + ", expected a string");
  const std::string& k = kind->get_ref<const std::string&>();
  auto name = j.find("name");
  OcrProvider p;
  if (k == "custom") {
    if (name == j.end()) return fail(std::string("missing field `name`"));
    if (!name->is_string()) return fail("invalid type: " + found(*name) + ", expected a string");
    p.kind = OcrProvider::Kind::Custom;
    p.name = name->get<std::string>();
    return p;
  }
  if (k != "mineru_saas" && k != "mathpix")
    return fail("unknown variant `" + k + "`, expected one of `mineru_saas`, `mathpix`, `custom`");
  if (name != j.end() && !name->is_null()) return fail("unknown field `name` for kind `" + k + "`");
  p.kind = k == "mathpix" ? OcrProvider::Kind::Mathpix : OcrProvider::Kind::MineruSaas;
  return p;
}

void to_json(nlohmann::ordered_json& j, const OcrProvider& p) { write(j, p); }
void to_json(nlohmann::json& j, const OcrProvider& p) { write(j, p); }

void from_json(const nlohmann::json& j, OcrProvider& p) {
  auto r = read_provider(j);
  if (!r) throw std::invalid_argument(r.error());
  p = std::move(*r);
}

}  // namespace lorvix::ocr::types
