// Keychain operations against a real Secret Service (gnome-keyring on a
// private session bus under scripts/test), and failure injection.
#include "app/base/keyring_backend.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace lorvix::keyring_backend {
namespace {

// Each test using this fixture runs against the real keychain, and only when SetUp finds it
// usable.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Only the variable's presence counts, so even an empty value turns a skip into a failure. A
    // run that is meant to cover the keychain then cannot pass by skipping it.
    const bool required = ::getenv("LORVIX_KEYRING_REQUIRED") != nullptr;
    std::string why;
    // An empty address is treated like an unset one, and the probe runs only when there is an
    // address to try.
    if (!bus || !*bus) why = "no session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
    else if (auto p = SecretServiceBackend::probe(); !p) why = p.error();
    if (why.empty()) return;
    if (required) FAIL() << "Secret Service required but not usable: " << why;
    GTEST_SKIP() << "Secret Service not usable, keychain tests skipped (scripts/test runs them): " << why;
  }
  SecretServiceBackend keychain;
  // The process id keeps parallel runs apart: process 4242 uses "app.lorvix.test.4242".
  const std::string service = "app.lorvix.test." + std::to_string(::getpid());
};

TEST_F(SecretService, SetGetReplaceDelete) {
  auto absent = keychain.get_password(service, "access");
  ASSERT_TRUE(absent) << absent.error();
  // The outer Result succeeded; the inner optional is what must be empty.
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(keychain.delete_password(service, "access"));  // missing entry: success

  // The non-ASCII characters check that UTF-8 text comes back byte for byte.
  auto set = keychain.set_password(service, "access", "s3cret-密钥");
  ASSERT_TRUE(set) << set.error();
  auto got = keychain.get_password(service, "access");
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error());
  EXPECT_EQ(**got, "s3cret-密钥");
  EXPECT_FALSE(*keychain.get_password(service, "other"));  // the account is part of the key

  // A second store under the same service and account must overwrite the first.
  ASSERT_TRUE(keychain.set_password(service, "access", "second"));
  EXPECT_EQ(**keychain.get_password(service, "access"), "second");

  ASSERT_TRUE(keychain.delete_password(service, "access"));
  EXPECT_FALSE(*keychain.get_password(service, "access"));
}

TEST(KeyringFaults, InjectedFailureReachesCallersOfTheFreeFunctions) {
  auto memory = std::make_shared<MemoryBackend>();
  set_backend(memory);
  ASSERT_TRUE(set_password("svc", "acct", "v"));
  EXPECT_EQ(**get_password("svc", "acct"), "v");
  memory->fail_with("keychain locked");
  auto r = get_password("svc", "acct");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keychain locked");
  // The refused delete must leave the entry in place for the successful one below.
  EXPECT_FALSE(delete_password("svc", "acct"));
  memory->fail_with(std::nullopt);
  ASSERT_TRUE(delete_password("svc", "acct"));
  EXPECT_FALSE(*get_password("svc", "acct"));
  // The backend is shared by the whole process, so the default is restored for tests that run
  // later.
  set_backend(nullptr);
}

}  // namespace
}  // namespace lorvix::keyring_backend
