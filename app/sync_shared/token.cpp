/*
 * Keeps one token under a mutex: put replaces it, clear drops it, and get copies it out if epoch
 * and time allow.
 */
#include "app/sync_shared/token.hpp"

#include <utility>

namespace lorvix::cloud_sync::token {

TokenCache& TokenCache::instance() {
  static TokenCache cache;
  return cache;
}

std::optional<std::string> TokenCache::get(std::uint64_t now, std::uint64_t epoch) const {
  std::lock_guard lock(mu_);
  if (!entry_ || entry_->epoch != epoch || now >= entry_->expires_at) return std::nullopt;
  return entry_->token;
}

void TokenCache::put(std::string token, std::uint64_t expires_at, std::uint64_t epoch) {
  std::optional<CachedSyncToken> previous;  // freed outside the lock
  std::lock_guard lock(mu_);
  previous = std::exchange(entry_, CachedSyncToken{std::move(token), expires_at, epoch});
}

void TokenCache::clear() {
  // Declared before the lock and so destroyed after it: the mutex is released first, then the old
  // token is freed.
  std::optional<CachedSyncToken> previous;
  std::lock_guard lock(mu_);
  previous = std::exchange(entry_, std::nullopt);
}

void clear_cached_token() { TokenCache::instance().clear(); }

}  // namespace lorvix::cloud_sync::token
