// The Ollama probe: GET /api/tags on a 3-second agent, the size rule, and the
// per-address cache behind its own lock (never held across the request).
#include "app/ai/ollama.hpp"

#include "app/ai/detect_cache.hpp"
#include "app/ai/providers/agents.hpp"
#include "app/base/net/http_agent.hpp"
#include "core/base/number_text.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::ollama {

namespace {

using providers::kReplyLimit;

detect_cache::Store<std::string, DetectResult>& cache() {
  static detect_cache::Store<std::string, DetectResult> store;
  return store;
}

DetectResult probe(const std::string& address) {
  DetectResult out{.available = false, .endpoint = address, .models = {}, .error = std::nullopt, .error_kind = std::nullopt};
  auto response = http_agent::configured_agent(3, true).call(http_agent::Request::get(address + "/api/tags"));
  if (!response) {
    out.error = response.error().message;
    return out;
  }
  auto tags = [&]() -> Result<TagsResponse> {
    auto body = std::move(*response).into_reader().read_to_string(kReplyLimit);
    if (!body) return fail(body.error().message);
    return as_text(json_strict::read<TagsResponse>(*body));
  }();
  if (!tags) {
    out.error = "解析 /api/tags 失败：" + tags.error();
    return out;
  }
  out.available = true;
  for (auto& m : tags->models) {
    std::optional<std::string> size = m.details ? std::move(m.details->parameter_size) : std::nullopt;
    WarnLevel level = warn_level_of(size);
    out.models.push_back(OllamaModel{.name = std::move(m.name), .parameter_size = std::move(size), .warn_level = level});
  }
  return out;
}

}  // namespace

std::string_view warn_level_text(WarnLevel w) {
  switch (w) {
    case WarnLevel::Yellow: return "yellow";
    case WarnLevel::Red: return "red";
    case WarnLevel::None: break;
  }
  return "none";
}

std::string_view error_kind_text(DetectErrorKind k) {
  switch (k) {
    case DetectErrorKind::EndpointChanged: return "endpoint_changed";
    case DetectErrorKind::KeychainUnavailable: return "keychain_unavailable";
    case DetectErrorKind::AuthRequired: break;
  }
  return "auth_required";
}

void to_json(nlohmann::ordered_json& j, const OllamaModel& m) {
  j = nlohmann::ordered_json::object();
  j["name"] = m.name;
  j["parameter_size"] = m.parameter_size ? nlohmann::ordered_json(*m.parameter_size) : nlohmann::ordered_json(nullptr);
  j["warn_level"] = warn_level_text(m.warn_level);
}

void to_json(nlohmann::ordered_json& j, const DetectResult& r) {
  j = nlohmann::ordered_json::object();
  j["available"] = r.available;
  j["endpoint"] = r.endpoint;
  j["models"] = nlohmann::ordered_json::array();
  for (const auto& m : r.models) j["models"].push_back(m);
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  if (r.error_kind) j["error_kind"] = error_kind_text(*r.error_kind);
}

WarnLevel warn_level_of(const std::optional<std::string>& parameter_size) {
  if (!parameter_size) return WarnLevel::None;
  std::string_view s = utf8::trim(*parameter_size);
  while (!s.empty() && (s.back() == 'B' || s.back() == 'b')) s.remove_suffix(1);
  auto billions = number_text::parse_float(utf8::trim(s));
  if (!billions) return WarnLevel::None;
  const float value = static_cast<float>(*billions);
  if (value < 7.0f) return WarnLevel::Red;  // NaN fails both comparisons: none
  if (value < 13.0f) return WarnLevel::Yellow;
  return WarnLevel::None;
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, TagDetails& out) {
  json_strict::ObjectReader r(v, "struct TagDetails");
  r.accept_array().optional("parameter_size", out.parameter_size);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, TagModel& out) {
  json_strict::ObjectReader r(v, "struct TagModel");
  r.accept_array().required("name", out.name).optional("details", out.details);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, TagsResponse& out) {
  json_strict::ObjectReader r(v, "struct TagsResponse");
  r.accept_array().optional("models", out.models);
  return r.finish();
}

std::string address_of(std::optional<std::string_view> endpoint, std::string_view fallback) {
  std::string_view s = endpoint ? *endpoint : fallback;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

DetectResult detect(std::optional<std::string_view> endpoint) {
  const std::string address = address_of(endpoint, kDefaultEndpoint);
  if (auto cached = cache().fresh_answer(address)) return std::move(*cached);
  DetectResult result = probe(address);
  cache().put(address, result);
  return result;
}

DetectResult detect_force(std::optional<std::string_view> endpoint) {
  if (endpoint) {
    const std::string address = address_of(endpoint, kDefaultEndpoint);
    cache().erase_if([&](const std::string& key) { return key == address; });
  } else {
    cache().erase_if([](const std::string&) { return true; });
  }
  return detect(endpoint);
}

}  // namespace lorvix::ai::ollama
