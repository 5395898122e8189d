/*
 * Answers a small OpenID Connect sign-in over loopback TLS and lets a test steer it. A request
 * enters through the server's callback into State::answer, which logs it, takes a queued fault if
 * there is one, and otherwise dispatches by path to a handler that changes or reads the shared
 * State. A sign-in runs in order: authorize stores a code, token exchanges it for a refresh grant,
 * and later refreshes work on that grant. Handlers refuse by throwing Refusal, which answer turns
 * into an OAuth error body. The IdentityFake methods work on the same State under the same mutex,
 * so a test may change behaviour while requests run.
 */
#include "app/auth/testing/identity_fake.hpp"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "app/auth/cloud_api.hpp"
#include "app/auth/jwt.hpp"
#include "app/base/os/random.hpp"
#include "core/base/base64.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/sha256.hpp"
#include "core/base/url.hpp"

namespace lorvix::auth::testing {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test_http_server::Request;
using test_http_server::Response;

// Measured on the steady clock from Code::issued, so changes to the wall clock do not matter; a
// code exactly 600 s old still passes, since the check is a strict greater-than.
constexpr auto kCodeLifetime = std::chrono::seconds(600);

// One deleter for the OpenSSL and curl handles used here: the overload is picked by the pointer's
// type, so it serves both unique_ptr and the shared_ptr of a signing key.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

// For failures of the fake itself, as opposed to refuse(), which is for requests the service turns
// down. State::answer catches Refusal alone, so this exception passes through it and does not
// become an OAuth error.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("identity fake: ") + what);
}

std::string host_of(std::string_view origin) { return std::string(origin.substr(origin.find("://") + 3)); }

// The prefix tells the kinds apart in a log ("code-", "at-", "rt-") and keeps every stored token
// non-empty, so a request without the parameter, which reads as an empty string, matches no entry.
std::string random_token(std::string_view prefix) {
  auto hex = os::random_hex(16);
  check(bool(hex), "random bytes");
  return std::string(prefix) + *hex;
}

// ---- signing keys ----

struct SigningKey {
  // Has to be unique among the published keys, because State::key returns the first match.
  std::string kid;
  jwt::Algorithm alg;
  // Shared, so copying a SigningKey copies the handle and not the key; fakes in one process start
  // from the same underlying keys.
  std::shared_ptr<EVP_PKEY> pkey;
  // Zero marks an RSA key; public_jwk, sign and signed_token branch on this and not on the
  // algorithm.
  std::size_t ec_size = 0;  // coordinate bytes of an EC key
};

// Algorithms other than ES256 and ES384 yield a 2048-bit RSA key.
SigningKey new_key(std::string kid, jwt::Algorithm alg) {
  EVP_PKEY* raw = nullptr;
  std::size_t size = 0;
  if (alg == jwt::Algorithm::ES256) raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), size = 32;
  else if (alg == jwt::Algorithm::ES384) raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), size = 48;
  else raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
  check(raw != nullptr, "key generation");
  return SigningKey{std::move(kid), alg, std::shared_ptr<EVP_PKEY>(raw, Free{}), size};
}

// Big-endian bytes of one key number. With `pad` 0 the length is the number's own, as a JWK wants
// for RSA n and e (exponent 65537 becomes the three bytes 01 00 01); otherwise the result is
// filled with leading zeros to exactly `pad` bytes, as EC coordinates require.
std::string bn_bytes(EVP_PKEY* key, const char* param, std::size_t pad) {
  // Must start as null: OpenSSL then allocates the number, and ownership passes to `bn` below.
  BIGNUM* raw = nullptr;
  check(EVP_PKEY_get_bn_param(key, param, &raw) == 1, "reading a key parameter");
  std::unique_ptr<BIGNUM, Free> bn(raw);
  std::string out(pad ? pad : static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  check(BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) > 0,
        "writing a key parameter");
  return out;
}

// Reads the public numbers alone, so the private part of the key does not reach the published set.
// The kid written here is what a verifier matches against a token's header.
ordered_json public_jwk(const SigningKey& k) {
  ordered_json j;
  if (k.ec_size == 0) {
    j["kty"] = "RSA";
    j["kid"] = k.kid;
    j["use"] = "sig";
    j["alg"] = std::string(jwt::name_of(k.alg));
    j["n"] = base64::encode_url(bn_bytes(k.pkey.get(), OSSL_PKEY_PARAM_RSA_N, 0));
    j["e"] = base64::encode_url(bn_bytes(k.pkey.get(), OSSL_PKEY_PARAM_RSA_E, 0));
  } else {
    j["kty"] = "EC";
    j["kid"] = k.kid;
    j["use"] = "sig";
    j["alg"] = std::string(jwt::name_of(k.alg));
    j["crv"] = k.ec_size == 32 ? "P-256" : "P-384";
    j["x"] = base64::encode_url(bn_bytes(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, k.ec_size));
    j["y"] = base64::encode_url(bn_bytes(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, k.ec_size));
  }
  return j;
}

// With the digest of `alg` (RS384 and RS512 on an RSA key too).
std::string sign(const SigningKey& k, jwt::Algorithm alg, std::string_view message) {
  const EVP_MD* md = alg == jwt::Algorithm::ES384 || alg == jwt::Algorithm::RS384 ? EVP_sha384()
                     : alg == jwt::Algorithm::RS512                                 ? EVP_sha512()
                                                                                    : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, k.pkey.get()) == 1, "signing");
  std::size_t n = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  // With a null buffer this call reports just the largest size the signature may take; the second
  // call writes it and sets `n` to the real length.
  check(EVP_DigestSign(ctx.get(), nullptr, &n, msg, message.size()) == 1, "signing");
  std::string sig(n, '\0');
  check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, msg, message.size()) == 1,
        "signing");
  // An ECDSA signature in DER is often shorter than the reported maximum, and the unused tail must
  // not be parsed or encoded.
  sig.resize(n);
  if (k.ec_size == 0) return sig;
  // JWS writes an ECDSA signature as r‖s of fixed width.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  // d2i_ECDSA_SIG advances the pointer it is given, hence the separate `p`.
  std::unique_ptr<ECDSA_SIG, Free> parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  check(parsed != nullptr, "reading the signature");
  // DER stores r and s without leading zeros, so their lengths vary; padding both to the
  // coordinate size fixes the total at 64 bytes for P-256 and 96 for P-384, with s starting at
  // ec_size.
  std::string raw(2 * k.ec_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), out, static_cast<int>(k.ec_size));
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), out + k.ec_size, static_cast<int>(k.ec_size));
  return raw;
}

// The first keys of a process are made once: RSA generation is slow under
// the sanitizers, and every fake starts from the same three.
const std::vector<SigningKey>& initial_keys() {
  static const std::vector<SigningKey> keys = {new_key("rsa-1", jwt::Algorithm::RS256),
                                               new_key("ec-1", jwt::Algorithm::ES256),
                                               new_key("ec384-1", jwt::Algorithm::ES384)};
  return keys;
}

// ---- requests ----

struct Refusal {
  int status;
  std::string error;
  std::string description;
};

// Being noreturn, it lets code after a check rely on the check having passed, and lets token() end
// on a call to it without a return statement.
[[noreturn]] void refuse(std::string error, std::string description, int status = 400) {
  throw Refusal{status, std::move(error), std::move(description)};
}

// Used for tokens, keys and refusals alike; no-store keeps a client's HTTP cache from replaying an
// earlier answer.
Response json_answer(const ordered_json& body, int status = 200) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = body.dump();
  return r;
}

// The first value wins when a name is repeated, and an absent field reads as an empty string.
// Where absence must be told from emptiness, use has_param; where repeats count, walk the fields
// as authorize does for "resource".
std::string param(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

bool has_param(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return true;
  return false;
}

// The path decides, without the query; host and method are not looked at, so both origins share
// one set of paths.
Endpoint endpoint_of(const Request& req) {
  const std::string_view path = url::target_path(req.target);
  if (path == "/oidc/auth") return Endpoint::auth;
  if (path == "/oidc/token") return Endpoint::token;
  if (path == "/oidc/jwks") return Endpoint::jwks;
  if (path.starts_with("/avatars/")) return Endpoint::avatar;
  return Endpoint::other;
}

// What authorize saw, kept so that token can hold the exchange to it. The user is a copy: a
// set_user between sign-in and exchange does not change whom the code stands for.
struct Code {
  std::string challenge;
  std::string client_id;
  std::string redirect_uri;
  std::vector<std::string> resources;
  User user;
  std::chrono::steady_clock::time_point issued;
  bool used = false;
};

// What a refresh token stands for. It keeps the full resource list of the sign-in, so one refresh
// token can obtain access tokens for each of those resources in turn.
struct Grant {
  User user;
  std::vector<std::string> resources;
};

struct Avatar {
  std::string bytes;
  std::string content_type;
};

}  // namespace

// Owned jointly by the fake and the server's callback. Apart from answer, which locks for itself,
// the methods expect the caller to hold `mutex`; it is not recursive, so they must not take it
// again.
struct IdentityFake::State {
  mutable std::mutex mutex;  // guards everything below; the server thread and the test's
  User user{.sub = "user-1", .email = "teacher@example.com", .name = "王老师", .picture = std::nullopt};
  bool deny_next = false;
  // Used codes stay in the map, marked, and a second exchange is refused by that mark.
  std::map<std::string, Code> codes;
  std::map<std::string, Grant> refresh_tokens;  // the live ones
  RefreshAnswer refresh_answer = RefreshAnswer::rotate;
  bool id_token_on_refresh = true;
  // Looked at by the token endpoint alone: sign-in still approves such a resource, and the refusal
  // comes at the exchange or refresh.
  std::set<std::string> refused_resources;
  std::function<void(const std::string&, const std::string&, const std::string&)> access_hook;
  std::vector<SigningKey> keys;  // published, in order
  std::string current_kid = "rsa-1";
  int generation = 1;
  std::map<std::string, Avatar> avatars;
  // One queue per endpoint, first in, first out; each request of that endpoint takes at most one
  // entry.
  std::map<Endpoint, std::deque<Fault>> faults;
  std::vector<std::shared_ptr<test_http_server::Hold>> held;
  std::map<Endpoint, std::size_t> counts;
  std::vector<Recorded> log;

  // The reference points into `keys`, which rotate_keys replaces, so it must not outlive the lock.
  const SigningKey& key(std::string_view kid) const {
    for (const auto& k : keys)
      if (k.kid == kid) return k;
    throw std::runtime_error("identity fake: no key " + std::string(kid));
  }

  // Optional profile fields without a value are left out and not written as null. Times are whole
  // seconds since the epoch, from the system clock because a verifier compares them with its own:
  // iat 1000 gives exp 4600.
  ordered_json claims_of(const User& u) const {
    ordered_json c;
    c["iss"] = std::string(cloud_api::kIdentityOrigin) + "/oidc";
    c["aud"] = std::string(cloud_api::kClientId);
    c["sub"] = u.sub;
    if (u.email) c["email"] = *u.email;
    if (u.name) c["name"] = *u.name;
    if (u.picture) c["picture"] = *u.picture;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    c["iat"] = now;
    c["exp"] = now + 3600;
    return c;
  }

  std::string signed_token(const ordered_json& header, const ordered_json& claims, std::string_view kid) const {
    const SigningKey& k = key(kid);
    jwt::Algorithm alg = k.alg;
    // The header is encoded as given, and only RS384 or RS512 on an RSA key changes how the
    // signature is made. A header naming ES256 with kid "rsa-1" is thus still signed by RS256,
    // which lets a test build tokens whose header and signature disagree.
    if (auto named = header.find("alg"); k.ec_size == 0 && named != header.end() && named->is_string()) {
      auto a = jwt::algorithm_named(named->get<std::string>());
      if (a == jwt::Algorithm::RS384 || a == jwt::Algorithm::RS512) alg = *a;
    }
    const std::string message = base64::encode_url(header.dump()) + "." + base64::encode_url(claims.dump());
    return message + "." + base64::encode_url(sign(k, alg, message));
  }

  std::string id_token_of(const User& u) const {
    const SigningKey& k = key(current_kid);
    ordered_json header = {{"alg", std::string(jwt::name_of(k.alg))}, {"typ", "JWT"}, {"kid", k.kid}};
    return signed_token(header, claims_of(u), k.kid);
  }

  using Issued = std::vector<std::tuple<std::string, std::string, std::string>>;

  // An access token for `resource` (recorded for the hook, which runs after the lock).
  std::string access_token(const User& u, const std::string& resource, Issued& issued) {
    std::string token = random_token("at-");
    issued.emplace_back(token, u.sub, resource);
    return token;
  }

  // Checks first, then changes state: a refused request neither creates a code nor uses up a
  // pending deny_next. Refusals are JSON answers and not redirects, so browse reports them as
  // errors.
  Response authorize(const Request& req) {
    const std::string_view target = req.target;
    const auto q = target.find('?');
    const auto fields = url::form_pairs(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    if (param(fields, "client_id") != cloud_api::kClientId) refuse("invalid_client", "unknown client");
    if (param(fields, "redirect_uri") != "lorvix://callback") refuse("invalid_request", "redirect_uri");
    if (param(fields, "response_type") != "code") refuse("unsupported_response_type", "code only");
    if (!param(fields, "scope").starts_with("openid")) refuse("invalid_scope", "openid scope needed");
    // An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url, which is always 43
    // characters.
    if (param(fields, "code_challenge_method") != "S256" || param(fields, "code_challenge").size() != 43)
      refuse("invalid_request", "an S256 code challenge is needed");
    // Asks for presence alone; an empty state is accepted and sent back empty.
    if (!has_param(fields, "state")) refuse("invalid_request", "state");
    const std::string state = param(fields, "state");
    std::string location = "lorvix://callback?";
    if (std::exchange(deny_next, false)) {
      location += "error=access_denied&state=" + url::percent_encode(state, "-._~");
    } else {
      std::vector<std::string> resources;
      // "resource" may be repeated, once per service the client wants, so all values are collected
      // where param would give the first.
      for (const auto& [k, v] : fields)
        if (k == "resource") resources.push_back(v);
      const std::string code = random_token("code-");
      codes[code] = Code{param(fields, "code_challenge"), param(fields, "client_id"), param(fields, "redirect_uri"),
                         std::move(resources), user, std::chrono::steady_clock::now(), false};
      // The state is the client's own text; encoding it keeps a "&" or "=" inside from splitting
      // the callback's query.
      location += "code=" + code + "&state=" + url::percent_encode(state, "-._~");
    }
    return Response::redirect(location, 302);
  }

  ordered_json token_answer(const User& u, const std::string& resource, std::optional<std::string> refresh,
                            bool with_id, Issued& issued) {
    ordered_json answer;
    answer["access_token"] = access_token(u, resource, issued);
    answer["expires_in"] = 3600;
    answer["token_type"] = "Bearer";
    answer["scope"] = "openid profile email offline_access";
    // A present but empty string still writes the field, so RefreshAnswer::empty gives
    // "refresh_token": "" while omit gives no field at all.
    if (refresh) answer["refresh_token"] = *refresh;
    if (with_id) answer["id_token"] = id_token_of(u);
    return answer;
  }

  // Handles both grants; the client is checked before either, with 401 where the other refusals
  // use 400.
  Response token(const Request& req, Issued& issued) {
    const auto fields = url::form_pairs(req.body);
    const std::string grant = param(fields, "grant_type");
    if (param(fields, "client_id") != cloud_api::kClientId) refuse("invalid_client", "unknown client", 401);
    const std::string resource = param(fields, "resource");
    if (grant == "authorization_code") {
      auto it = codes.find(param(fields, "code"));
      if (it == codes.end() || it->second.used || std::chrono::steady_clock::now() - it->second.issued > kCodeLifetime)
        refuse("invalid_grant", "unknown, used or expired code");
      Code& code = it->second;
      if (param(fields, "redirect_uri") != code.redirect_uri) refuse("invalid_grant", "redirect_uri differs");
      // PKCE: hashing the verifier and encoding it must reproduce the challenge stored at sign-in,
      // which ties the exchange to whoever started it.
      if (base64::encode_url(sha256::raw(param(fields, "code_verifier"))) != code.challenge)
        refuse("invalid_grant", "code_verifier does not match the challenge");
      if (std::find(code.resources.begin(), code.resources.end(), resource) == code.resources.end() ||
          refused_resources.contains(resource))
        refuse("invalid_target", "resource not granted");
      // Set after all checks, so an exchange refused for a wrong verifier or resource leaves the
      // code usable until it expires.
      code.used = true;
      const std::string refresh = random_token("rt-");
      refresh_tokens[refresh] = Grant{code.user, code.resources};
      return json_answer(token_answer(code.user, resource, refresh, true, issued));
    }
    if (grant == "refresh_token") {
      const std::string presented = param(fields, "refresh_token");
      auto it = refresh_tokens.find(presented);
      if (it == refresh_tokens.end()) refuse("invalid_grant", "unknown or revoked refresh token");
      // A copy, because rotation erases the entry `it` points to and the grant is still needed for
      // the new token and the answer.
      const Grant g = it->second;
      if (refused_resources.contains(resource) ||
          std::find(g.resources.begin(), g.resources.end(), resource) == g.resources.end())
        refuse("invalid_target", "resource not granted");
      std::optional<std::string> next;
      // Only rotate touches the stored tokens. With same, omit and empty the presented token stays
      // live and can be used again.
      switch (refresh_answer) {
        case RefreshAnswer::rotate:
          next = random_token("rt-");
          refresh_tokens.erase(it);
          refresh_tokens[*next] = g;
          break;
        case RefreshAnswer::same: next = presented; break;
        case RefreshAnswer::omit: break;
        case RefreshAnswer::empty: next = std::string(); break;
      }
      return json_answer(token_answer(g.user, resource, next, id_token_on_refresh, issued));
    }
    refuse("unsupported_grant_type", grant);
  }

  Response jwks_answer() const {
    ordered_json set = {{"keys", ordered_json::array()}};
    for (const auto& k : keys) set["keys"].push_back(public_jwk(k));
    return json_answer(set);
  }

  // The substr cannot run past the end, because endpoint_of sends here only paths that begin with
  // "/avatars/".
  Response avatar(const Request& req) const {
    const std::string name(url::target_path(req.target).substr(std::string_view("/avatars/").size()));
    auto it = avatars.find(name);
    if (it == avatars.end()) return Response::text("no such picture", 404);
    Response r;
    r.headers.emplace_back("Content-Type", it->second.content_type);
    r.body = it->second.bytes;
    return r;
  }

  // Works in two locked steps: the first logs the request and takes its fault, the second applies
  // it. Between them other requests may run, so arrival in the log does not mean the request has
  // taken effect.
  Response answer(const Request& req) {
    const Endpoint endpoint = endpoint_of(req);
    Recorded recorded{endpoint, req.method, req.target, req.headers, req.body};
    std::optional<Fault> f;
    // The hold is registered under the same lock that counts the request, so a
    // test that sees the count and releases cannot miss it.
    std::shared_ptr<test_http_server::Hold> hold;
    {
      std::lock_guard lock(mutex);
      ++counts[endpoint];
      log.push_back(recorded);
      if (auto q = faults.find(endpoint); q != faults.end() && !q->second.empty()) {
        f = std::move(q->second.front());
        q->second.pop_front();
      }
      if (f && f->hold) {
        hold = std::make_shared<test_http_server::Hold>();
        held.push_back(hold);
      }
    }
    // Returns before the dispatch, so codes and tokens stay as they were and the client can repeat
    // the same request.
    if (f && f->status) {
      Response canned;
      canned.status = *f->status;
      canned.headers = f->headers;
      canned.body = f->body;
      canned.delay = f->delay;
      canned.drop = f->drop;
      return canned;
    }
    Response out;
    Issued issued;
    std::function<void(const std::string&, const std::string&, const std::string&)> access;
    {
      // One lock spans the whole handler, so of two requests presenting the same code or rotating
      // token, the second sees the result of the first.
      std::lock_guard lock(mutex);
      try {
        switch (endpoint) {
          case Endpoint::auth: out = authorize(req); break;
          case Endpoint::token: out = token(req, issued); break;
          case Endpoint::jwks: out = jwks_answer(); break;
          case Endpoint::avatar: out = avatar(req); break;
          case Endpoint::other: out = Response::text("not found", 404); break;
        }
      } catch (const Refusal& r) {
        out = json_answer(ordered_json{{"error", r.error}, {"error_description", r.description}}, r.status);
      }
      access = access_hook;
      // The state has already changed here. A dropped or held token answer therefore leaves the
      // code used or the refresh token rotated although the client has not received the new one.
      if (f) {
        out.delay = f->delay;
        out.drop = f->drop;
        out.hold = hold;
      }
    }
    // The hook was copied under the lock and runs after it, so it may call methods of the fake
    // without deadlock; replacing the hook meanwhile does not disturb this call.
    if (access)
      for (const auto& [token, sub, resource] : issued) access(token, sub, resource);
    return out;
  }
};

// Setting the status is what makes a fault canned; without one the request is processed and the
// fault just shapes delivery.
Fault Fault::answer(int status, std::string body, test_http_server::Headers headers) {
  return Fault{.status = status, .body = std::move(body), .headers = std::move(headers)};
}

// The order matters: keys are in place before the server can be asked for them, the certificate
// must name both hosts, and the routes need the port of a running server.
IdentityFake::IdentityFake() : state_(std::make_shared<State>()) {
  state_->keys = initial_keys();
  root_pem_ = ca_.root_pem();
  const std::string identity_host = host_of(cloud_api::kIdentityOrigin);
  const std::string avatar_host = host_of(kAvatarOrigin);
  server_ = std::make_unique<test_http_server::Server>(
      [state = state_](const Request& req) { return state->answer(req); }, ca_.issue({identity_host, avatar_host}));
  for (std::string_view origin : {cloud_api::kIdentityOrigin, kAvatarOrigin}) {
    auto route = http_agent::testing::Route::create_tls(std::string(origin), server_->port(), root_pem_);
    check(bool(route), "a TLS route");
    routes_.push_back(std::move(*route));
  }
}

// Held answers are let go first, while the server still exists to send them; then the routes go,
// so that the origins stop leading to the port before the server behind it is destroyed.
IdentityFake::~IdentityFake() {
  release_held();
  routes_.clear();
  server_.reset();
}

std::uint16_t IdentityFake::port() const { return server_->port(); }
const std::string& IdentityFake::root_pem() const { return root_pem_; }

// Affects later authorizations; codes and refresh tokens already issued keep their own copy of the
// user.
void IdentityFake::set_user(User user) {
  std::lock_guard lock(state_->mutex);
  state_->user = std::move(user);
}

User IdentityFake::user() const {
  std::lock_guard lock(state_->mutex);
  return state_->user;
}

void IdentityFake::deny_next() {
  std::lock_guard lock(state_->mutex);
  state_->deny_next = true;
}

// Approval and denial are both a 302, so both return a callback URL and the caller reads "code" or
// "error" from it. Any other status, such as the 400 of a refused request, is a failure.
Result<std::string> IdentityFake::browse(std::string_view authorization_url) const {
  std::unique_ptr<CURL, Free> curl(curl_easy_init());
  if (!curl) return fail("curl");
  const std::string target(authorization_url);
  const std::string host = host_of(cloud_api::kIdentityOrigin);
  // Sends the connection to the loopback port while the URL's host stays in place for SNI and the
  // certificate check. The entry covers the identity host on port 443 and no other.
  std::unique_ptr<curl_slist, Free> connect_to(
      curl_slist_append(nullptr, fmt::format("{}:443:127.0.0.1:{}", host, port()).c_str()));
  curl_blob root{const_cast<char*>(root_pem_.data()), root_pem_.size(), CURL_BLOB_COPY};
  std::string location;
  // curl passes one header line at a time, with its line ending and without a terminating zero.
  // The unary plus turns the lambda into the plain function pointer that the variadic
  // curl_easy_setopt needs.
  auto on_header = +[](char* data, std::size_t size, std::size_t n, void* user) -> std::size_t {
    std::string_view line(data, size * n);
    if (line.size() > 9 && (line.starts_with("Location:") || line.starts_with("location:"))) {
      line.remove_prefix(9);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      *static_cast<std::string*>(user) = std::string(line);
    }
    // Returning any other count would make curl abort the transfer.
    return size * n;
  };
  auto discard = +[](char*, std::size_t size, std::size_t n, void*) -> std::size_t { return size * n; };
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &root);
  // Ignores proxies set in the environment, which could not reach the loopback server on the
  // test's behalf.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Bounds the whole transfer in seconds, so an authorization answer held by a fault ends in an
  // error here instead of blocking forever.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &location);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
  if (CURLcode rc = curl_easy_perform(curl.get()); rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 302 || location.empty()) return fail(fmt::format("the authorization page answered {}", status));
  return location;
}

// Stores a grant as the code exchange would, so the refresh token works at the token endpoint. No
// request is made: counters, log and faults are untouched, and refused resources are not
// consulted.
TokenSet IdentityFake::issue_session(const User& user) {
  State::Issued issued;
  TokenSet set;
  std::function<void(const std::string&, const std::string&, const std::string&)> access;
  {
    std::lock_guard lock(state_->mutex);
    set.access_token = state_->access_token(user, std::string(cloud_api::kProductionOrigin), issued);
    set.refresh_token = random_token("rt-");
    state_->refresh_tokens[set.refresh_token] =
        Grant{user, {std::string(cloud_api::kProductionOrigin), std::string(cloud_api::kSyncResource)}};
    set.id_token = state_->id_token_of(user);
    access = state_->access_hook;
  }
  if (access)
    for (const auto& [token, sub, resource] : issued) access(token, sub, resource);
  return set;
}

void IdentityFake::set_refresh_answer(RefreshAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->refresh_answer = answer;
}

void IdentityFake::set_id_token_on_refresh(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->id_token_on_refresh = on;
}

// There is no way to take this back; the resource stays refused for the life of the fake.
void IdentityFake::refuse_resource(std::string resource) {
  std::lock_guard lock(state_->mutex);
  state_->refused_resources.insert(std::move(resource));
}

// An unknown token is ignored. Access tokens already issued are not affected, and the next refresh
// with this token gets invalid_grant.
void IdentityFake::revoke_refresh_token(std::string_view token) {
  std::lock_guard lock(state_->mutex);
  state_->refresh_tokens.erase(std::string(token));
}

// Holds a single hook: a new one replaces the old, and an empty function turns it off. It runs on
// the thread that answers the request, or on the caller's for issue_session.
void IdentityFake::on_access_token(
    std::function<void(const std::string&, const std::string&, const std::string&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->access_hook = std::move(hook);
}

std::string IdentityFake::current_kid() const {
  std::lock_guard lock(state_->mutex);
  return state_->current_kid;
}

// The first call moves the generation from 1 to 2 and publishes "rsa-2" and "ec-2". All earlier
// keys go, the ES384 one included, so minting with an old kid throws from then on.
void IdentityFake::rotate_keys() {
  std::lock_guard lock(state_->mutex);
  const int g = ++state_->generation;
  std::vector<SigningKey> fresh = {new_key(fmt::format("rsa-{}", g), jwt::Algorithm::RS256),
                                   new_key(fmt::format("ec-{}", g), jwt::Algorithm::ES256)};
  // Replaced after both keys exist, so a failed generation leaves the published set as it was.
  state_->keys = std::move(fresh);
  state_->current_kid = state_->keys.front().kid;
}

ordered_json IdentityFake::standard_claims(const User& user) const {
  std::lock_guard lock(state_->mutex);
  return state_->claims_of(user);
}

std::string IdentityFake::id_token(const User& user) const {
  std::lock_guard lock(state_->mutex);
  return state_->id_token_of(user);
}

std::string IdentityFake::mint(const ordered_json& header, const ordered_json& claims, std::string_view kid) const {
  std::lock_guard lock(state_->mutex);
  return state_->signed_token(header, claims, kid);
}

// Involves no key, so the signature may be anything; an empty one gives a token that ends in a
// dot.
std::string IdentityFake::mint_with_signature(const ordered_json& header, const ordered_json& claims,
                                              std::string_view signature) {
  return base64::encode_url(header.dump()) + "." + base64::encode_url(claims.dump()) + "." +
         base64::encode_url(signature);
}

// Parses the body the endpoint would send, so both views agree; as no request is made, the jwks
// counter does not move.
ordered_json IdentityFake::jwks() const {
  std::lock_guard lock(state_->mutex);
  return ordered_json::parse(state_->jwks_answer().body);
}

// A name set twice keeps the later picture. It must equal the path text after "/avatars/", where
// avatar() looks it up.
void IdentityFake::set_avatar(std::string name, std::string bytes, std::string content_type) {
  std::lock_guard lock(state_->mutex);
  state_->avatars[std::move(name)] = Avatar{std::move(bytes), std::move(content_type)};
}

std::string IdentityFake::avatar_url(std::string_view name) {
  return fmt::format("{}/avatars/{}", kAvatarOrigin, name);
}

void IdentityFake::fault(Endpoint endpoint, Fault f) {
  std::lock_guard lock(state_->mutex);
  state_->faults[endpoint].push_back(std::move(f));
}

// Takes the list under the lock and releases outside it, so woken answers do not contend for the
// mutex. It covers the holds registered so far; a request held later needs another call.
void IdentityFake::release_held() {
  std::vector<std::shared_ptr<test_http_server::Hold>> held;
  {
    std::lock_guard lock(state_->mutex);
    held.swap(state_->held);
  }
  for (auto& h : held) h->release();
}

// Counts arrivals, canned and dropped answers included; an endpoint not yet asked gives 0.
std::size_t IdentityFake::count(Endpoint endpoint) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->counts.find(endpoint);
  return it == state_->counts.end() ? 0 : it->second;
}

std::vector<Recorded> IdentityFake::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}


}  // namespace lorvix::auth::testing
