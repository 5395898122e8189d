// The process-wide cache of the sync access token: one entry tied to the
// account's session epoch, handed out until its fixed lifetime ends. The sync
// client fills it after a refresh; the account code empties it whenever the
// session changes. Nothing here is ever written to disk.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace lorvix::cloud_sync::token {

// 59 minutes from just before the refresh request; the identity service's
// own lifetime is not consulted.
inline constexpr std::uint64_t kLifetimeSecs = 3540;

struct CachedSyncToken {
  std::string token;  // without the "Bearer " prefix
  std::uint64_t expires_at = 0;  // Unix seconds; handed out only before this
  std::uint64_t epoch = 0;       // the session epoch it was obtained under
};

class TokenCache {
 public:
  // Created empty on first use, for the whole process.
  static TokenCache& instance();

  // The token when an entry exists, its epoch is `epoch` and `now` is below
  // its expiry; never changes the entry.
  std::optional<std::string> get(std::uint64_t now, std::uint64_t epoch) const;
  void put(std::string token, std::uint64_t expires_at, std::uint64_t epoch);
  void clear();

 private:
  TokenCache() = default;
  // Any thread; held only to copy, store or free. Taken after the session
  // epoch's lock, never before it.
  mutable std::mutex mu_;
  std::optional<CachedSyncToken> entry_;  // guarded by mu_
};

// Drops the cached token, if any (sign-in start, sign-in callback, sign-out,
// fail-closed).
void clear_cached_token();

}  // namespace lorvix::cloud_sync::token
