/*
 * Reads and verifies signed JSON Web Tokens with OpenSSL. A caller first takes the algorithm and
 * kid from read_header, finds a matching Jwk in the result of read_key_set, turns it into a
 * VerifyingKey with to_verifying_key, and passes that to verify, which returns the payload. What
 * read_header gives is unproven until verify has succeeded and should serve just to choose the
 * key. The functions keep no state between calls; OpenSSL objects are held by owning pointers, so
 * each early return frees them.
 */
#include "app/auth/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/base/base64.hpp"

namespace lorvix::jwt {

namespace {

// One deleter with an overload per OpenSSL type, so that Owned works for all of them and picks the
// right free function at compile time.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Serves both directions, name to value and back. It holds more than verify accepts, so that a
// caller can name the refused algorithm; a name that is absent here, such as ES512 or none, counts
// as unknown.
constexpr std::array<std::pair<std::string_view, Algorithm>, 12> kNames = {{
    {"HS256", Algorithm::HS256}, {"HS384", Algorithm::HS384}, {"HS512", Algorithm::HS512},
    {"RS256", Algorithm::RS256}, {"RS384", Algorithm::RS384}, {"RS512", Algorithm::RS512},
    {"ES256", Algorithm::ES256}, {"ES384", Algorithm::ES384}, {"PS256", Algorithm::PS256},
    {"PS384", Algorithm::PS384}, {"PS512", Algorithm::PS512}, {"EdDSA", Algorithm::EdDSA},
}};

struct HeaderRecord {
  std::string alg;
  std::optional<std::string> kid;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, HeaderRecord& out) {
  json_strict::ObjectReader r(v, "struct Header");
  r.required("alg", out.alg);
  r.optional("kid", out.kid);
  return r.finish();
}

struct KeySet {
  std::vector<Jwk> keys;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, KeySet& out) {
  json_strict::ObjectReader r(v, "struct JwkSet");
  r.required("keys", out.keys);
  return r.finish();
}

// The name of the part goes in front of the error, so that a message tells which member or token
// part was bad.
Result<std::string> decode_part(std::string_view part, std::string_view what) {
  auto bytes = base64::decode_url_strict(part);
  if (!bytes) return fail(fmt::format("{}: invalid Base64url: {}", what, bytes.error()));
  return std::move(*bytes);
}

// b64 must hold a value: it is dereferenced unchecked. For RSA keys read by read_value below, n
// and e are known to be there.
Result<Owned<BIGNUM>> big_number(const std::optional<std::string>& b64, std::string_view what) {
  std::string bytes = TRY(decode_part(*b64, what));
  // BN_bin2bn would turn zero bytes into the number 0 without an error. The bytes are read
  // big-endian: the common exponent AQAB is 01 00 01, which gives 65537.
  if (bytes.empty()) return fail(fmt::format("{}: empty", what));
  Owned<BIGNUM> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                             nullptr));
  if (!bn) return fail(fmt::format("{}: not a number", what));
  return bn;
}

// The key from parameters, then OpenSSL's public-key check (an EC point off
// its curve, an even modulus and the like are refused here).
Result<std::shared_ptr<EVP_PKEY>> from_params(const char* type, const OSSL_PARAM* params) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1 || !raw)
    return fail(fmt::format("invalid {} key parameters", type));
  // Takes ownership before the check below, so a refused key is freed on return. Being shared, the
  // key can be copied from a cache without being made again.
  std::shared_ptr<EVP_PKEY> key(raw, Free{});
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Anything but 1 is a refusal; OpenSSL also reports errors with zero or negative values.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return fail(fmt::format("invalid {} public key", type));
  return key;
}

Result<std::shared_ptr<EVP_PKEY>> rsa_key(const Jwk& jwk) {
  auto n = TRY(big_number(jwk.n, "n"));
  auto e = TRY(big_number(jwk.e, "e"));
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to n and e and reads them in OSSL_PARAM_BLD_to_param, so both must
  // live until that call is done.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return fail(std::string("cannot build RSA parameters"));
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return fail(std::string("cannot build RSA parameters"));
  return from_params("RSA", params.get());
}

// crv, x and y must be present. size is the coordinate length of the group in bytes, 32 for P-256
// and 48 for P-384.
Result<std::shared_ptr<EVP_PKEY>> ec_key(const Jwk& jwk, const char* group, std::size_t size) {
  std::string x = TRY(decode_part(*jwk.x, "x"));
  std::string y = TRY(decode_part(*jwk.y, "y"));
  // Exact lengths are needed because the two are joined with no separator: a short x would shift y
  // inside the point.
  if (x.size() != size || y.size() != size)
    return fail(fmt::format("coordinates of {} bytes expected for {}", size, *jwk.crv));
  // The byte 04 marks an uncompressed point, x and y in full. For P-256 that makes 1 + 32 + 32 =
  // 65 bytes.
  std::string point = "\x04" + x + y;
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // A size of 0 lets OpenSSL measure the group name itself; the point is passed with its length,
  // as it may contain zero bytes.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return fail(std::string("cannot build EC parameters"));
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return fail(std::string("cannot build EC parameters"));
  return from_params("EC", params.get());
}

// r‖s of a JWS signature as the DER form OpenSSL verifies.
Result<std::string> ecdsa_der(std::string_view raw, std::size_t size) {
  // Both halves have a fixed width: for ES256 r is bytes 0 to 31 and s is bytes 32 to 63, 64 in
  // all. ES384 needs 96.
  if (raw.size() != 2 * size) return fail(fmt::format("signature of {} bytes, {} expected", raw.size(), 2 * size));
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  Owned<BIGNUM> r(BN_bin2bn(p, static_cast<int>(size), nullptr));
  Owned<BIGNUM> s(BN_bin2bn(p + size, static_cast<int>(size), nullptr));
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes r and s over only when it succeeds. Until then the Owned pointers must
  // keep them; afterwards they must let go, or both numbers would be freed twice.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
    return fail(std::string("cannot read the signature"));
  (void)r.release();  // owned by sig now
  (void)s.release();
  // With a null output this call only measures. The length varies, since DER drops leading zero
  // bytes and adds one where the top bit is set.
  const int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return fail(std::string("cannot encode the signature"));
  std::string der(static_cast<std::size_t>(n), '\0');
  // i2d_ECDSA_SIG moves the pointer it is given past the bytes written, so it gets a separate one.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

Failure failure(Failure::Kind kind, std::string reason) { return Failure{kind, std::move(reason)}; }

// An empty array passes, and then fails in verify as an invalid audience because nothing in it
// matches. The string test is what lets verify call get_ref on each element without a throw.
bool is_text_array(const nlohmann::json& j) {
  if (!j.is_array()) return false;
  for (const auto& e : j)
    if (!e.is_string()) return false;
  return true;
}

}  // namespace

// The match is exact, including case: "rs256" is unknown.
std::optional<Algorithm> algorithm_named(std::string_view name) {
  for (const auto& [n, alg] : kNames)
    if (n == name) return alg;
  return std::nullopt;
}

std::string_view name_of(Algorithm alg) {
  for (const auto& [n, a] : kNames)
    if (a == alg) return n;
  return "?";
}

Result<Header, HeaderError> read_header(std::string_view token) {
  const auto first = token.find('.');
  // Requires at least two dots before anything is decoded.
  if (first == std::string_view::npos || token.find('.', first + 1) == std::string_view::npos)
    return fail(HeaderError{false, "malformed token: three parts separated by \".\" expected"});
  auto bytes = decode_part(token.substr(0, first), "header");
  if (!bytes) return fail(HeaderError{false, std::move(bytes).error()});
  auto record = json_strict::read<HeaderRecord>(*bytes);
  if (!record) return fail(HeaderError{false, record.error().text()});
  auto alg = algorithm_named(record->alg);
  // The true flag separates a readable header with an unknown algorithm from a malformed one;
  // decode_id_token_claims maps the first to Signature and the second to Parse.
  if (!alg) return fail(HeaderError{true, fmt::format("unknown algorithm `{}`", record->alg)});
  return Header{*alg, std::move(record->kid)};
}

// Reads one key in two passes: first the type of each known member, then the members that this kty
// needs. The functions that build keys rely on the second pass and dereference those members
// unchecked.
json_strict::ReadResult<> read_value(const json_strict::Value& v, Jwk& out) {
  json_strict::ObjectReader r(v, "struct Jwk");
  r.required("kty", out.kty);
  r.optional("kid", out.kid);
  r.optional("use", out.use);
  r.optional("alg", out.alg);
  for (auto [name, field] : {std::pair{"n", &out.n}, std::pair{"e", &out.e}, std::pair{"crv", &out.crv},
                             std::pair{"x", &out.x}, std::pair{"y", &out.y}, std::pair{"k", &out.k}})
    r.optional(name, *field);
  // Must come before the kty rules, which look at values that are only usable if reading went
  // well.
  TRY(r.finish());
  auto needs = [&](std::initializer_list<std::pair<const char*, const std::optional<std::string>*>> members)
      -> json_strict::ReadResult<> {
    // The first absent member in the listed order is the one reported.
    for (auto [name, field] : members)
      if (!*field) return fail(v.error(fmt::format("missing field `{}`", name)));
    return {};
  };
  // oct, OKP and P-521 keys are accepted here although no verification key is made from them, so
  // their presence does not spoil a set that also holds usable keys.
  if (out.kty == "RSA") return needs({{"n", &out.n}, {"e", &out.e}});
  if (out.kty == "oct") return needs({{"k", &out.k}});
  if (out.kty == "EC") {
    TRY(needs({{"crv", &out.crv}, {"x", &out.x}, {"y", &out.y}}));
    if (*out.crv != "P-256" && *out.crv != "P-384" && *out.crv != "P-521")
      return fail(v.error(json_strict::detail::unknown_variant(*out.crv, {"P-256", "P-384", "P-521"})));
    return {};
  }
  if (out.kty == "OKP") {
    TRY(needs({{"crv", &out.crv}, {"x", &out.x}}));
    if (*out.crv != "Ed25519") return fail(v.error(json_strict::detail::unknown_variant(*out.crv, {"Ed25519"})));
    return {};
  }
  // An unknown kty fails this key and with it the whole set.
  return fail(v.error(json_strict::detail::unknown_variant(out.kty, {"EC", "RSA", "oct", "OKP"})));
}

Result<std::vector<Jwk>> read_key_set(std::string_view text) {
  auto set = TRY(as_text(json_strict::read<KeySet>(text)));
  return std::move(set.keys);
}

// For a key of another type or curve the result is a VerifyingKey without an OpenSSL key, not an
// error; verify then refuses it because get() is null.
Result<VerifyingKey> to_verifying_key(const Jwk& jwk) {
  VerifyingKey key;
  if (jwk.kty == "RSA") {
    key.family_ = VerifyingKey::Family::Rsa;
    key.key_ = TRY(rsa_key(jwk));
  } else if (jwk.kty == "EC" && jwk.crv == "P-256") {
    key.family_ = VerifyingKey::Family::P256;
    // prime256v1 is OpenSSL's name for P-256.
    key.key_ = TRY(ec_key(jwk, "prime256v1", 32));
  } else if (jwk.kty == "EC" && jwk.crv == "P-384") {
    key.family_ = VerifyingKey::Family::P384;
    key.key_ = TRY(ec_key(jwk, "secp384r1", 48));
  }
  return key;
}

// The order matters: the signature is checked over the text as received, and the payload is
// decoded and parsed only after it holds. The kind of Failure follows the stage, so a token with
// both a bad signature and a wrong issuer reports the signature.
Result<nlohmann::json, Failure> verify(std::string_view token, Algorithm alg, const VerifyingKey& key,
                                       const Rules& rules) {
  using Kind = Failure::Kind;
  const auto last = token.rfind('.');
  const auto first = token.find('.');
  // Equal positions mean there is just one dot, so the payload or the signature part is missing.
  if (first == std::string_view::npos || first == last) return fail(failure(Kind::Decode, "malformed token"));
  // Header, dot and payload still encoded, exactly the bytes that were signed; decoding and
  // encoding them again could change them.
  const std::string_view message = token.substr(0, last);
  auto signature = decode_part(token.substr(last + 1), "signature");
  if (!signature) return fail(failure(Kind::Decode, std::move(signature).error()));

  const EVP_MD* md = nullptr;
  VerifyingKey::Family wanted = VerifyingKey::Family::Rsa;
  std::size_t ec_size = 0;
  // Sets the digest, the key family and, for EC, the coordinate size. ec_size stays 0 for RSA,
  // which later means that the signature needs no conversion.
  switch (alg) {
    case Algorithm::RS256: md = EVP_sha256(); break;
    case Algorithm::RS384: md = EVP_sha384(); break;
    case Algorithm::RS512: md = EVP_sha512(); break;
    case Algorithm::ES256: md = EVP_sha256(), wanted = VerifyingKey::Family::P256, ec_size = 32; break;
    case Algorithm::ES384: md = EVP_sha384(), wanted = VerifyingKey::Family::P384, ec_size = 48; break;
    default: return fail(failure(Kind::Signature, fmt::format("algorithm {} is not accepted", name_of(alg))));
  }
  // The algorithm comes from the token and the key from the key set, so the two must be matched
  // here. ES256 with an RSA key, or ES384 with a P-256 key, ends at this point.
  if (key.family() != wanted || !key.get())
    return fail(failure(Kind::Signature, fmt::format("the key does not fit the algorithm {}", name_of(alg))));
  std::string sig = std::move(*signature);
  // A token carries an EC signature as two plain numbers, while OpenSSL expects DER. An RSA
  // signature is used as it is.
  if (ec_size > 0) {
    auto der = ecdsa_der(sig, ec_size);
    if (!der) return fail(failure(Kind::Signature, "invalid signature: " + der.error()));
    sig = std::move(*der);
  }
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // The RSA padding is left at OpenSSL's default, PKCS #1 v1.5, which is the one the RS algorithms
  // use.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1)
    return fail(failure(Kind::Signature, "the key cannot verify this algorithm"));
  // Only 1 means a match: 0 is a mismatch and a negative value an error, so a plain truth test
  // would let errors through.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return fail(failure(Kind::Signature, "invalid signature"));

  // message starts where token starts, so first, which lies before last, is a valid position in it
  // too.
  auto payload_bytes = decode_part(message.substr(first + 1), "payload");
  if (!payload_bytes) return fail(failure(Kind::Decode, std::move(payload_bytes).error()));
  auto payload = json_strict::parse(*payload_bytes);
  if (!payload) return fail(failure(Kind::Decode, "payload: " + payload.error().text()));
  // The claim look-ups below need an object; a signed array is valid JSON but has no claims.
  if (!payload->is_object()) return fail(failure(Kind::Decode, "payload: not a JSON object"));
  const nlohmann::json& claims = *payload;

  // Gives a pointer into payload, or null if the claim is absent; it stays valid until payload is
  // moved out at the end.
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto it = claims.find(name);
    return it == claims.end() ? nullptr : &*it;
  };
  const nlohmann::json* iss = member("iss");
  const nlohmann::json* aud = member("aud");
  const nlohmann::json* exp = member("exp");
  // Presence and type of iss, aud and exp come before all comparisons, so a missing exp is
  // reported even when the issuer is wrong too.
  if (!iss || !iss->is_string()) return fail(failure(Kind::MissingClaim, "iss"));
  if (!aud || !(aud->is_string() || is_text_array(*aud))) return fail(failure(Kind::MissingClaim, "aud"));
  if (!exp || !exp->is_number()) return fail(failure(Kind::MissingClaim, "exp"));
  // nbf is optional, but if present it must be a number.
  if (const nlohmann::json* nbf = member("nbf")) {
    if (!nbf->is_number()) return fail(failure(Kind::Decode, "invalid type for `nbf`: a number expected"));
    // With now 1000 and a leeway of 60, an nbf of 1060 passes and 1061 fails. Comparing as double
    // also handles a fractional nbf.
    if (nbf->get<double>() > static_cast<double>(rules.now + rules.leeway))
      return fail(failure(Kind::Claims, "the token is not valid yet (nbf)"));
  }
  // Compared as exact text, so a trailing slash makes another issuer.
  if (iss->get_ref<const std::string&>() != rules.issuer) return fail(failure(Kind::Claims, "invalid issuer"));
  // aud may be one string or an array; for an array this starts as false and the loop looks for
  // one equal member.
  bool audience = aud->is_string() && aud->get_ref<const std::string&>() == rules.audience;
  if (aud->is_array())
    for (const auto& a : *aud) audience = audience || a.get_ref<const std::string&>() == rules.audience;
  if (!audience) return fail(failure(Kind::Claims, "invalid audience"));
  return std::move(*payload);
}

}  // namespace lorvix::jwt
