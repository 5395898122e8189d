// JSON Web Tokens and Keys on OpenSSL 3, as far as identity-token checks
// need them: the protected header, key sets (RFC 7517), public keys from RSA
// and elliptic-curve parameters (RFC 7518), signature checks for RS256,
// RS384, RS512, ES256 and ES384 (JWS writes r‖s; OpenSSL wants DER), and the
// claim rules (required claims, not-before with leeway, issuer, audience).
// Reasons are short English texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace lorvix::jwt {

enum class Algorithm : std::uint8_t { HS256, HS384, HS512, RS256, RS384, RS512, ES256, ES384, PS256, PS384, PS512, EdDSA };

// The algorithms a header may name; any other name is unsupported.
std::optional<Algorithm> algorithm_named(std::string_view name);
std::string_view name_of(Algorithm alg);

struct Header {
  Algorithm alg = Algorithm::RS256;
  std::optional<std::string> kid;
};

struct HeaderError {
  bool unsupported_algorithm = false;  // the "alg" names no algorithm of the list
  std::string reason;
};

// The header of a compact token (at least two "." separators).
Result<Header, HeaderError> read_header(std::string_view token);

// One key of a key set. Kinds: "RSA" (n, e), "EC" (crv P-256, P-384 or
// P-521; x, y), "oct" (k), "OKP" (crv Ed25519; x); any other kind, or a kind
// without its members, cannot be read.
struct Jwk {
  std::string kty;
  std::optional<std::string> kid;
  std::optional<std::string> use;
  std::optional<std::string> alg;
  std::optional<std::string> n, e, crv, x, y, k;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, Jwk& out);

// {"keys": [...]} with the keys in document order; other members ignored.
Result<std::vector<Jwk>> read_key_set(std::string_view text);

// A public key made from a JWK. Keys of kinds no accepted algorithm uses
// (oct, OKP, P-521) are made too, and fit no algorithm.
class VerifyingKey {
 public:
  enum class Family : std::uint8_t { Rsa, P256, P384, None };
  Family family() const { return family_; }
  evp_pkey_st* get() const { return key_.get(); }

 private:
  friend Result<VerifyingKey> to_verifying_key(const Jwk& jwk);
  Family family_ = Family::None;
  std::shared_ptr<evp_pkey_st> key_;
};

// Fails with a reason when the members do not make a valid public key.
Result<VerifyingKey> to_verifying_key(const Jwk& jwk);

struct Rules {
  std::string issuer;     // "iss" must equal it
  std::string audience;   // "aud" (a text or an array of texts) must contain it
  std::int64_t now = 0;   // Unix seconds, for "nbf"
  std::int64_t leeway = 60;
};

struct Failure {
  enum class Kind : std::uint8_t {
    MissingClaim,  // reason: the claim's name
    Claims,        // issuer, audience, not-before
    Signature,     // the signature, or a key that does not fit the algorithm
    Decode,        // malformed parts, Base64url, a payload that is not a JSON object
  };
  Kind kind = Kind::Decode;
  std::string reason;
};

// Verifies the signature over the first two parts with `key` for `alg`, then
// the claims: "iss", "aud" and "exp" present (of the wrong type counts as
// missing), "exp" not compared with the clock, "nbf" when present not more
// than the leeway ahead. The payload object.
Result<nlohmann::json, Failure> verify(std::string_view token, Algorithm alg, const VerifyingKey& key,
                                       const Rules& rules);

}  // namespace lorvix::jwt
