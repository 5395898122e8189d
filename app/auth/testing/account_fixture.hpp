// Test support for account tests: a keychain whose calls fail or wait on
// demand (in memory, for fault injection only), the check that the real
// test keyring answers, and a scope that gives a test its own token service
// and starts it from a clean process state (no cleared mark, empty key-set
// and sync-token caches).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/token_store.hpp"
#include "app/base/keyring_backend.hpp"

namespace lorvix::auth::testing {

class ScriptedKeychain final : public keyring_backend::Backend {
 public:
  enum class Op { get, set, del };

  Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) override;
  Result<void> set_password(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<void> delete_password(std::string_view service, std::string_view account) override;

  // Every later `op` on `account` fails with `error` (none: works again).
  void fail(Op op, std::string account, std::optional<std::string> error);
  // The next `op` on `account` waits until release() (entered() says when it is waiting).
  void block(Op op, std::string account);
  bool entered() const;
  void release();
  // Calls as they ended: "get refresh", "set access", "del id", …
  std::vector<std::string> calls() const;

 private:
  Result<void> before(Op op, std::string_view account);
  void done(Op op, std::string_view account);

  keyring_backend::MemoryBackend memory_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<Op, std::string>, std::string> failures_;  // guarded by mutex_
  std::optional<std::pair<Op, std::string>> block_;             // guarded by mutex_
  bool entered_ = false, released_ = false;                    // guarded by mutex_
  std::vector<std::string> calls_;                              // guarded by mutex_
};

// Whether the Secret Service of the test session answers; the reason if not.
std::optional<std::string> secret_service_missing();

// Its own token service for the test ("app.lorvix.test.<pid>.<n>"), the
// cleared mark reset and the caches emptied; with a backend, that one is the
// keychain while the scope lives (else the Secret Service).
class AccountScope {
 public:
  explicit AccountScope(std::shared_ptr<keyring_backend::Backend> backend = nullptr);
  ~AccountScope();
  AccountScope(const AccountScope&) = delete;
  AccountScope& operator=(const AccountScope&) = delete;

  const std::string& service() const { return service_; }
  // The entry as the keychain holds it (none when absent or unreadable).
  std::optional<std::string> entry(std::string_view account) const;
  // The three entries as a sign-in stores them.
  void store(const oauth::TokenResponse& set) const;

 private:
  std::string service_;
  std::optional<ScopedTokenService> scoped_;
};

}  // namespace lorvix::auth::testing
