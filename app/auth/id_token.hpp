// Verification of the account's identity token against the keys the
// identity service publishes, kept in a process-wide cache for 3000 s. Only
// RSA and elliptic-curve signatures pass; "exp" must be there but is not
// compared with the clock, so a stored token keeps verifying after it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "app/auth/jwt.hpp"
#include "app/auth/oauth.hpp"

namespace lorvix::oauth {

namespace jwks {

inline constexpr std::chrono::seconds kFreshFor{3000};
inline constexpr std::uint64_t kFetchTimeoutSecs = 10;

struct CacheEntry {
  std::vector<jwt::Jwk> keys;  // in the order of the document
  std::chrono::steady_clock::time_point fetched_at;
  // The verification keys made from `keys` so far, by index: making one
  // (OpenSSL's public-key check of an RSA modulus) costs far more than a
  // signature check, and a key's JWK never changes within an entry.
  std::vector<std::optional<jwt::VerifyingKey>> made;
};

namespace testing {
void clear_cache();
std::optional<CacheEntry> cache_copy();
}  // namespace testing

}  // namespace jwks

// The ten steps: the header (alg and kid), the key from a fresh cache entry
// or from one fetch of the key set (https only, 10 s), the signature and the
// claims; the identity. Blocking on a cache miss.
Result<SessionInfo, LogtoError> decode_id_token_claims(const OAuthProviderConfig& config, std::string_view id_token);

}  // namespace lorvix::oauth
