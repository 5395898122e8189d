/*
 * Gives account tests a keychain they can script and a service name of their own. The get, set and
 * delete calls of ScriptedKeychain go through before(), then the in-memory store, then done(); a
 * scripted failure ends the call in before(), so the store is not touched. A test can hold a call
 * by using block(), waiting until entered() is true, and then calling release(). AccountScope
 * installs a backend and resets the cached state when it is built, and undoes this when it is
 * destroyed.
 */
#include "app/auth/testing/account_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "app/auth/id_token.hpp"
#include "app/sync_shared/token.hpp"

namespace lorvix::auth::testing {

namespace {

std::string_view op_name(ScriptedKeychain::Op op) {
  switch (op) {
    case ScriptedKeychain::Op::get: return "get";
    case ScriptedKeychain::Op::set: return "set";
    case ScriptedKeychain::Op::del: return "del";
  }
  return "?";
}

}  // namespace

Result<void> ScriptedKeychain::before(Op op, std::string_view account) {
  std::unique_lock lock(mutex_);
  // Resetting `block_` makes the hold apply to one call; later calls for the same account pass.
  if (block_ && block_->first == op && block_->second == account) {
    block_.reset();
    entered_ = true;
    changed_.notify_all();
    // The wait gives up the mutex, so the test can call entered(), fail() or release() meanwhile.
    // Failures are looked up afterwards, so one scripted during the hold still hits this call.
    changed_.wait(lock, [&] { return released_; });
  }
  if (auto it = failures_.find({op, std::string(account)}); it != failures_.end()) {
    calls_.push_back(std::string(op_name(op)) + " " + std::string(account) + " failed");
    // Qualified because the member fail() hides the free function of that name.
    return lorvix::fail(it->second);
  }
  return {};
}

// Runs after the store has answered, whatever it answered, so the order in `calls_` is the order
// of completion.
void ScriptedKeychain::done(Op op, std::string_view account) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::string(op_name(op)) + " " + std::string(account));
}

Result<std::optional<std::string>> ScriptedKeychain::get_password(std::string_view service, std::string_view account) {
  TRY(before(Op::get, account));
  auto r = memory_.get_password(service, account);
  done(Op::get, account);
  return r;
}

Result<void> ScriptedKeychain::set_password(std::string_view service, std::string_view account,
                                            std::string_view secret) {
  TRY(before(Op::set, account));
  auto r = memory_.set_password(service, account, secret);
  done(Op::set, account);
  return r;
}

Result<void> ScriptedKeychain::delete_password(std::string_view service, std::string_view account) {
  TRY(before(Op::del, account));
  auto r = memory_.delete_password(service, account);
  done(Op::del, account);
  return r;
}

// Without an error text the scripted failure is removed; with one it stays in force for repeated
// calls.
void ScriptedKeychain::fail(Op op, std::string account, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (error) failures_[{op, std::move(account)}] = std::move(*error);
  else failures_.erase({op, std::move(account)});
}

void ScriptedKeychain::block(Op op, std::string account) {
  std::lock_guard lock(mutex_);
  block_ = {op, std::move(account)};
  // Clears the flags of an earlier hold; a leftover `released_` would let the next held call run
  // straight through.
  entered_ = released_ = false;
}

bool ScriptedKeychain::entered() const {
  std::lock_guard lock(mutex_);
  return entered_;
}

void ScriptedKeychain::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<std::string> ScriptedKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Returns the reason the Secret Service cannot be used, or nothing when it can. An empty bus
// address counts as unset, and the probe is not tried then.
std::optional<std::string> secret_service_missing() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return std::string("no session bus (DBUS_SESSION_BUS_ADDRESS is unset)");
  if (auto p = keyring_backend::SecretServiceBackend::probe(); !p) return p.error();
  return std::nullopt;
}

AccountScope::AccountScope(std::shared_ptr<keyring_backend::Backend> backend) {
  static std::atomic<int> next{0};
  // Process id and counter keep parallel test runs and successive scopes apart: process 4242 gets
  // "app.lorvix.test.4242.0", then "app.lorvix.test.4242.1".
  service_ = "app.lorvix.test." + std::to_string(::getpid()) + "." + std::to_string(next++);
  scoped_.emplace(service_);
  keyring_backend::set_backend(std::move(backend));
  testing::reset_cleared_mark();
  oauth::jwks::testing::clear_cache();
  cloud_sync::token::clear_cached_token();
}

AccountScope::~AccountScope() {
  // Must come before the backend is reset below, so that the deletes reach the backend this scope
  // installed.
  for (std::string_view account : {kAccessAccount, kRefreshAccount, kIdAccount})
    (void)keyring_backend::delete_password(service_, account);
  keyring_backend::set_backend(nullptr);
  testing::reset_cleared_mark();
  oauth::jwks::testing::clear_cache();
  cloud_sync::token::clear_cached_token();
}

std::optional<std::string> AccountScope::entry(std::string_view account) const {
  auto r = keyring_backend::get_password(service_, account);
  // A failed read and a missing entry look the same to the caller.
  return r ? *r : std::nullopt;
}

void AccountScope::store(const oauth::TokenResponse& set) const {
  (void)keyring_backend::set_password(service_, kAccessAccount, set.access_token);
  // An absent token leaves an entry stored earlier as it was; it does not delete it.
  if (set.refresh_token) (void)keyring_backend::set_password(service_, kRefreshAccount, *set.refresh_token);
  if (set.id_token) (void)keyring_backend::set_password(service_, kIdAccount, *set.id_token);
}

}  // namespace lorvix::auth::testing
