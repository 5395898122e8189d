/*
 * Turns an identity token into a SessionInfo, or into a LogtoError whose kind tells which stage
 * refused it. The header is read first and picks the key: from the cached key set if that is fresh
 * and holds the kid, otherwise from a new fetch that replaces the whole set. The JWK is made into
 * a verification key, signature and claims are checked, and only then are the identity fields
 * read. Threads share the cache under one mutex, and a generation number tells a late writer
 * whether its entry is still the current one.
 */
#include "app/auth/id_token.hpp"

#include <mutex>

#include "app/base/net/http_agent.hpp"
#include "app/base/os/clock.hpp"

namespace lorvix::oauth {

namespace {

using Kind = LogtoError::Kind;

std::mutex cache_mutex;
std::optional<jwks::CacheEntry> cache;  // guarded by cache_mutex; never held across the fetch
std::uint64_t cache_generation = 0;     // guarded by cache_mutex; one more at every replacement

struct Claims {
  std::string sub;
  std::optional<std::string> email, name, picture;
};

Result<void> read_value(const json_strict::Value& v, Claims& out) {
  json_strict::ObjectReader r(v, "struct Claims");
  r.required("sub", out.sub);
  r.optional("email", out.email);
  r.optional("name", out.name);
  r.optional("picture", out.picture);
  return r.finish();
}

// The first match wins, so of two keys with the same kid the later one is not used; a key without
// a kid is skipped.
std::optional<std::size_t> first_with_kid(const std::vector<jwt::Jwk>& keys, std::string_view kid) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].kid && *keys[i].kid == kid) return i;
  return std::nullopt;
}

// Keeps a key made outside the lock, if the entry it came from is still there.
void remember(std::uint64_t generation, std::size_t index, const jwt::VerifyingKey& key) {
  // The entry can be replaced while its key is being made: a key from generation 5 is dropped once
  // generation 6 is in place, since the same index may now stand for another key. A cleared cache
  // drops it too.
  std::lock_guard lock(cache_mutex);
  if (cache && cache_generation == generation && index < cache->made.size()) cache->made[index] = key;
}

// read_header also knows the HS, PS and EdDSA names, so this list is what turns them away before a
// key is looked up.
bool accepted(jwt::Algorithm alg) {
  using A = jwt::Algorithm;
  return alg == A::ES256 || alg == A::ES384 || alg == A::RS256 || alg == A::RS384 || alg == A::RS512;
}

Result<std::vector<jwt::Jwk>, LogtoError> fetch_key_set(const OAuthProviderConfig& config) {
  const http_agent::Agent agent(http_agent::Options{.timeout = std::chrono::seconds(jwks::kFetchTimeoutSecs),
                                                    .connect_timeout = true,
                                                    .status_as_error = true,
                                                    .https_only = true,
                                                    .env_proxy = true,
                                                    .guard = std::nullopt});
  auto sent = agent.call(http_agent::Request::get(jwks_endpoint(config)));
  if (!sent) {
    const auto& e = sent.error();
    // Only these two statuses empty the cache; after other failures the old entry stays and, while
    // fresh, still serves the kids it holds.
    if (e.kind == http_agent::ErrorKind::status && (e.status == 400 || e.status == 401)) {
      std::lock_guard lock(cache_mutex);
      cache.reset();
      return fail(LogtoError::of(Kind::Jwks, "JWKS 端点返 401，缓存已清空"));
    }
    return fail(map_http_error(e));
  }
  auto body = std::move(*sent).into_string();
  Result<std::vector<jwt::Jwk>> keys = body ? jwt::read_key_set(*body)
                                            : Result<std::vector<jwt::Jwk>>(fail(std::move(body).error().message));
  if (!keys) return fail(LogtoError::of(Kind::Parse, "JWKS 响应 JSON 解析失败：" + keys.error()));
  return std::move(*keys);
}

LogtoError verification_failure(const jwt::Failure& f) {
  using F = jwt::Failure::Kind;
  switch (f.kind) {
    case F::MissingClaim: return LogtoError::of(Kind::Signature, "id_token 缺必填 claim：" + f.reason);
    case F::Claims: return LogtoError::of(Kind::Signature, "JWT claims 校验失败：" + f.reason);
    case F::Signature: return LogtoError::of(Kind::Signature, "JWT 签名/算法校验失败：" + f.reason);
    case F::Decode: break;
  }
  return LogtoError::of(Kind::Parse, "JWT 解码失败：" + f.reason);
}

}  // namespace

namespace jwks::testing {

void clear_cache() {
  std::lock_guard lock(cache_mutex);
  cache.reset();
}

std::optional<CacheEntry> cache_copy() {
  std::lock_guard lock(cache_mutex);
  return cache;
}

}  // namespace jwks::testing

Result<SessionInfo, LogtoError> decode_id_token_claims(const OAuthProviderConfig& config, std::string_view id_token) {
  auto header = jwt::read_header(id_token);
  if (!header) {
    if (header.error().unsupported_algorithm)
      return fail(LogtoError::of(Kind::Signature,
                                 "不支持的签名算法（仅接受 RSA/EC 非对称签名算法）：" + header.error().reason));
    return fail(LogtoError::of(Kind::Parse, "id_token header 解析失败：" + header.error().reason));
  }
  if (!header->kid) return fail(LogtoError::of(Kind::Signature, "id_token header 缺 kid"));
  if (!accepted(header->alg))
    return fail(LogtoError::of(Kind::Signature, "不支持的签名算法：" + std::string(jwt::name_of(header->alg)) +
                                                    "（仅接受 RSA/EC 非对称签名算法）"));
  const std::string& kid = *header->kid;

  std::optional<jwt::Jwk> jwk;
  std::optional<jwt::VerifyingKey> made;
  std::optional<std::size_t> index;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache_mutex);
    // An age of 2999 s is fresh, 3000 s is not. A stale entry and a fresh one without the kid both
    // leave jwk empty, which leads to the fetch below.
    if (cache && os::monotonic_now() - cache->fetched_at < jwks::kFreshFor) {
      if ((index = first_with_kid(cache->keys, kid))) {
        // Copies, because another thread may replace the entry as soon as the lock is released.
        jwk = cache->keys[*index];
        made = cache->made[*index];
        generation = cache_generation;
      }
    }
  }
  if (!jwk) {
    auto keys = TRY(fetch_key_set(config));
    index = first_with_kid(keys, kid);
    if (index) jwk = keys[*index];
    {
      std::lock_guard lock(cache_mutex);
      // Taken before keys is moved away, so that made gets one empty slot per key.
      const std::size_t n = keys.size();
      cache = jwks::CacheEntry{std::move(keys), os::monotonic_now(),
                               std::vector<std::optional<jwt::VerifyingKey>>(n)};
      generation = ++cache_generation;
    }
    // Reported after the new set is stored, so later tokens with other kids can use what this
    // fetch brought.
    if (!jwk) return fail(LogtoError::of(Kind::Jwks, "JWKS 中未找到 kid=" + kid + " 对应公钥"));
  }
  if (!made) {
    auto key = jwt::to_verifying_key(*jwk);
    // A failed conversion is not remembered: the next token with this kid tries again from the
    // cached JWK.
    if (!key) return fail(LogtoError::of(Kind::Parse, "JWK 解析为解码公钥失败：" + key.error()));
    remember(generation, *index, *key);
    made = std::move(*key);
  }

  auto payload = jwt::verify(id_token, header->alg, *made,
                             jwt::Rules{.issuer = config.issuer, .audience = config.audience,
                                        .now = static_cast<std::int64_t>(os::now_secs()), .leeway = 60});
  if (!payload) return fail(verification_failure(payload.error()));
  // verify does not look at sub or the profile fields; a missing sub or an email that is not text
  // fails here, as Parse.
  auto claims = json_strict::from_value<Claims>(*payload);
  if (!claims) return fail(LogtoError::of(Kind::Parse, "JWT 解码失败：" + claims.error()));
  return SessionInfo{std::move(claims->sub), std::move(claims->email), std::move(claims->name),
                     std::move(claims->picture)};
}

}  // namespace lorvix::oauth
