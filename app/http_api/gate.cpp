#include "app/http_api/gate.hpp"

#include <mutex>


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

Result<HeldPool<tokens::TokenStore>::Lease> HeldTokenStores::take() {
  // The stamps' commits lock this rollback-journal file for a few
  // milliseconds each: a lookup behind one waits in short steps.
  auto open = [&]() -> Result<tokens::TokenStore> {
    auto store = TRY(tokens::TokenStore::open(config_dir_));
    if (auto set = store.connection().busy_wait_in_steps(std::chrono::milliseconds(5000),
                                                         std::chrono::microseconds(100));
        !set)
      return fail(set.error().message);
    return store;
  };
  return pool_.take(open,
                    [](tokens::TokenStore& store) {
                      return !store.connection().file_moved() && !store.connection().in_transaction();
                    });
}

AuthOutcome lookup_token(runtime::Runtime& runtime, HeldTokenStores& stores, std::string_view token) {
  auto store = stores.take();
  if (!store) return AuthOutcome{AuthKind::store_unavailable};
  auto& conn = (*store)->connection();
  auto found = conn.prepare("SELECT id, scope FROM rest_api_tokens WHERE token_hash = ?1 AND revoked_at IS NULL");
  if (!found || !found->bind(1, tokens::token_digest(token))) return AuthOutcome{AuthKind::query_failed};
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
  if (auto named = conn.prepare("SELECT name FROM rest_api_tokens WHERE id = ?1");
      named && named->bind(1, id) && named->step().value_or(sqlite::Step::done) == sqlite::Step::row) {
    name = named->column_text(0);
  }
  return AuthOutcome{AuthKind::context, std::move(name), *scope};
}

}  // namespace lorvix::http_api::gate
