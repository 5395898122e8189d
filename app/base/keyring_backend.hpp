// Keychain access: secrets stored under a service and an account. The rest of
// the code goes through the free functions; the backend behind them is the
// Secret Service, replaceable by an in-memory one that tests use to inject
// failures.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"

namespace lorvix::keyring_backend {

class Backend {
 public:
  virtual ~Backend() = default;
  // None when no entry exists.
  virtual Result<std::optional<std::string>> get_password(std::string_view service,
                                                          std::string_view account) = 0;
  // Replaces an existing entry.
  virtual Result<void> set_password(std::string_view service, std::string_view account,
                                    std::string_view secret) = 0;
  // A missing entry counts as success.
  virtual Result<void> delete_password(std::string_view service, std::string_view account) = 0;
};

// The desktop keychain over D-Bus (libsecret), default collection.
class SecretServiceBackend final : public Backend {
 public:
  Result<std::optional<std::string>> get_password(std::string_view service,
                                                  std::string_view account) override;
  Result<void> set_password(std::string_view service, std::string_view account,
                            std::string_view secret) override;
  Result<void> delete_password(std::string_view service, std::string_view account) override;

  // Whether a Secret Service answers on the session bus with an unlocked
  // default collection (why not, if not).
  static Result<void> probe();
};

// Entries in memory; `fail_with` makes every later call fail with that text.
class MemoryBackend final : public Backend {
 public:
  Result<std::optional<std::string>> get_password(std::string_view service,
                                                  std::string_view account) override;
  Result<void> set_password(std::string_view service, std::string_view account,
                            std::string_view secret) override;
  Result<void> delete_password(std::string_view service, std::string_view account) override;
  void fail_with(std::optional<std::string> error);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;  // guarded by mutex_
  std::optional<std::string> failure_;                                   // guarded by mutex_
};

// The process-wide backend (the Secret Service unless replaced).
std::shared_ptr<Backend> backend();
// Replaces it; nullptr restores the Secret Service.
void set_backend(std::shared_ptr<Backend> replacement);

Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account);
Result<void> set_password(std::string_view service, std::string_view account, std::string_view secret);
Result<void> delete_password(std::string_view service, std::string_view account);

// The name of an area's keychain service. Tests replace it for a while, so
// that test processes sharing one test keyring do not meet in the same entries.
class ServiceName {
 public:
  explicit ServiceName(std::string name) : name_(std::move(name)) {}
  std::string get() const;
  // Tests only: get() answers `replacement` until it is reset with none.
  void override_with(std::optional<std::string> replacement);

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::optional<std::string> override_;  // guarded by mutex_
};

}  // namespace lorvix::keyring_backend
