// Every transition of the token store and its texts, on the in-memory
// keychain with injected failures, and once on the real test keyring: the
// epoch and the cleared mark, guarded reads and writes, the raw write's
// all-or-nothing rule, fail-closed in both cases, and a sign-out that waits
// for a guarded read in progress.
#include "app/auth/token_store.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/secret_tool.hpp"
#include "app/sync_shared/token.hpp"

namespace lorvix::auth {
namespace {

using testing::AccountScope;
using testing::ScriptedKeychain;
using Op = ScriptedKeychain::Op;
using oauth::TokenResponse;

const TokenResponse kFull{"a1", "r1", "i1"};

class TokenStore : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  AccountScope scope{keychain};
  std::uint64_t epoch() const { return current_session_epoch(); }
  std::optional<std::string> entry(std::string_view a) const { return scope.entry(a); }
};

TEST_F(TokenStore, EntriesOfAnEarlierRunAreReadUnderTheCurrentEpoch) {
  scope.store(kFull);
  auto refresh = get_token_if_current(epoch(), TokenKind::Refresh);
  ASSERT_TRUE(refresh) << refresh.error();
  EXPECT_EQ(*refresh, "r1");
  EXPECT_EQ(*get_token_if_current(epoch(), TokenKind::Access), "a1");
  EXPECT_EQ(*read_token_direct(kIdAccount), "i1");
  // An epoch read before a sign-in start no longer passes, though the tokens stay.
  const std::uint64_t before = epoch();
  EXPECT_EQ(begin_sign_in(), before + 1);
  EXPECT_EQ(get_token_if_current(before, TokenKind::Refresh).error(), "登录会话已变化");
  EXPECT_EQ(*read_token_direct(kRefreshAccount), "r1");
  // A keychain error passes as it is.
  keychain->fail(Op::get, "refresh", "keychain locked");
  EXPECT_EQ(get_token_if_current(epoch(), TokenKind::Refresh).error(), "keychain locked");
}

TEST_F(TokenStore, SignOutClearsEverythingAndReadersActSignedOut) {
  scope.store(kFull);
  cloud_sync::token::TokenCache::instance().put("sync", UINT64_MAX, epoch());
  const std::uint64_t before = epoch();
  ASSERT_TRUE(clear_all());
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_TRUE(CREDENTIALS_CLEARED.load());
  EXPECT_FALSE(cloud_sync::token::TokenCache::instance().get(0, epoch()));
  EXPECT_FALSE(entry("access") || entry("refresh") || entry("id"));
  // Even with the current epoch and entries back in the keychain, nothing is read.
  scope.store(kFull);
  EXPECT_EQ(get_token_if_current(epoch(), TokenKind::Refresh).error(), "登录会话已变化");
  EXPECT_EQ(*read_token_direct(kIdAccount), std::nullopt);
  EXPECT_EQ(*store_refreshed_token_set_if_current(epoch(), {"a2", "r2", "i2"}), false);
  EXPECT_EQ(entry("access"), "a1");  // nothing written
  // A sign-out with nothing stored succeeds.
  testing::reset_cleared_mark();
  ASSERT_TRUE(clear_all());
  ASSERT_TRUE(clear_all());
}

TEST_F(TokenStore, GuardedWriteOnlyForTheSameEpochAndPartialSetsKeepWhatTheyLack) {
  scope.store(kFull);
  const std::uint64_t e = epoch();
  EXPECT_EQ(*store_refreshed_token_set_if_current(e, {"a2", std::nullopt, std::nullopt}), true);
  EXPECT_EQ(entry("access"), "a2");
  EXPECT_EQ(entry("refresh"), "r1");  // a set without a refresh token keeps the stored one
  EXPECT_EQ(entry("id"), "i1");
  EXPECT_EQ(*store_refreshed_token_set_if_current(e, {"", "", "i3"}), true);
  EXPECT_FALSE(entry("access"));  // empty values delete
  EXPECT_FALSE(entry("refresh"));
  EXPECT_EQ(entry("id"), "i3");
  (void)begin_sign_in();
  EXPECT_EQ(*store_refreshed_token_set_if_current(e, kFull), false);
  EXPECT_EQ(entry("id"), "i3");
}

TEST_F(TokenStore, AFailedWriteLeavesNoEntryAndFailsClosed) {
  scope.store(kFull);
  keychain->fail(Op::set, "refresh", "disk full");
  const std::size_t seeded = keychain->calls().size();
  const std::uint64_t e = epoch();
  auto r = store_refreshed_token_set_if_current(e, {"a2", "r2", "i2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入刷新后的登录凭据失败，已清除本机会话：disk full；已使本机会话失效");
  EXPECT_FALSE(entry("access") || entry("refresh") || entry("id"));
  EXPECT_EQ(epoch(), e + 1);
  EXPECT_TRUE(CREDENTIALS_CLEARED.load());
  // The "id" entry was never attempted after the failing "refresh".
  const auto calls = keychain->calls();
  EXPECT_EQ(std::vector(calls.begin() + static_cast<std::ptrdiff_t>(seeded), calls.begin() + static_cast<std::ptrdiff_t>(seeded) + 3),
            (std::vector<std::string>{"set access", "set refresh failed", "del access"}));
  for (std::size_t i = seeded; i < calls.size(); ++i) EXPECT_NE(calls[i], "set id");
}

TEST_F(TokenStore, ClearingTextsNameEveryFailingAccountInOrder) {
  keychain->fail(Op::del, "id", "gone wrong");
  keychain->fail(Op::del, "access", "locked");
  auto r = clear_all_tokens_with(clear_token_raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "清除登录凭据失败：access: locked；id: gone wrong");
  // The raw write's second text: its own failure, then the cleanup's.
  keychain->fail(Op::set, "access", "no");
  EXPECT_EQ(store_token_set_or_clear_raw(kFull).error(),
            "写入刷新后的登录凭据失败，且清理本机会话失败：no；清除登录凭据失败：access: locked；id: gone wrong");
  // Fail-closed whose cleanup fails, and a sign-out whose deletion fails: signed out all the same.
  const std::uint64_t e = epoch();
  EXPECT_EQ(fail_closed_after_guarded_write_error(e, "W"),
            "W；使本机会话失效时清理凭据失败：清除登录凭据失败：access: locked；id: gone wrong");
  EXPECT_EQ(epoch(), e + 1);
  testing::reset_cleared_mark();
  EXPECT_FALSE(clear_all());
  EXPECT_EQ(epoch(), e + 2);
  EXPECT_TRUE(CREDENTIALS_CLEARED.load());
}

TEST_F(TokenStore, FailClosedForAnOldEpochLeavesTheNewSessionAlone) {
  const std::uint64_t old = epoch();
  const std::uint64_t started = begin_sign_in();
  ASSERT_EQ(*complete_sign_in(started, kFull), true);
  EXPECT_EQ(fail_closed_after_guarded_write_error(old, "W"), "W；会话已由其他认证转换取代");
  EXPECT_EQ(entry("refresh"), "r1");
  EXPECT_FALSE(CREDENTIALS_CLEARED.load());
}

TEST_F(TokenStore, SignInCompletionSwapsTheSetOrChangesNothing) {
  scope.store({"old-a", "old-r", "old-i"});
  const std::uint64_t started = begin_sign_in();
  // A sign-out since the start: the completion finds another epoch.
  (void)begin_sign_in();
  EXPECT_EQ(*complete_sign_in(started, kFull), false);
  EXPECT_EQ(entry("refresh"), "old-r");

  const std::uint64_t again = begin_sign_in();
  ASSERT_EQ(*complete_sign_in(again, {"a", std::nullopt, "i"}), true);
  EXPECT_EQ(epoch(), again + 1);
  EXPECT_EQ(entry("access"), "a");
  EXPECT_FALSE(entry("refresh"));  // all three deleted before the new set was written
  EXPECT_FALSE(CREDENTIALS_CLEARED.load());

  // A write failure: signed out, the error text reported.
  keychain->fail(Op::set, "id", "denied");
  const std::uint64_t third = begin_sign_in();
  auto failed = complete_sign_in(third, kFull);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "写入刷新后的登录凭据失败，已清除本机会话：denied");
  EXPECT_TRUE(CREDENTIALS_CLEARED.load());
  EXPECT_FALSE(entry("access") || entry("refresh"));
}

TEST_F(TokenStore, ASignOutWaitsForAGuardedReadInProgress) {
  scope.store(kFull);
  const std::size_t seeded = keychain->calls().size();
  keychain->block(Op::get, "refresh");
  auto reader = std::async(std::launch::async, [e = epoch()] { return get_token_if_current(e, TokenKind::Refresh); });
  while (!keychain->entered()) std::this_thread::yield();
  auto signing_out = std::async(std::launch::async, [] { return clear_all(); });
  // Held off by the read lock while the read is in the keychain.
  EXPECT_EQ(signing_out.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  keychain->release();
  EXPECT_EQ(*reader.get(), "r1");
  ASSERT_TRUE(signing_out.get());
  const auto calls = keychain->calls();
  ASSERT_GT(calls.size(), seeded);
  EXPECT_EQ(calls[seeded], "get refresh");  // before any deletion
}

// The real test keyring: a completed sign-in leaves exactly the three
// entries that `secret-tool lookup` reads back, a sign-out removes them.
TEST(TokenStoreKeyring, SignInAndOutOnTheSecretService) {
  if (auto missing = testing::secret_service_missing()) {
    if (std::getenv("LORVIX_KEYRING_REQUIRED")) FAIL() << *missing;
    GTEST_SKIP() << *missing;
  }
  AccountScope scope;
  auto lookup = [&](const char* account) { return testing::secret_tool_lookup(scope.service(), account); };
  ASSERT_EQ(*complete_sign_in(begin_sign_in(), {"acc-密", "ref", "idt"}), true);
  EXPECT_EQ(lookup("access"), "acc-密");
  EXPECT_EQ(lookup("refresh"), "ref");
  EXPECT_EQ(lookup("id"), "idt");
  ASSERT_TRUE(clear_all());
  EXPECT_FALSE(lookup("access") || lookup("refresh") || lookup("id"));
}

}  // namespace
}  // namespace lorvix::auth
