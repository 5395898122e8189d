// The gate every REST request passes before the router: a pre-authentication
// throttle per client address in fixed one-second windows, the bearer token
// looked up by its digest, and a GCRA limiter per client address. The
// address is the TCP peer's; no forwarding header is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/base/held_pool.hpp"
#include "app/base/rate_limit.hpp"
#include "app/base/sharded_map.hpp"
#include "app/http_api/tokens.hpp"

namespace lorvix::http_api::gate {

class PreAuthThrottle {
 public:
  static constexpr rate_limit::Nanos kWindow = std::chrono::seconds(1);
  static constexpr std::uint32_t kLimit = 500;
  static constexpr std::uint64_t kSweepEvery = 4096;

  explicit PreAuthThrottle(rate_limit::Clock clock = rate_limit::steady_now) : clock_(std::move(clock)) {}
  // Counts the request; false once the address sent more than 500 in its
  // current window. Every 4096th call first forgets windows two or more old.
  bool admit(std::string_view peer);
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    rate_limit::Nanos start{0};
    std::uint32_t count = 0;
  };
  void sweep(rate_limit::Nanos now);
  rate_limit::Clock clock_;
  std::atomic<std::uint64_t> calls_{0};
  ShardedMap<Bucket> buckets_;
};

// 100 requests a second per address, bursts of up to 100.
inline constexpr rate_limit::Quota kRateQuota{std::chrono::milliseconds(10), 100};

// The per-address limiter of one server; every 4096th check in the process
// first sweeps the limiter it is made on.
class RateLimiter {
 public:
  explicit RateLimiter(rate_limit::Clock clock = rate_limit::steady_now) : cells_(kRateQuota, std::move(clock)) {}
  rate_limit::Decision check(std::string_view peer);
  std::size_t tracked() const { return cells_.keys(); }

 private:
  rate_limit::KeyedGcra cells_;
};

enum class AuthKind { context, store_unavailable, no_match, query_failed };

struct AuthOutcome {
  AuthKind kind = AuthKind::no_match;
  std::string name;  // of the token; empty when it could not be read
  tokens::TokenScope scope = tokens::TokenScope::Read;
};

// Token store connections of one server kept between requests. A query on
// one sees every commit before it (a rollback journal, no transaction left
// open), so a token created or revoked elsewhere counts at once; a
// connection whose file was deleted or replaced is closed and a new one
// opened.
class HeldTokenStores {
 public:
  static constexpr std::size_t kMaxIdle = 16;
  explicit HeldTokenStores(std::filesystem::path config_dir) : config_dir_(std::move(config_dir)) {}
  Result<HeldPool<tokens::TokenStore>::Lease> take();
  const std::filesystem::path& config_dir() const { return config_dir_; }

 private:
  const std::filesystem::path config_dir_;
  HeldPool<tokens::TokenStore> pool_{kMaxIdle};
};

// Takes a token store connection, finds the unrevoked token with this
// digest and stamps its last use (written later through `runtime`'s writer
// of the store). Blocking: run on the pool.
AuthOutcome lookup_token(runtime::Runtime& runtime, HeldTokenStores& stores, std::string_view token);

}  // namespace lorvix::http_api::gate
