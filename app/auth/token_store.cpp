/*
 * Moves the process between signed in and signed out and ties keychain access to the session
 * epoch. A transition takes the write guard, increments the epoch and then changes the mark, the
 * cached sync token or the entries before letting go. Guarded reads and writes keep the read guard
 * through the keychain call, so a transition waits for them. The raw functions lock no epoch and
 * can therefore run under a guard the caller already holds.
 */
#include "app/auth/token_store.hpp"

#include <limits>
#include <vector>

#include "app/base/keyring_backend.hpp"
#include "app/sync_shared/token.hpp"
#include "app/panic/panic.hpp"
#include "app/storage/app_config.hpp"

namespace lorvix::auth {

namespace {

// Taken inside the epoch lock by token_service, so code holding it must not ask for the epoch
// lock.
std::mutex service_mutex;
std::optional<std::string> service_override;  // guarded by service_mutex

bool cleared() { return CREDENTIALS_CLEARED.load(std::memory_order_acquire); }
void set_cleared(bool on) { CREDENTIALS_CLEARED.store(on, std::memory_order_release); }

// The "id" entry has no TokenKind; it is read through read_token_direct.
std::string_view account_of(TokenKind kind) { return kind == TokenKind::Access ? kAccessAccount : kRefreshAccount; }

// What every transition to signed out does under the write lock after its increment.
Result<void> mark_cleared_and_delete() {
  // The mark goes first: lock-free readers act signed out before the entries start to vanish, and
  // still do when a deletion fails.
  set_cleared(true);
  cloud_sync::token::clear_cached_token();
  return clear_all_tokens_with(clear_token_raw);
}

}  // namespace

std::string token_service() {
  std::lock_guard lock(service_mutex);
  return service_override.value_or(std::string(app_config::kIdentifier));
}

SessionEpochTracker& SessionEpochTracker::instance() {
  static SessionEpochTracker tracker;
  return tracker;
}

std::uint64_t SessionEpochTracker::WriteGuard::increment() {
  // Tested before adding, because an unsigned counter would wrap to 0 and old epochs could match
  // again.
  if (tracker_.epoch_ == std::numeric_limits<std::uint64_t>::max()) panic::panic("认证会话版本计数器溢出");
  return ++tracker_.epoch_;
}

std::uint64_t SessionEpochTracker::current() const {
  std::shared_lock lock(mutex_);
  return epoch_;
}

SessionEpochTracker::ReadGuard SessionEpochTracker::read() {
  std::shared_lock lock(mutex_);
  // Copied before the lock moves into the guard, and the guard keeps the lock, so the copy stays
  // current as long as the guard lives.
  const std::uint64_t epoch = epoch_;
  return ReadGuard(std::move(lock), epoch);
}

SessionEpochTracker::WriteGuard SessionEpochTracker::write() { return WriteGuard(*this); }

std::uint64_t current_session_epoch() { return SessionEpochTracker::instance().current(); }

std::unique_lock<std::mutex> lock_refresh_coordinator() { return std::unique_lock(REFRESH_COORDINATOR); }

Result<std::optional<std::string>> get_token_if_current(std::uint64_t expected, TokenKind kind) {
  if (cleared()) return fail(std::string(kSessionChanged));
  auto guard = SessionEpochTracker::instance().read();
  if (guard.epoch() != expected) return fail(std::string(kSessionChanged));
  // A mark found here gives success without a token, not an error, so callers must handle the
  // empty optional too.
  if (cleared()) return std::optional<std::string>();
  return keyring_backend::get_password(token_service(), account_of(kind));
}

Result<bool> store_refreshed_token_set_if_current(std::uint64_t expected, const oauth::TokenResponse& set) {
  if (cleared()) return false;
  Result<void> written;
  {
    // This scope ends the read guard before the error path, which takes the write lock on the same
    // mutex and would otherwise wait for its own thread.
    auto guard = SessionEpochTracker::instance().read();
    if (guard.epoch() != expected) return false;
    written = store_token_set_or_clear_raw(set);
  }
  if (!written) return fail(fail_closed_after_guarded_write_error(expected, written.error()));
  return true;
}

std::string fail_closed_after_guarded_write_error(std::uint64_t expected, std::string_view write_error) {
  auto guard = SessionEpochTracker::instance().write();
  // The lock was free between the failed write and here. With `expected` 4 and the epoch still 4,
  // it becomes 5 and the entries go; if it is already 5, they belong to another transition and
  // stay.
  if (guard.epoch() != expected) return std::string(write_error) + "；会话已由其他认证转换取代";
  guard.increment();
  auto deleted = mark_cleared_and_delete();
  if (!deleted) return std::string(write_error) + "；使本机会话失效时清理凭据失败：" + deleted.error();
  return std::string(write_error) + "；已使本机会话失效";
}

Result<void> write_token_raw(std::string_view account, std::string_view value) {
  if (value.empty()) return keyring_backend::delete_password(token_service(), account);
  return keyring_backend::set_password(token_service(), account, value);
}

Result<void> store_token_set_or_clear_raw(const oauth::TokenResponse& set) {
  Result<void> written = write_token_raw(kAccessAccount, set.access_token);
  // An absent token skips its entry. After complete_sign_in's deletion that means no entry, after
  // a refresh the old one.
  if (written && set.refresh_token) written = write_token_raw(kRefreshAccount, *set.refresh_token);
  if (written && set.id_token) written = write_token_raw(kIdAccount, *set.id_token);
  if (written) return {};
  // No half-replaced set stays behind.
  auto deleted = clear_all_tokens_with(clear_token_raw);
  if (!deleted)
    return fail("写入刷新后的登录凭据失败，且清理本机会话失败：" + written.error() + "；" + deleted.error());
  return fail("写入刷新后的登录凭据失败，已清除本机会话：" + written.error());
}

Result<void> clear_all_tokens_with(const ClearFn& clear) {
  std::string failures;
  for (std::string_view account : {kAccessAccount, kRefreshAccount, kIdAccount}) {
    auto r = clear(account);
    if (r) continue;
    if (!failures.empty()) failures += "；";
    failures += std::string(account) + ": " + r.error();
  }
  if (failures.empty()) return {};
  return fail("清除登录凭据失败：" + failures);
}

Result<void> clear_token_raw(std::string_view account) {
  return keyring_backend::delete_password(token_service(), account);
}

Result<void> clear_all() {
  // Held until the result is built, so no epoch-checked read or write overlaps the deletion.
  auto guard = SessionEpochTracker::instance().write();
  guard.increment();
  return mark_cleared_and_delete();
}

std::uint64_t begin_sign_in() {
  auto guard = SessionEpochTracker::instance().write();
  // The value complete_sign_in must be given. If this returns 5 and a sign-out makes it 6,
  // completing with 5 returns false.
  const std::uint64_t epoch = guard.increment();
  cloud_sync::token::clear_cached_token();
  return epoch;
}

Result<bool> complete_sign_in(std::uint64_t expected, const oauth::TokenResponse& set) {
  auto guard = SessionEpochTracker::instance().write();
  if (guard.epoch() != expected) return false;
  guard.increment();
  TRY(mark_cleared_and_delete());
  TRY(store_token_set_or_clear_raw(set));
  // Last, so that lock-free readers see no half-written set; a TRY that returns earlier leaves the
  // mark set.
  set_cleared(false);
  return true;
}

Result<std::optional<std::string>> read_token_direct(std::string_view account) {
  if (cleared()) return std::optional<std::string>();
  return keyring_backend::get_password(token_service(), account);
}

bool with_epoch_if_current(std::uint64_t expected, const std::function<void()>& fn) {
  auto guard = SessionEpochTracker::instance().read();
  if (guard.epoch() != expected) return false;
  // Runs under the read lock, so `fn` must not call anything that takes the epoch lock,
  // current_session_epoch included.
  fn();
  return true;
}

namespace testing {

ScopedTokenService::ScopedTokenService(std::string service) {
  std::lock_guard lock(service_mutex);
  service_override = std::move(service);
}

// Goes back to the application identifier, not to an outer scope's name, so these scopes do not
// nest.
ScopedTokenService::~ScopedTokenService() {
  std::lock_guard lock(service_mutex);
  service_override.reset();
}

void reset_cleared_mark() {
  auto guard = SessionEpochTracker::instance().write();
  set_cleared(false);
}

}  // namespace testing

}  // namespace lorvix::auth
