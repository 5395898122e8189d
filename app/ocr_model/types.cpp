/*
 * Turns a provider choice into its written forms and back: JSON, identifier, debug text and the
 * preset rows built on them. read_provider does the checking and reports failure as text, which
 * from_json only turns into an exception. Writing goes through one template for both nlohmann JSON
 * types, and kind_text supplies the strings shared by the JSON and the identifiers of the built-in
 * kinds. A custom provider's identifier is computed from its raw name on each call, so a change to
 * the slug or hash rules detaches whatever was stored under the old identifier.
 */
#include "app/ocr_model/types.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace lorvix::ocr::types {

namespace {

// 32-bit FNV-1a; the unsigned arithmetic wraps modulo 2^32. Taking each byte as unsigned char
// keeps UTF-8 bytes from 0x80 up from being sign-extended, which would change the hash. Empty
// input returns the start value, so an empty name ends in "811c9dc5".
std::uint32_t fnv1a_32(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

bool is_ascii_white_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The part after "custom:".
std::string custom_slug(std::string_view name) {
  // Works by code point: "My Server_2" becomes "my-server_2". Other ASCII characters vanish
  // without trace, while a dropped non-ASCII one is remembered, because it decides below whether
  // the hash is added.
  std::string slug;
  bool non_ascii = false;
  for (std::size_t i = 0; i < name.size();) {
    const auto [c, length] = utf8::decode(name, i);
    i += length;
    if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') slug += static_cast<char>(c);
    else if (is_ascii_white_space(c)) slug += '-';
    else if (c >= 0x80) non_ascii = true;
  }
  // Strips '-' from both ends, whether typed or made from white space: "  -Lab Box-  " is
  // "---lab-box---" here and leaves as "lab-box". A slug of dashes alone becomes empty.
  const auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);

  const std::string hash = fmt::format("{:08x}", fnv1a_32(name));
  // With no slug left, only the hash tells such names apart, so it is added even to pure ASCII
  // names such as "---".
  if (slug.empty()) {
    const bool mineru = utf8::to_lower(name).find("mineru") != std::string::npos || name.find("矿") != std::string_view::npos;
    return std::string(mineru ? "mineru" : "unnamed") + "-" + hash;
  }
  // ASCII names carry no hash, so names that differ only in case, padding or dropped punctuation
  // share an identifier: "Custom" and " CUSTOM " both give "custom".
  if (!non_ascii) return slug;
  // The local MinerU server keeps the short identifier re-OCR offers it under.
  if (slug == "mineru" && utf8::trim(name) == "本地 MinerU") return slug;
  // "我的 OCR" and "物理 OCR" both reduce to "ocr"; the hash of the untrimmed name keeps them
  // distinct.
  return slug + "-" + hash;
}

std::string_view kind_text(OcrProvider::Kind k) {
  switch (k) {
    case OcrProvider::Kind::MineruSaas: return "mineru_saas";
    case OcrProvider::Kind::Mathpix: return "mathpix";
    case OcrProvider::Kind::Custom: return "custom";
  }
  return "mineru_saas";
}

std::string found(const nlohmann::json& j) {
  // The replace handler matters: by default dump() throws on invalid UTF-8, and this text is built
  // while an error is being reported.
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
  // Written for Custom alone, since read_provider refuses a non-null name on the other kinds; what
  // is written here can therefore be read back.
  if (p.kind == OcrProvider::Kind::Custom) j["name"] = p.name;
}

}  // namespace

std::string OcrProvider::ident() const {
  if (kind != Kind::Custom) return std::string(kind_text(kind));
  return "custom:" + custom_slug(name);
}

std::string OcrProvider::debug_text() const {
  switch (kind) {
    case Kind::MineruSaas: return "MineruSaas";
    case Kind::Mathpix: return "Mathpix";
    case Kind::Custom: return "Custom(" + json_strict::debug_quote(name) + ")";
  }
  return "MineruSaas";
}

Result<OcrProvider, std::string> read_provider(const nlohmann::json& j) {
  if (!j.is_object()) return fail("invalid type: " + found(j) + ", expected an OCR provider object");
  auto kind = j.find("kind");
  if (kind == j.end()) return fail(std::string("missing field `kind`"));
  if (!kind->is_string()) return fail("invalid type: " + found(*kind) + ", expected a string");
  // A reference into `j`, valid only as long as `j` is alive and unchanged.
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
  // Checked before the stray name, so an unknown kind that also has a name is reported as an
  // unknown variant.
  if (k != "mineru_saas" && k != "mathpix")
    return fail("unknown variant `" + k + "`, expected one of `mineru_saas`, `mathpix`, `custom`");
  // A null name counts as absent here, whereas for "custom" it fails the string check above.
  if (name != j.end() && !name->is_null()) return fail("unknown field `name` for kind `" + k + "`");
  p.kind = k == "mathpix" ? OcrProvider::Kind::Mathpix : OcrProvider::Kind::MineruSaas;
  return p;
}

void to_json(nlohmann::ordered_json& j, const OcrProvider& p) { write(j, p); }
void to_json(nlohmann::json& j, const OcrProvider& p) { write(j, p); }

void from_json(const nlohmann::json& j, OcrProvider& p) {
  // `p` is assigned only after a successful read, so it keeps its old value when this throws.
  auto r = read_provider(j);
  if (!r) throw std::invalid_argument(r.error());
  p = std::move(*r);
}

std::string_view json_value(OcrApiFormat f) {
  return f == OcrApiFormat::Mathpix ? "mathpix" : "mineru_compatible";
}

std::string_view json_value(OcrExecution e) { return e == OcrExecution::Custom ? "custom" : "cloud"; }

json_strict::ReadResult<> read_value(const json_strict::Value& v, OcrApiFormat& out) {
  // These strings must match json_value, or a written format could not be read back.
  return json_strict::read_enum(v, out,
                                {{"mineru_compatible", OcrApiFormat::MineruCompatible}, {"mathpix", OcrApiFormat::Mathpix}});
}

void to_json(nlohmann::ordered_json& j, const OcrPreset& p) {
  j = nlohmann::ordered_json::object();
  j["provider"] = p.provider;
  j["ident"] = p.ident;
  j["label"] = p.label;
  j["region"] = p.region;
  j["execution"] = json_value(p.execution);
  j["api_format"] = json_value(p.api_format);
  j["needs_api_key"] = p.needs_api_key;
  j["is_default"] = p.is_default;
  j["supports_math"] = p.supports_math;
  j["supports_tables"] = p.supports_tables;
  j["cost_hint"] = p.cost_hint;
  j["note"] = p.note;
}

OcrPreset preset(OcrProvider provider, std::string label, std::string region, OcrExecution execution,
                 OcrApiFormat api_format, OcrPresetFlags flags, std::string cost_hint, std::string note) {
  // Must come before the return: the initialisers run in member order, so by the time .ident is
  // set `provider` has already been moved from.
  std::string ident = provider.ident();
  return OcrPreset{.provider = std::move(provider),
                   .ident = std::move(ident),
                   .label = std::move(label),
                   .region = std::move(region),
                   .execution = execution,
                   .api_format = api_format,
                   .needs_api_key = flags.needs_api_key,
                   .is_default = flags.is_default,
                   .supports_math = flags.supports_math,
                   .supports_tables = flags.supports_tables,
                   .cost_hint = std::move(cost_hint),
                   .note = std::move(note)};
}

std::vector<OcrPreset> presets() {
  using K = OcrProvider::Kind;
  return {
      preset(OcrProvider{K::MineruSaas, {}}, "MinerU SaaS", "国内", OcrExecution::Cloud, OcrApiFormat::MineruCompatible,
             {.needs_api_key = true, .is_default = true, .supports_math = true, .supports_tables = true},
             "约 ¥0.005-0.01/页", "默认 OCR 引擎，数学公式和版面还原优先。"),
      preset(OcrProvider{K::Mathpix, {}}, "Mathpix", "国际", OcrExecution::Cloud, OcrApiFormat::Mathpix,
             {.needs_api_key = true, .is_default = false, .supports_math = true, .supports_tables = false},
             "约 $0.005/张", "数学公式和 LaTeX 输出最准，国际服务。"),
      preset(OcrProvider::custom("Custom"), "自定义", "用户配置", OcrExecution::Custom, OcrApiFormat::MineruCompatible,
             {.needs_api_key = false, .is_default = false, .supports_math = true, .supports_tables = true},
             "用户负责", "含用户本地 MinerU：填 baseURL 后直连本机或自管服务。"),
  };
}

}  // namespace lorvix::ocr::types
