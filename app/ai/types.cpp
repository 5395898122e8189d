// Readers and writers of the AI value types, and the provider identifier.
#include "app/ai/types.hpp"

#include <array>
#include <span>
#include <utility>

namespace lorvix::ai::types {

namespace {

using Kind = Provider::Kind;

// Serves both directions: read_enum searches it by text, while kind_text indexes it by the enum
// value. The rows must therefore stand in the order of Kind, and a new kind needs its row at the
// same position.
constexpr std::array<std::pair<std::string_view, Kind>, 12> kKinds{{
    {"open_ai", Kind::OpenAi},
    {"anthropic", Kind::Anthropic},
    {"gemini", Kind::Gemini},
    {"deep_seek", Kind::DeepSeek},
    {"qwen", Kind::Qwen},
    {"zhipu", Kind::Zhipu},
    {"kimi_cn", Kind::KimiCn},
    {"kimi_intl", Kind::KimiIntl},
    {"mi_lm", Kind::MiLm},
    {"ollama", Kind::Ollama},
    {"lm_studio", Kind::LmStudio},
    {"custom", Kind::Custom},
}};

// The identifier of every kind but Custom, in the order of the kinds.
constexpr std::array<std::string_view, 11> kIdents{
    "openai", "anthropic", "gemini", "deepseek", "qwen", "zhipu", "kimi_cn", "kimi_intl", "milm", "ollama", "lm_studio",
};

// The first recommended model of every kind but Custom, in the order of the
// kinds; the same as the interface's provider catalogue.
constexpr std::array<std::string_view, 11> kRecommended{
    "gpt-5.6-sol", "claude-sonnet-5", "gemini-3.1-pro", "deepseek-v4-pro", "qwen3.7-max", "glm-5.2", "kimi-k3", "kimi-k3",
    "mimo-v2.5-pro", "", "",
};

// Indexed by purpose_text and searched by the reader, so the rows must follow the order of
// Purpose.
constexpr std::array<std::pair<std::string_view, Purpose>, 8> kPurposes{{
    {"explain", Purpose::Explain},
    {"variant", Purpose::Variant},
    {"difficulty", Purpose::Difficulty},
    {"polish", Purpose::Polish},
    {"extract", Purpose::Extract},
    {"classify", Purpose::Classify},
    {"solve", Purpose::Solve},
    {"tikz", Purpose::Tikz},
}};

Result<void> read_kind(const json_strict::Value& v, Kind& out) {
  return json_strict::read_enum(v, out, std::span<const std::pair<std::string_view, Kind>>(kKinds));
}

// The name member is looked at only once the kind is known, wherever it stood.
Result<void> keep_value(const json_strict::Value& v, std::optional<json_strict::Value>& out) {
  // A JSON null is kept as a value too, which lets the Provider reader tell a null name from a
  // missing one.
  out.emplace(v);
  return {};
}

Result<void> read_purpose_name(const json_strict::Value& v, Purpose& out) {
  return json_strict::read_enum(v, out, std::span<const std::pair<std::string_view, Purpose>>(kPurposes));
}

}  // namespace

std::string_view Provider::kind_text() const { return kKinds[static_cast<std::size_t>(kind)].first; }

std::optional<std::string_view> Provider::recommended_model() const {
  // Custom has index 11, one past the end of the 11 entries, so it must be turned away before the
  // lookup.
  if (kind == Kind::Custom) return std::nullopt;
  const std::string_view model = kRecommended[static_cast<std::size_t>(kind)];
  // The local servers hold an empty text in the table to keep the positions aligned; callers get
  // no value instead.
  if (model.empty()) return std::nullopt;
  return model;
}

// Lowercases ASCII letters, keeps digits, "-" and "_", and turns each listed blank into its own
// "-", without trimming or merging: " A_b " gives "custom:-a_b-". Different names can share one
// identifier, as "A b" and "a-b" both give "custom:a-b". A name of which nothing remains becomes
// "custom:unnamed".
std::string Provider::ident() const {
  if (kind != Kind::Custom) return std::string(kIdents[static_cast<std::size_t>(kind)]);
  std::string slug;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') slug += c;
    else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') slug += '-';
    // everything else, every byte of a non-ASCII character included, is dropped
  }
  return "custom:" + (slug.empty() ? std::string("unnamed") : slug);
}

void to_json(nlohmann::ordered_json& j, const Provider& p) {
  j = nlohmann::ordered_json::object();
  j["kind"] = p.kind_text();
  // The name is written for Custom alone, so the other kinds keep their one-member form even if a
  // name was set.
  if (p.kind == Kind::Custom) j["name"] = p.name;
}

Result<void> read_value(const json_strict::Value& v, Provider& out) {
  // A placeholder: finish() fails when the kind is missing, so this value is not used as a
  // default.
  Kind kind = Kind::OpenAi;
  std::optional<json_strict::Value> name;
  json_strict::ObjectReader r(v, "struct Provider");
  // The order of the two calls is also the order of the array form, [kind, name].
  r.accept_array().required("kind", kind, read_kind).optional("name", name, keep_value);
  TRY(r.finish());
  if (kind == Kind::Custom) {
    if (!name) return fail(v.error("missing field `name`"));
    if (!name->get().is_string()) return fail(name->invalid_type("a string"));
    out = Provider::custom(name->get().get<std::string>());
    return {};
  }
  // For a built-in kind a null name counts as absent, while any other value is refused rather than
  // dropped.
  if (name && !name->get().is_null()) return fail(name->invalid_type("null"));
  out = Provider::of(kind);
  return {};
}

std::string_view purpose_text(Purpose p) { return kPurposes[static_cast<std::size_t>(p)].first; }

Result<void> read_value(const json_strict::Value& v, Purpose& out) {
  // Everything but an object goes to the enum reader, which matches the plain string or reports
  // the type.
  if (!v.get().is_object()) return read_purpose_name(v, out);
  auto members = v.members();
  // Neither {} nor an object with two purposes names exactly one, so both are refused.
  if (members.size() != 1) return fail(v.invalid_type("unit variant"));
  const auto& m = members.front();
  for (const auto& [text, purpose] : kPurposes) {
    if (text != m.key) continue;
    // The key is matched before its value is looked at, so {"solve":1} complains about the 1, and
    // {"nope":1} about the key.
    if (!m.value.get().is_null()) return fail(m.value.invalid_type("unit variant"));
    out = purpose;
    return {};
  }
  // Reached when no row matched; the texts are collected for the list of accepted names in the
  // message.
  std::vector<std::string_view> names;
  for (const auto& [text, purpose] : kPurposes) names.push_back(text);
  return fail(m.key_error(json_strict::detail::unknown_variant(m.key, names)));
}

Result<void> read_value(const json_strict::Value& v, ResponseFormat& out) {
  json_strict::ObjectReader r(v, "struct ResponseFormat");
  // The plus sign turns the lambda into a plain function pointer.
  r.required("type", out.type, +[](const json_strict::Value& t, ResponseFormatType& type) {
    return json_strict::read_enum(t, type, {{"json_object", ResponseFormatType::JsonObject}});
  });
  return r.finish();
}

Result<void> read_value(const json_strict::Value& v, CallRequest& out) {
  json_strict::ObjectReader r(v, "struct CallRequest");
  r.required("provider", out.provider)
      .required("model", out.model)
      .required("prompt", out.prompt)
      .optional("system_prompt", out.system_prompt)
      .optional("temperature", out.temperature)
      .optional("max_tokens", out.max_tokens)
      .optional("response_format", out.response_format)
      .required("purpose", out.purpose)
      .optional("qid_hash", out.qid_hash);
  return r.finish();
}

void to_json(nlohmann::ordered_json& j, const TokenUsage& u) {
  j = nlohmann::ordered_json::object();
  j["input_tokens"] = u.input_tokens;
  j["output_tokens"] = u.output_tokens;
}

void to_json(nlohmann::ordered_json& j, const CallResponse& r) {
  j = nlohmann::ordered_json::object();
  j["text"] = r.text;
  // Written through the TokenUsage overload above, which the JSON library finds by argument type.
  j["usage"] = r.usage;
  j["cost_cny"] = r.cost_cny;
}

void to_json(nlohmann::ordered_json& j, const RemoteModel& m) {
  j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  // A model without a display name still gets the key, with null as its value.
  j["display_name"] = m.display_name ? nlohmann::ordered_json(*m.display_name) : nlohmann::ordered_json(nullptr);
}

}  // namespace lorvix::ai::types
