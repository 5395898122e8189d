// The gate every REST request passes before the router: a pre-authentication
// throttle per client address in fixed one-second windows, the bearer token
// looked up by its digest, and a GCRA limiter per client address. The
// address is the TCP peer's; no forwarding header is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/base/held_pool.hpp"
#include "app/base/os/unique_fd.hpp"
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

// One state of the token store's file, read without a query or a lock: the
// file itself and the change counter in its header, which every commit in
// rollback-journal mode moves on (SQLite checks the same counter before it
// trusts the pages it keeps).
struct StoreState {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t counter = 0;
  bool operator==(const StoreState&) const = default;
};

// Tokens found in the store, each kept with the state of the file it was
// found in. A token is known only while the file is still in that state:
// any commit by any process (a revocation, a new token, a stamp) or another
// file in its place forgets them all before the next request is served.
class TokenCache {
 public:
  struct Known {
    std::int64_t id = 0;
    std::string name;
    tokens::TokenScope scope = tokens::TokenScope::Read;
  };

  explicit TokenCache(std::filesystem::path file) : file_(std::move(file)) {}
  // The file's state now; none when it is missing, unreadable or not a
  // database in rollback-journal mode (then nothing is known).
  std::optional<StoreState> state();
  std::optional<Known> find(std::string_view digest);
  // `seen` is the state read before the query that found the token.
  void remember(const StoreState& seen, std::string digest, Known known);

 private:
  std::optional<StoreState> read_state();  // mutex_ held
  const std::filesystem::path file_;
  std::mutex mutex_;
  os::UniqueFd fd_;  // guarded by mutex_
  StoreState opened_;  // the identity of fd_; guarded by mutex_
  std::optional<StoreState> state_;  // of every entry in known_; guarded by mutex_
  std::unordered_map<std::string, Known> known_;  // by digest; guarded by mutex_
};

// Token store connections of one server kept between requests, and the
// tokens found on them. A query on one sees every commit before it (a
// rollback journal, no transaction left open), so a token created or
// revoked elsewhere counts at once; a connection whose file was deleted or
// replaced is closed and a new one opened.
class HeldTokenStores {
 public:
  static constexpr std::size_t kMaxIdle = 16;
  explicit HeldTokenStores(std::filesystem::path config_dir)
      : config_dir_(std::move(config_dir)), cache_(config_dir_ / tokens::kFileName) {}
  ApiResult<HeldPool<tokens::TokenStore>::Lease> take();
  const std::filesystem::path& config_dir() const { return config_dir_; }
  TokenCache& cache() { return cache_; }

 private:
  const std::filesystem::path config_dir_;
  HeldPool<tokens::TokenStore> pool_{kMaxIdle};
  TokenCache cache_;
};

// Takes a token store connection, finds the unrevoked token with this
// digest and stamps its last use (written later through `runtime`'s writer
// of the store). Blocking: run on the pool.
AuthOutcome lookup_token(runtime::Runtime& runtime, HeldTokenStores& stores, std::string_view token);

// The outcome `lookup_token` would give, when the token was found before
// and the store has not changed since; stamps the use likewise. Neither
// queries nor waits, so it may run on the server thread; none sends the
// caller to `lookup_token`.
std::optional<AuthOutcome> known_token(runtime::Runtime& runtime, HeldTokenStores& stores, std::string_view token);

}  // namespace lorvix::http_api::gate
