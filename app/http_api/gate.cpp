#include "app/http_api/gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>


namespace lorvix::http_api::gate {

namespace {
// Shared by every REST server of the process.
std::atomic<std::uint64_t> g_limiter_calls{0};
}  // namespace

bool PreAuthThrottle::admit(std::string_view peer) {
  const rate_limit::Nanos now = clock_();
  bool passed = false;
  {
    auto& shard = buckets_.shard_for(peer);
    std::unique_lock lock(shard.mutex);
    auto [it, fresh] = shard.map.try_emplace(std::string(peer), Bucket{now, 0});
    Bucket& b = it->second;
    const auto elapsed = now > b.start ? now - b.start : rate_limit::Nanos(0);
    if (elapsed >= kWindow) {
      b = Bucket{now, 1};
      passed = true;
    } else {
      passed = ++b.count <= kLimit;
    }
  }
  if (calls_.fetch_add(1) % kSweepEvery == 0) sweep(now);
  return passed;
}

void PreAuthThrottle::sweep(rate_limit::Nanos now) {
  buckets_.for_each_shard([&](auto& shard) {
    std::unique_lock lock(shard.mutex);
    std::erase_if(shard.map, [&](const auto& entry) {
      const auto start = entry.second.start;
      return now > start && now - start >= 2 * kWindow;
    });
  });
}

rate_limit::Decision RateLimiter::check(std::string_view peer) {
  if (g_limiter_calls.fetch_add(1) % PreAuthThrottle::kSweepEvery == 0) cells_.sweep();
  return cells_.check(peer);
}

ApiResult<HeldPool<tokens::TokenStore>::Lease> HeldTokenStores::take() {
  // The stamps' commits lock this rollback-journal file for a few
  // milliseconds each: a lookup behind one waits in short steps.
  auto open = [&]() -> ApiResult<tokens::TokenStore> {
    auto store = TRY(tokens::TokenStore::open(config_dir_));
    if (auto set = store.connection().busy_wait_in_steps(std::chrono::milliseconds(5000),
                                                         std::chrono::microseconds(100));
        !set)
      return fail(Error::io(set.error().message));
    return store;
  };
  return pool_.take(open,
                    [](tokens::TokenStore& store) {
                      return !store.connection().file_moved() && !store.connection().in_transaction();
                    });
}

std::optional<StoreState> TokenCache::state() {
  std::lock_guard lock(mutex_);
  return read_state();
}

std::optional<StoreState> TokenCache::read_state() {
  struct stat now {};
  if (::stat(file_.c_str(), &now) != 0) return std::nullopt;
  const auto device = static_cast<std::uint64_t>(now.st_dev), inode = static_cast<std::uint64_t>(now.st_ino);
  if (!fd_ || opened_.device != device || opened_.inode != inode) {
    // Another file in its place: read that one from now on.
    fd_.reset(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat held {};
    if (!fd_ || ::fstat(fd_.get(), &held) != 0) {
      fd_.reset();
      return std::nullopt;
    }
    opened_ = StoreState{static_cast<std::uint64_t>(held.st_dev), static_cast<std::uint64_t>(held.st_ino), 0};
    if (opened_.device != device || opened_.inode != inode) return std::nullopt;  // replaced again meanwhile
  }
  // The header: its text, the read and write versions (1: rollback journal;
  // in WAL mode commits need not move the counter) and the change counter.
  std::array<unsigned char, 28> head{};
  if (::pread(fd_.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return std::nullopt;
  if (std::memcmp(head.data(), "SQLite format 3", 16) != 0 || head[18] != 1 || head[19] != 1) return std::nullopt;
  const std::uint32_t counter = std::uint32_t(head[24]) << 24 | std::uint32_t(head[25]) << 16 |
                                std::uint32_t(head[26]) << 8 | std::uint32_t(head[27]);
  return StoreState{device, inode, counter};
}

std::optional<TokenCache::Known> TokenCache::find(std::string_view digest) {
  std::lock_guard lock(mutex_);
  const auto now = read_state();
  if (!now || now != state_) {
    known_.clear();
    state_ = now;
    return std::nullopt;
  }
  const auto it = known_.find(std::string(digest));
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void TokenCache::remember(const StoreState& seen, std::string digest, Known known) {
  std::lock_guard lock(mutex_);
  // A state other than the one kept may be newer or older; either way the
  // next find compares it with the file again.
  if (state_ != seen) {
    known_.clear();
    state_ = seen;
  }
  known_.insert_or_assign(std::move(digest), std::move(known));
}

std::optional<AuthOutcome> known_token(runtime::Runtime& runtime, HeldTokenStores& stores, std::string_view token) {
  auto known = stores.cache().find(tokens::token_digest(token));
  if (!known) return std::nullopt;
  tokens::stamp_last_use(runtime, stores.config_dir(), known->id);
  return AuthOutcome{AuthKind::context, std::move(known->name), known->scope};
}

AuthOutcome lookup_token(runtime::Runtime& runtime, HeldTokenStores& stores, std::string_view token) {
  // Read before the query: what the query finds is at least as new.
  const auto seen = stores.cache().state();
  const std::string digest = tokens::token_digest(token);
  auto store = stores.take();
  if (!store) return AuthOutcome{AuthKind::store_unavailable};
  auto& conn = (*store)->connection();
  auto found = conn.prepare("SELECT id, scope FROM rest_api_tokens WHERE token_hash = ?1 AND revoked_at IS NULL");
  if (!found || !found->bind(1, digest)) return AuthOutcome{AuthKind::query_failed};
  auto step = found->step();
  if (!step) return AuthOutcome{AuthKind::query_failed};
  if (*step == sqlite::Step::done) return AuthOutcome{AuthKind::no_match};
  const std::int64_t id = found->column_int64(0);
  const std::string scope_text = found->column_text(1);
  found->reset();

  tokens::stamp_last_use(runtime, stores.config_dir(), id);
  const auto scope = tokens::parse_scope(scope_text);
  if (!scope) return AuthOutcome{AuthKind::no_match};

  std::string name;
  bool named_ok = false;
  if (auto named = conn.prepare("SELECT name FROM rest_api_tokens WHERE id = ?1");
      named && named->bind(1, id) && named->step().value_or(sqlite::Step::done) == sqlite::Step::row) {
    name = named->column_text(0);
    named_ok = true;
  }
  // A name that could not be read is not kept: the next request tries again.
  if (seen && named_ok) stores.cache().remember(*seen, digest, {id, name, *scope});
  return AuthOutcome{AuthKind::context, std::move(name), *scope};
}

}  // namespace lorvix::http_api::gate
