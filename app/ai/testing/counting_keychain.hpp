// Test support for code that reads the keychain: a backend that wraps
// another (usually the real Secret Service of the test keyring) and counts
// the calls, with a hook that runs inside each read; and a fixture that
// installs one over the real Secret Service (required under
// scripts/with-keyring, skipped elsewhere).
//
//   class MyKeys : public keychain_testing::RealKeychainTest {};
//   TEST_F(MyKeys, ReadsOnce) { ...; EXPECT_EQ(counting->reads(), 1); }
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/keyring_backend.hpp"

namespace lorvix::keychain_testing {

class CountingKeychain final : public keyring_backend::Backend {
 public:
  explicit CountingKeychain(std::shared_ptr<Backend> inner = std::make_shared<keyring_backend::SecretServiceBackend>())
      : inner_(std::move(inner)) {}

  Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) override {
    ++reads_;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_read_;
    }
    if (hook) hook();
    return inner_->get_password(service, account);
  }
  Result<void> set_password(std::string_view service, std::string_view account, std::string_view secret) override {
    ++writes_;
    return inner_->set_password(service, account, secret);
  }
  Result<void> delete_password(std::string_view service, std::string_view account) override {
    return inner_->delete_password(service, account);
  }

  int reads() const { return reads_; }
  int writes() const { return writes_; }
  // Runs inside every later read, before the inner backend answers.
  void on_read(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_read_ = std::move(hook);
  }

 private:
  std::shared_ptr<Backend> inner_;
  std::atomic<int> reads_{0};
  std::atomic<int> writes_{0};
  std::mutex mu_;  // guards on_read_
  std::function<void()> on_read_;
};

// A backend whose reads of the accounts `locked` picks fail with `error`;
// everything else goes to `inner`.
class LockedAccounts final : public keyring_backend::Backend {
 public:
  LockedAccounts(std::function<bool(std::string_view account)> locked, std::string error,
                 std::shared_ptr<Backend> inner)
      : locked_(std::move(locked)), error_(std::move(error)), inner_(std::move(inner)) {}

  Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) override {
    if (locked_(account)) return fail(error_);
    return inner_->get_password(service, account);
  }
  Result<void> set_password(std::string_view service, std::string_view account, std::string_view secret) override {
    return inner_->set_password(service, account, secret);
  }
  Result<void> delete_password(std::string_view service, std::string_view account) override {
    return inner_->delete_password(service, account);
  }

 private:
  std::function<bool(std::string_view)> locked_;
  std::string error_;
  std::shared_ptr<Backend> inner_;
};

// Installs a backend for its lifetime; the Secret Service comes back after.
class Installed {
 public:
  explicit Installed(std::shared_ptr<keyring_backend::Backend> backend) { keyring_backend::set_backend(std::move(backend)); }
  ~Installed() { keyring_backend::set_backend(nullptr); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

// Why the Secret Service cannot be used, or none.
inline std::optional<std::string> secret_service_missing() {
  const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return "no session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
  if (auto p = keyring_backend::SecretServiceBackend::probe(); !p) return p.error();
  return std::nullopt;
}

// Installs `counting` over the real Secret Service for each test. Without one
// the test is skipped, or fails when LORVIX_KEYRING_REQUIRED is set. A
// subclass's SetUp calls this one first and returns when it skipped.
class RealKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = secret_service_missing()) {
      if (::getenv("LORVIX_KEYRING_REQUIRED")) FAIL() << "Secret Service required but not usable: " << *why;
      GTEST_SKIP() << "Secret Service not usable: " << *why;
    }
    installed_.emplace(counting);
  }
  void TearDown() override { installed_.reset(); }
  bool ready() const { return installed_.has_value(); }

  std::shared_ptr<CountingKeychain> counting = std::make_shared<CountingKeychain>();

 private:
  std::optional<Installed> installed_;
};

}  // namespace lorvix::keychain_testing
