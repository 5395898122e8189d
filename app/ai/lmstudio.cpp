// The two LM Studio probes on a 3-second agent that hands every status back,
// the (address, fingerprint) cache, and the token-check memo with its generation.
#include "app/ai/lmstudio.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/ai/detect_cache.hpp"
#include "app/ai/endpoint_binding.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/openai_compatible.hpp"
#include "app/base/net/http_agent.hpp"
#include "core/base/siphash.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::lmstudio {

namespace {

using ollama::DetectResult;
using providers::kReplyLimit;
constexpr std::string_view kIdent = "lm_studio";

// The address and the token's fingerprint.
using Key = std::pair<std::string, std::optional<std::uint64_t>>;

// Built on first use. The fingerprint in the key makes a changed token miss the answers obtained
// with the former one.
detect_cache::Store<Key, DetectResult>& cache() {
  static detect_cache::Store<Key, DetectResult> store;
  return store;
}

// `at` is taken after the guard has passed, so the time spent in the keychain does not shorten the
// pass. The fingerprint is that of the token as given, untrimmed.
struct GuardPass {
  std::string address;
  detect_cache::TimePoint at;
  std::optional<std::uint64_t> fingerprint;
};

// The generation is atomic so that guard_pass_generation() can read it without the mutex.
struct Memo {
  std::mutex mu;                  // guards pass; generation rises only while it is held
  std::optional<GuardPass> pass;  // the one remembered pass
  std::atomic<std::uint64_t> generation{0};
};

Memo& memo() {
  static Memo m;
  return m;
}

// The server root: trimmed, trailing "/" and one trailing "/v1" removed.
std::string strip_v1(std::string_view address) {
  std::string_view s = utf8::trim(address);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.size() > 2 && s.ends_with("/v1")) s.remove_suffix(3);
  return std::string(s);
}

// Leaves error_kind empty, which detect() reads as permission to cache the answer.
DetectResult failure(const std::string& address, std::string message) {
  return DetectResult{.available = false, .endpoint = address, .models = {}, .error = std::move(message), .error_kind = std::nullopt};
}

// An empty id list is still a success: the server is available and offers no model.
DetectResult success(const std::string& address, std::vector<std::string> ids) {
  DetectResult out{.available = true, .endpoint = address, .models = {}, .error = std::nullopt, .error_kind = std::nullopt};
  for (auto& id : ids)
    out.models.push_back(ollama::OllamaModel{.name = std::move(id), .parameter_size = std::nullopt, .warn_level = ollama::WarnLevel::None});
  return out;
}

// Setting error_kind keeps this answer out of the cache, so the next detect() asks the server
// again.
DetectResult auth_required(const std::string& address, bool token_sent) {
  DetectResult out = failure(
      address, token_sent
                   ? "LM Studio 拒绝了已保存的 API Token（无效或已被撤销），请重新填写（LM Studio → Developer → Server Settings 可查看）"
                   : "LM Studio 已开启 API Token 鉴权，请填写 Token（LM Studio → Developer → Server Settings 可查看/关闭）");
  out.error_kind = ollama::DetectErrorKind::AuthRequired;
  return out;
}

struct Fetched {
  std::uint16_t status;
  std::string body;  // lossy UTF-8; empty when it could not be read
  std::optional<std::string> unread;  // why the body could not be read
};

// Fails only when no response arrived. A response with an unreadable body still counts as fetched,
// because probe() can decide on the status alone.
Result<Fetched> fetch(const http_agent::Agent& agent, std::string url, const std::optional<std::string>& token) {
  auto request = http_agent::Request::get(std::move(url));
  // With a token on board, redirects are held to the same origin so that the header does not
  // follow one to another host.
  if (token) request.set("Authorization", "Bearer " + *token).same_origin_redirects();
  auto response = agent.call(std::move(request));
  if (!response) return fail(response.error().message);
  // Read before the response is moved into its reader.
  const std::uint16_t status = response->status();
  auto body = std::move(*response).into_reader().read_to_string(kReplyLimit);
  if (!body) return Fetched{.status = status, .body = {}, .unread = std::move(body.error().message)};
  return Fetched{.status = status, .body = utf8::to_valid_lossy(*body), .unread = std::nullopt};
}

bool ok_status(std::uint16_t s) { return s >= 200 && s <= 299; }

// A failed connection or a 401/403 from the native path ends the probe, since the fallback would
// ask the same server with the same token. Other unusable answers, such as a 404 or a body that
// does not parse, lead on to the second list.
DetectResult probe(const std::string& address, const std::optional<std::string>& token) {
  const auto agent = http_agent::configured_agent(3, false);
  auto native = fetch(agent, strip_v1(address) + "/api/v0/models", token);
  if (!native) return failure(address, native.error());
  if (native->status == 401 || native->status == 403) return auth_required(address, token.has_value());
  if (ok_status(native->status)) {
    // An unreadable body arrives here as empty text, fails to parse and so falls through. A list
    // that parses ends the probe even when it has no entries.
    if (auto v0 = json_strict::read<V0Response>(native->body)) return success(address, v0_model_names(v0->data));
  }
  auto listed = fetch(agent, endpoint_url(address, "models"), token);
  if (!listed) return failure(address, listed.error());
  if (listed->status == 401 || listed->status == 403) return auth_required(address, token.has_value());
  if (!ok_status(listed->status)) return failure(address, "http status: " + std::to_string(listed->status));
  // The body's own failure, not the parse of the nothing it left.
  if (listed->unread) return failure(address, "读取 /v1/models 的回复失败：" + *listed->unread);
  auto models = json_strict::read<ModelsResponse>(listed->body);
  if (!models) return failure(address, "解析 /v1/models 失败：" + models.error().text());
  std::vector<std::string> ids;
  // These entries carry no type or state, so embedding models are not filtered out here and the
  // server's order stands.
  for (auto& m : models->data) ids.push_back(std::move(m.id));
  return success(address, std::move(ids));
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, V0Entry& out) {
  json_strict::ObjectReader r(v, "struct V0Entry");
  r.accept_array().required("id", out.id).optional("type", out.type).optional("state", out.state);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, V0Response& out) {
  // An array is the list itself and must be taken before the ObjectReader, which looks for a
  // "data" member.
  if (v.get().is_array()) return json_strict::read_value(v, out.data);
  json_strict::ObjectReader r(v, "struct V0Response");
  r.optional("data", out.data);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelEntry& out) {
  json_strict::ObjectReader r(v, "struct ModelEntry");
  r.accept_array().required("id", out.id);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsResponse& out) {
  json_strict::ObjectReader r(v, "struct ModelsResponse");
  r.accept_array().optional("data", out.data);
  return r.finish();
}

// `kept` points into `entries`, and names are copied at the end. An entry without a type differs
// from both embedding strings and is therefore kept.
std::vector<std::string> v0_model_names(const std::vector<V0Entry>& entries) {
  std::vector<const V0Entry*> kept;
  for (const auto& e : entries)
    if (e.type != "embedding" && e.type != "embeddings") kept.push_back(&e);
  // Must be stable to keep the server order within both groups: a, b (loaded), c, d (loaded)
  // becomes b, d, a, c. A missing state counts as not loaded.
  std::stable_partition(kept.begin(), kept.end(), [](const V0Entry* e) { return e->state == "loaded"; });
  std::vector<std::string> names;
  for (const V0Entry* e : kept) names.push_back(e->id);
  return names;
}

std::string endpoint_url(std::string_view base, std::string_view path) {
  return providers::openai_compatible::endpoint_url(base, path);
}

// Hashes the bytes without trimming, so "t" and " t" differ, and an empty token has a fingerprint
// while an absent one has none. Callers that want blanks ignored must trim first, as detect()
// does.
std::optional<std::uint64_t> token_fingerprint(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  siphash::Hasher h(1, 3);
  h.write(*token);
  h.write_byte(0xFF);
  return h.finish();
}

DetectResult detect(std::optional<std::string_view> endpoint, std::optional<std::string_view> token) {
  const std::string address = ollama::address_of(endpoint, kDefaultEndpoint);
  std::optional<std::string> trimmed;
  // A blank token stays absent from here on: no Authorization header is sent, and the cache entry
  // is the one used without a token.
  if (token && !utf8::trim(*token).empty()) trimmed.emplace(utf8::trim(*token));
  // Trimming has already removed line breaks at the ends, so this catches those inside the token,
  // which cannot go into a header value.
  if (trimmed && utf8::has_control(*trimmed)) {
    DetectResult refused = failure(address, "已保存的 API Token 含非法字符，请重新填写");
    refused.error_kind = ollama::DetectErrorKind::AuthRequired;
    return refused;
  }
  Key key{address, token_fingerprint(trimmed)};
  if (auto cached = cache().fresh_answer(key)) return std::move(*cached);
  DetectResult result = probe(address, trimmed);
  // Plain failures are cached too: a server started just after a refused connection stays
  // unavailable until the entry ages or clear_detect_cache() drops it.
  if (!result.error_kind) cache().put(std::move(key), result);
  return result;
}

void clear_detect_cache(std::optional<std::string_view> endpoint) {
  if (!endpoint) {
    cache().erase_if([](const Key&) { return true; });
    return;
  }
  // Must derive the address exactly as detect() does, or the comparison with the cached keys would
  // miss.
  const std::string address = ollama::address_of(endpoint, kDefaultEndpoint);
  cache().erase_if([&](const Key& key) { return key.first == address; });
}

Result<void, endpoint_binding::Refusal> guard_token_endpoint(std::optional<std::string_view> endpoint,
                                                             std::optional<std::string_view> token) {
  // The root is taken before normalizing, so an endpoint given with or without "/v1" meets the
  // same binding.
  const std::string address = endpoint_binding::normalize(strip_v1(endpoint ? *endpoint : kDefaultEndpoint));
  const auto fingerprint = token_fingerprint(token);
  // Without a usable token the guard is asked directly, and its answer neither uses nor replaces
  // the remembered pass.
  if (!token || utf8::trim(*token).empty()) return endpoint_binding::guard(key_service(), kIdent, address, token);

  Memo& m = memo();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m.mu);
    // Noted before the guard reads the binding, so that a clearing during the read shows up as a
    // changed number.
    generation = m.generation.load();
    if (m.pass && m.pass->address == address && m.pass->fingerprint == fingerprint &&
        detect_cache::fresh(m.pass->at, detect_cache::now()))
      return {};
  }
  // Runs without the mutex, so invalidate_token_guard() need not wait for the keychain. A refusal
  // returns from here and is not remembered; the next call checks again.
  TRY(endpoint_binding::guard(key_service(), kIdent, address, token));
  // If generation 4 was noted and a clearing raised it to 5 meanwhile, the pass is not stored, yet
  // this caller still gets its success.
  std::lock_guard lock(m.mu);
  // A binding cleared meanwhile: this pass may predate it, so it is not remembered.
  if (m.generation.load() == generation)
    m.pass = GuardPass{.address = address, .at = detect_cache::now(), .fingerprint = fingerprint};
  return {};
}

// The reset drops a pass already stored, the raised generation stops one still being checked. Call
// it after the binding is gone: a check starting between an early call and the deletion could
// remember the old binding's pass.
void invalidate_token_guard() {
  Memo& m = memo();
  std::lock_guard lock(m.mu);
  ++m.generation;
  m.pass.reset();
}

std::uint64_t guard_pass_generation() { return memo().generation.load(); }

}  // namespace lorvix::ai::lmstudio
