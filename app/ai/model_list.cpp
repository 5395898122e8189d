// Model discovery per provider family, the filter, and the two-level cache.
#include "app/ai/model_list.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "app/ai/consent.hpp"
#include "app/ai/custom_provider.hpp"
#include "app/ai/endpoint_binding.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/anthropic.hpp"
#include "app/ai/providers/bases.hpp"
#include "app/ai/providers/gemini.hpp"
#include "app/ai/providers/openai_compatible.hpp"
#include "app/ai/providers/zhipu.hpp"
#include "app/base/os/file.hpp"
#include "app/logging/log.hpp"
#include "app/storage/settings_file.hpp"
#include "core/base/ascii.hpp"
#include "core/base/siphash.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::model_list {

namespace {

// Turns a provider and an API key into a list of chat models. list_models resolves the endpoint,
// lets the endpoint guard refuse it, looks in the memory cache, and otherwise has fetch ask the
// provider; the mapped reply is filtered, stored in memory and written to the cache file. The
// process-wide Cache is the state shared between calls, and its mutex is held for the lookup and
// again for the store, but not during the request. Failures become a ModelListResult: either the
// earlier list with an error attached, or error_result without models.
constexpr std::string_view kLogTarget = "lorvix::ai::model_list";

using error::AiError;
using types::Provider;
using types::RemoteModel;
using Kind = Provider::Kind;

// The memory cache: absent until the first call fills it.
struct Cache {
  std::mutex mu;
  // Absent and empty differ: absent makes the next call read the cache file, while an empty map
  // counts as loaded and is not filled from disk again.
  std::optional<std::map<std::uint64_t, CachedList>> lists;  // guarded by mu
};

// The function-local static is constructed once, on first use, even when several threads arrive
// together.
Cache& cache() {
  static Cache c;
  return c;
}

AiError unknown(std::string text) { return AiError::of(AiError::Kind::Unknown, std::move(text)); }

// ---- the cache file ----

json_strict::ReadResult<> read_remote_model(const json_strict::Value& v, RemoteModel& out) {
  json_strict::ObjectReader r(v, "struct RemoteModel");
  r.required("id", out.id);
  r.optional("display_name", out.display_name);
  return r.finish();
}

// One malformed model fails the list, and through read_entries the whole file, so the cache is
// taken over complete or not at all.
json_strict::ReadResult<> read_models(const json_strict::Value& v, std::vector<RemoteModel>& out) {
  if (!v.get().is_array()) return fail(v.invalid_type("a sequence"));
  out.clear();
  for (const auto& item : v.items()) {
    RemoteModel m;
    TRY(read_remote_model(item, m));
    out.push_back(std::move(m));
  }
  return {};
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, CachedList& out) {
  json_strict::ObjectReader r(v, "struct CachedList");
  r.required("provider", out.provider);
  r.optional("base_url", out.base_url);
  r.required("models", out.models, read_models);
  r.required("fetched_at", out.fetched_at);
  return r.finish();
}

struct CacheFile {
  std::map<std::uint64_t, CachedList> entries;
};

// JSON object keys are strings, so each cache key is stored as decimal text, written by
// persist_disk_cache with std::to_string and parsed back here.
json_strict::ReadResult<> read_entries(const json_strict::Value& v, std::map<std::uint64_t, CachedList>& out) {
  if (!v.get().is_object()) return fail(v.invalid_type("a map"));
  out.clear();
  for (const auto& m : v.members()) {
    std::uint64_t key = 0;
    const auto* end = m.key.data() + m.key.size();
    auto [ptr, ec] = std::from_chars(m.key.data(), end, key);
    // All three checks are needed: from_chars stops at the first character that is not a digit, so
    // "12x" yields 12 without an error code and is caught by ptr != end. A number beyond 64 bits
    // is reported through ec.
    if (m.key.empty() || ec != std::errc() || ptr != end)
      return fail(m.key_error(fmt::format("invalid digit found in string `{}`", m.key)));
    CachedList list;
    TRY(read_value(m.value, list));
    // "7" and "07" parse to the same number; the later member then replaces the earlier one.
    out.insert_or_assign(key, std::move(list));
  }
  return {};
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, CacheFile& out) {
  json_strict::ObjectReader r(v, "struct CacheFile");
  r.optional("entries", out.entries, read_entries);
  return r.finish();
}

// The ordered json type keeps insertion order, so the order of these assignments is the order of
// the fields in the file.
nlohmann::ordered_json list_json(const CachedList& l) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["provider"] = l.provider;
  j["base_url"] = l.base_url;
  // Starting from an explicit array writes a list without models as [], which read_models accepts;
  // a null would be refused there as not a sequence.
  j["models"] = nlohmann::ordered_json::array();
  for (const auto& m : l.models) j["models"].push_back(m);
  j["fetched_at"] = l.fetched_at;
  return j;
}

// ---- fetching ----

bool is_excluded(std::string_view id) {
  static constexpr std::array<std::string_view, 15> kNotChat{
      "embedding", "tts",   "whisper", "transcri", "moderation", "rerank", "dall-e", "-image",
      "image-",    "audio", "realtime", "real-time", "sora",     "veo",    "aqa"};
  const std::string lower = ascii::to_lower(id);
  return std::any_of(kNotChat.begin(), kNotChat.end(), [&](std::string_view t) { return lower.contains(t); });
}

// The reply shape shared by Anthropic and Zhipu, which differ in the entry type; Gemini names its
// array "models" and has a struct of its own.
template <class Entry>
struct ListReply {
  std::vector<Entry> data;
};

template <class Entry>
json_strict::ReadResult<> read_value(const json_strict::Value& v, ListReply<Entry>& out) {
  json_strict::ObjectReader r(v, "struct ModelsList");
  r.optional("data", out.data);
  return r.finish();
}

struct GeminiReply {
  std::vector<providers::gemini::ModelsListEntry> models;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, GeminiReply& out) {
  json_strict::ObjectReader r(v, "struct GeminiModelsList");
  r.optional("models", out.models);
  return r.finish();
}

// One GET through the 5 s agent, statuses of 400 and above as errors.
Result<std::string, AiError> get_body(http_agent::Request request, bool gemini_400_is_invalid_key) {
  // The callers have put the key into a request header, so redirects are held to the origin the
  // key was meant for.
  request.same_origin_redirects();
  auto response = providers::ping_agent().call(request);
  if (!response) {
    const auto& e = response.error();
    // Gemini answers a bad key with 400 where others use 401. Mapping it to Unauthorized makes the
    // result InvalidKey and keeps the cached list from being shown. The flag limits this to
    // Gemini, since elsewhere a 400 says nothing about the key.
    if (gemini_400_is_invalid_key && e.kind == http_agent::ErrorKind::status && e.status == 400)
      return fail(AiError::of(AiError::Kind::Unauthorized));
    return fail(providers::map_transport_err(e));
  }
  // The body is read up to kReplyLimit; a failure while reading is mapped like a failure to
  // connect.
  auto bytes = std::move(*response).into_reader().read_to_string(providers::kReplyLimit);
  if (!bytes) return fail(providers::map_transport_err(bytes.error()));
  return std::move(*bytes);
}

Result<std::vector<RemoteModel>, AiError> fetch_anthropic(std::optional<std::string_view> key) {
  // A missing key returns from here with an error, before a request is built.
  const std::string token = TRY(providers::require_key(key));
  auto request = http_agent::Request::get(std::string(providers::bases::kAnthropic) + "/v1/models?limit=1000");
  request.set("x-api-key", token).set("anthropic-version", "2023-06-01");
  const std::string body = TRY(get_body(std::move(request), false));
  auto reply = json_strict::read<ListReply<providers::anthropic::ModelsListEntry>>(body);
  if (!reply) return fail(unknown("解析 Anthropic /v1/models 响应失败：" + reply.error().text()));
  std::vector<RemoteModel> out;
  for (auto& e : reply->data) {
    // Blank ids are skipped, but an id with other content is kept exactly as sent, because
    // trimming is used for the test alone.
    if (utf8::trim(e.id).empty()) continue;
    std::optional<std::string> display;
    // A blank display name becomes nullopt, so that a consumer has one case for "no name" instead
    // of two.
    if (e.display_name && !utf8::trim(*e.display_name).empty()) display = std::move(e.display_name);
    out.push_back(RemoteModel{.id = std::move(e.id), .display_name = std::move(display)});
  }
  return out;
}

Result<std::vector<RemoteModel>, AiError> fetch_gemini(std::optional<std::string_view> key) {
  const std::string token = TRY(providers::require_key(key));
  auto request = http_agent::Request::get(std::string(providers::bases::kGemini) + "/models?pageSize=1000");
  request.set("x-goog-api-key", token);
  const std::string body = TRY(get_body(std::move(request), true));
  auto reply = json_strict::read<GeminiReply>(body);
  if (!reply) return fail(unknown("解析 Gemini models 响应失败：" + reply.error().text()));
  std::vector<RemoteModel> out;
  for (auto& e : reply->models) {
    const auto& methods = e.supported_generation_methods;
    // Gemini lists models of several kinds together; those that do not offer generateContent
    // cannot answer a chat and are left out here, ahead of the id filter.
    if (std::find(methods.begin(), methods.end(), "generateContent") == methods.end()) continue;
    if (!e.name.starts_with("models/")) continue;
    // Seven is the length of "models/", checked just above, so "models/gemini-2.5-pro" becomes
    // "gemini-2.5-pro". A bare "models/" leaves an empty id and is skipped next.
    std::string id(utf8::trim(std::string_view(e.name).substr(7)));
    if (id.empty()) continue;
    std::optional<std::string> display;
    if (e.display_name && !utf8::trim(*e.display_name).empty()) display = std::move(e.display_name);
    out.push_back(RemoteModel{.id = std::move(id), .display_name = std::move(display)});
  }
  return out;
}

Result<std::vector<RemoteModel>, AiError> fetch_zhipu(std::optional<std::string_view> key) {
  const std::string token = TRY(providers::require_key(key));
  auto request = http_agent::Request::get(std::string(providers::bases::kZhipu) + "/models");
  request.set("Authorization", "Bearer " + token);
  const std::string body = TRY(get_body(std::move(request), false));
  auto reply = json_strict::read<ListReply<providers::zhipu::ModelsListEntry>>(body);
  if (!reply) return fail(unknown("解析智谱 /models 响应失败：" + reply.error().text()));
  std::vector<RemoteModel> out;
  for (auto& e : reply->data)
    if (!utf8::trim(e.id).empty()) out.push_back(RemoteModel{.id = std::move(e.id), .display_name = std::nullopt});
  return out;
}

Result<std::vector<RemoteModel>, AiError> fetch(const Provider& provider, std::optional<std::string_view> key,
                                                const std::optional<std::string>& endpoint,
                                                std::optional<custom_provider::ApiFormat> format) {
  // Kinds with a fixed OpenAI-compatible base are settled before the switch; the cases below cover
  // the kinds that need their own mapping, a configured endpoint or a refusal.
  if (auto base = providers::bases::openai_compatible(provider.kind))
    return providers::openai_compatible::list_models(key, *base);
  switch (provider.kind) {
    case Kind::Anthropic: return fetch_anthropic(key);
    case Kind::Gemini: return fetch_gemini(key);
    case Kind::Zhipu: return fetch_zhipu(key);
    case Kind::MiLm:
      // Reached when the configured address was not blank but normalized to nothing, which leaves
      // endpoint unset in list_models.
      if (!endpoint) return fail(unknown("小米 MiMo endpoint 尚未配置"));
      return providers::openai_compatible::list_models(key, *endpoint);
    case Kind::Ollama:
    case Kind::LmStudio: return fail(unknown("本地 provider 请使用各自的探测命令，不走云端模型列表拉取"));
    case Kind::Custom:
      // An unset format also compares unequal and is refused, so a Custom provider is listed only
      // when its configuration says OpenaiCompatible.
      if (format != custom_provider::ApiFormat::OpenaiCompatible) return fail(AiError::of(AiError::Kind::Unimplemented));
      return providers::openai_compatible::list_models(key, endpoint.value_or(""));
    default: return fail(unknown("未知 provider"));
  }
}

// True for errors that waiting will not cure, where an old list would hide that the key or
// endpoint needs attention. It steers the fallback in list_models and the class in error_result.
// The 404 and 405 cases are recognised by the start of the error text, so that wording and these
// prefixes must change together.
bool not_worth_the_cache(const AiError& e) {
  using K = AiError::Kind;
  if (e.kind == K::Unauthorized || e.kind == K::Unimplemented || e.kind == K::EndpointChanged) return true;
  return e.kind == K::Unknown && (e.text.starts_with("HTTP 404") || e.text.starts_with("HTTP 405"));
}

std::string_view kind_text(ModelListErrorKind k) {
  switch (k) {
    case ModelListErrorKind::InvalidKey: return "invalid_key";
    case ModelListErrorKind::EndpointNotSupported: return "endpoint_not_supported";
    case ModelListErrorKind::RateLimited: return "rate_limited";
    case ModelListErrorKind::Network: return "network";
    case ModelListErrorKind::EndpointChanged: return "endpoint_changed";
  }
  // The switch has no default, which lets a compiler warn about an enumerator without a case; this
  // return serves values outside the enumeration.
  return "network";
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ModelListResult& r) {
  j = nlohmann::ordered_json::object();
  j["models"] = nlohmann::ordered_json::array();
  for (const auto& m : r.models) j["models"].push_back(m);
  j["fetched_at"] = r.fetched_at;
  j["from_cache"] = r.from_cache;
  // Unset fields are written as null rather than omitted, so the reader finds the same five fields
  // in every result.
  j["error_kind"] = r.error_kind ? nlohmann::ordered_json(kind_text(*r.error_kind)) : nullptr;
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nullptr;
}

// The value is also the key in the cache file, so a change to the hashed bytes makes the lists
// already on disk unreachable. The API key is hashed as given: "sk" and "sk " have separate
// entries.
std::uint64_t cache_key(std::string_view ident, std::string_view endpoint, std::optional<std::string_view> api_key) {
  auto le64 = [](siphash::Hasher& h, std::uint64_t v) {
    // Shifting out the lowest byte first gives the same sequence on every host byte order; 1
    // becomes 01 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) h.write_byte(static_cast<unsigned char>(v >> (8 * i)));
  };
  siphash::Hasher h(1, 3);
  h.write(ident);
  // 0xFF does not occur in UTF-8 text, so it marks the end of a field: "ab" with "c" cannot yield
  // the same bytes as "a" with "bc".
  h.write_byte(0xFF);
  h.write(endpoint);
  h.write_byte(0xFF);
  // The flag keeps a call without a key apart from a call with an empty one.
  le64(h, api_key ? 1 : 0);
  if (api_key) {
    siphash::Hasher fingerprint(1, 3);
    fingerprint.write(*api_key);
    fingerprint.write_byte(0xFF);
    le64(h, fingerprint.finish());
  }
  return h.finish();
}

ModelListResult error_result(AiError e, std::uint64_t fetched_at) {
  using K = AiError::Kind;
  ModelListErrorKind kind = ModelListErrorKind::Network;
  // The specific kinds come first because not_worth_the_cache is also true for Unauthorized and
  // EndpointChanged. What reaches the last test is Unimplemented and HTTP 404 or 405; everything
  // else stays Network, including configuration errors of kind Unknown.
  if (e.kind == K::Unauthorized) kind = ModelListErrorKind::InvalidKey;
  else if (e.kind == K::RateLimited) kind = ModelListErrorKind::RateLimited;
  else if (e.kind == K::EndpointChanged) kind = ModelListErrorKind::EndpointChanged;
  else if (not_worth_the_cache(e)) kind = ModelListErrorKind::EndpointNotSupported;
  return ModelListResult{.models = {}, .fetched_at = fetched_at, .from_cache = false, .error_kind = kind,
                         .error = e.display_zh()};
}

Result<void, CodedError> persist_disk_cache(const std::map<std::uint64_t, CachedList>& lists,
                                            const fs::path& cache_file) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> by_age;  // (fetched_at, key)
  for (const auto& [key, list] : lists) by_age.emplace_back(list.fetched_at, key);
  // Pairs sort by time and then by key, oldest first, so ties are cut the same way on each run.
  std::sort(by_age.begin(), by_age.end());
  // With 65 lists drop is 1 and the oldest is left out of the file. The comparison guards the
  // unsigned subtraction, which would wrap for fewer than 64. The map itself is not trimmed, so
  // memory keeps them all.
  const std::size_t drop = by_age.size() > kFileEntries ? by_age.size() - kFileEntries : 0;
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (std::size_t i = drop; i < by_age.size(); ++i)
    entries[std::to_string(by_age[i].second)] = list_json(lists.at(by_age[i].second));
  nlohmann::ordered_json doc;
  doc["entries"] = std::move(entries);
  if (auto written = settings_file::persist_json(cache_file, doc); !written)
    return fail(CodedError::plain(std::move(written).error().message));
  return {};
}

ModelListResult list_models(const Provider& provider, std::optional<std::string_view> api_key,
                            const std::optional<fs::path>& lib_path, bool force, std::uint64_t now,
                            const std::optional<fs::path>& cache_file) {
  const std::string ident = provider.ident();
  std::optional<std::string> endpoint;
  std::optional<custom_provider::ApiFormat> format;
  // Custom and MiLm have configurable addresses and need the library folder to find them; for
  // other kinds endpoint stays unset and the cache key uses an empty string.
  if (provider.kind == Kind::Custom) {
    if (!lib_path) return error_result(unknown("Custom provider 拉取模型列表需要 lib_path"), now);
    auto configs = custom_provider::list(*lib_path);
    auto found = std::find_if(configs.begin(), configs.end(), [&](const auto& c) { return c.ident == ident; });
    if (found == configs.end()) return error_result(unknown("未找到 Custom provider: " + ident), now);
    endpoint = found->base_url;
    format = found->api_format;
  } else if (provider.kind == Kind::MiLm) {
    if (!lib_path) return error_result(unknown("小米 MiMo 拉取模型列表需要 lib_path"), now);
    auto settings = consent::load(*lib_path);
    if (!settings) return error_result(unknown(settings.error().text()), now);
    std::string_view trimmed = utf8::trim(settings->milm_endpoint);
    if (trimmed.empty()) return error_result(unknown("小米 MiMo endpoint 尚未配置"), now);
    if (std::string normal = endpoint_binding::normalize(trimmed); !normal.empty()) endpoint = std::move(normal);
  }
  if (endpoint) {
    // The guard runs ahead of the cache lookup, so a refused endpoint yields EndpointChanged even
    // when a fresh list is cached or a request is forced.
    if (auto guarded = endpoint_binding::guard(key_service(), ident, *endpoint, api_key); !guarded)
      return error_result(AiError::of(AiError::Kind::EndpointChanged, std::move(guarded).error().text), now);
  }

  const std::uint64_t key = cache_key(ident, endpoint.value_or(""), api_key);
  std::optional<CachedList> fallback;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    // The file is read at most once while the map stays loaded, under the lock. Without a path, or
    // with a file that cannot be read, the cache starts empty.
    if (!c.lists) {
      std::optional<CacheFile> file;
      if (cache_file) file = settings_file::read_tolerant<CacheFile>("ai_model_list", *cache_file);
      c.lists = file ? std::move(file->entries) : std::map<std::uint64_t, CachedList>{};
    }
    if (auto it = c.lists->find(key); it != c.lists->end()) {
      // A clock set back would make the unsigned difference wrap to a huge age; it counts as 0
      // instead. Fetched at 10000 and asked at 5, the list is fresh.
      const std::uint64_t age = now > it->second.fetched_at ? now - it->second.fetched_at : 0;
      if (!force && age < kFreshSecs)
        return ModelListResult{.models = it->second.models, .fetched_at = it->second.fetched_at, .from_cache = true};
      // Copied while the lock is held, because another call may replace the entry during the
      // request. A forced call keeps this fallback too.
      fallback = it->second;
    }
  }

  // The lock is released here, so a slow provider does not block other calls. Two calls for the
  // same key may both fetch; the later store replaces the earlier.
  auto fetched = fetch(provider, api_key, endpoint, format);
  if (!fetched) {
    AiError e = std::move(fetched).error();
    if (not_worth_the_cache(e) || !fallback) return error_result(std::move(e), now);
    // The old fetched_at goes with the old models, so the caller can tell how dated they are. The
    // failed attempt leaves the cache untouched, and the next call tries again.
    return ModelListResult{.models = std::move(fallback->models),
                           .fetched_at = fallback->fetched_at,
                           .from_cache = true,
                           .error_kind = e.kind == AiError::Kind::RateLimited ? ModelListErrorKind::RateLimited
                                                                              : ModelListErrorKind::Network,
                           .error = e.display_zh()};
  }
  // Filtering before the store means that cached lists are already filtered; a change to the
  // fragments shows for a cached provider after its next fetch.
  std::erase_if(*fetched, [](const RemoteModel& m) { return is_excluded(m.id); });
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    // The models are copied into the cache because the result below moves them out of fetched.
    c.lists->insert_or_assign(
        key, CachedList{.provider = ident, .base_url = endpoint.value_or(""), .models = *fetched, .fetched_at = now});
    // Writing under the lock keeps the map unchanged while it is serialised and puts the file
    // writes of concurrent calls in sequence. A failed write costs a warning, not the result.
    if (cache_file)
      if (auto persisted = persist_disk_cache(*c.lists, *cache_file); !persisted)
        log::warn(kLogTarget, "[ai::model_list] 模型列表缓存落盘失败（继续用内存缓存）：" + persisted.error().text());
  }
  return ModelListResult{.models = std::move(*fetched), .fetched_at = now, .from_cache = false};
}

namespace testing {

// Must not run while a list_models call is in progress, since that call expects lists to be
// present when it stores its result.
void reset_memory_cache() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.lists.reset();
}

}  // namespace testing

}  // namespace lorvix::ai::model_list
