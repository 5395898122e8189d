// The sync client's own credential on the real test keyring, against the
// identity fake (whose sync-resource tokens the sync fake accepts): one grant
// for two threads, an epoch change, rotation and an empty refresh token, the
// refused resource, a sign-out during a held grant; and a failed keychain
// write on the in-memory keychain.
#include "app/cloud_sync/bearer.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/auth/cloud_api.hpp"
#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/secret_tool.hpp"
#include "app/auth/testing/identity_fake.hpp"
#include "app/auth/token_store.hpp"
#include "app/cloud_sync/api.hpp"
#include "app/sync_shared/token.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "app/cloud_sync/testing/sync_fake.hpp"

namespace lorvix::cloud_sync::api {
namespace {

using auth::testing::Endpoint;
using auth::testing::Fault;
using auth::testing::RefreshAnswer;

std::optional<std::string> bearer_of(const test_http_server::Request& r) { return r.header("Authorization"); }

class BearerFor : public ::testing::Test {
 protected:
  // The keychain member is declared before scope, so it is already set when scope is built from
  // it. A null pointer selects the Secret Service.
  explicit BearerFor(bool in_memory = false)
      : keychain(in_memory ? std::make_shared<auth::testing::ScriptedKeychain>() : nullptr), scope(keychain) {}

  // Without a Secret Service the test is skipped, or fails when LORVIX_KEYRING_REQUIRED is set to
  // whatever value. The in-memory keychain bypasses this check.
  void SetUp() override {
    if (!keychain) {
      if (auto missing = auth::testing::secret_service_missing()) {
        if (std::getenv("LORVIX_KEYRING_REQUIRED")) FAIL() << *missing;
        GTEST_SKIP() << *missing;
      }
    }
    // Installed before the first token is issued, so the sync fake knows the tokens the identity
    // fake hands out from here on.
    idp.on_access_token([this](const std::string& token, const std::string& sub, const std::string& resource) {
      sync.register_token(token, sub, resource);
    });
    session = idp.issue_session({.sub = "teacher-1"});
    scope.store({session.access_token, session.refresh_token, session.id_token});
  }

  Result<MemberOrganizationsResponse, AppError> call() { return HttpSyncApi(sync.base()).member_organizations(); }
  std::size_t grants() const { return idp.count(Endpoint::token); }

  std::shared_ptr<auth::testing::ScriptedKeychain> keychain;  // none: the Secret Service
  auth::testing::AccountScope scope;
  testing::SyncFake sync;
  auth::testing::IdentityFake idp;  // stopped first: its hook uses `sync`
  auth::testing::TokenSet session;
};

// ASSERT_* returns from this helper alone, so a caller's test carries on after a failure here. The
// type check comes first because the later lines dereference e.
void expect_unauthorized(const Result<MemberOrganizationsResponse, AppError>& r, std::string_view code,
                         std::optional<std::uint16_t> status, std::string_view detail) {
  ASSERT_FALSE(r);
  const auto* e = r.error().as<error::External>();
  ASSERT_TRUE(e) << r.error().to_string();
  EXPECT_EQ(e->code, code);
  EXPECT_EQ(e->status, status);
  EXPECT_FALSE(e->retryable);
  EXPECT_EQ(e->detail, detail);
}

TEST_F(BearerFor, TwoThreadsShareOneGrant) {
  // The held answer keeps the first thread inside its grant with the refresh lock taken. The loop
  // below waits until the fake has counted that request, so the second thread starts while the
  // grant is open.
  idp.fault(Endpoint::token, Fault::held());
  auto first = std::async(std::launch::async, [&] { return call(); });
  while (grants() == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return call(); });
  idp.release_held();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  // Whether the second thread waited at the lock or arrived after the release, it has to find the
  // first thread's token in the cache.
  EXPECT_EQ(grants(), 1u);
  auto sent = sync.requests(testing::Op::organizations);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(bearer_of(sent[0]), bearer_of(sent[1]));
  // The grant asked for the sync resource; the access token stays out of the keychain.
  EXPECT_TRUE(idp.requests().back().body.ends_with("&resource=https%3A%2F%2Fsync.lorvix.app"));
  EXPECT_EQ(scope.entry("access"), session.access_token);
}

TEST_F(BearerFor, ATokenOfAnOlderEpochIsNotUsed) {
  const std::uint64_t e = auth::current_session_epoch();
  // The expiry is as late as it can be, so the epoch alone can rule this entry out.
  token::TokenCache::instance().put("old-epoch-token", UINT64_MAX, e);
  (void)auth::SessionEpochTracker::instance().write().increment();
  ASSERT_TRUE(call());
  EXPECT_EQ(grants(), 1u);
  const auto sent = sync.requests(testing::Op::organizations);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(bearer_of(sent[0]), "Bearer old-epoch-token");
  // Asking at time 0 takes the expiry out of the question: a hit shows that the new token was
  // filed under the raised epoch.
  EXPECT_TRUE(token::TokenCache::instance().get(0, e + 1));
  ASSERT_TRUE(call());  // cached now
  EXPECT_EQ(grants(), 1u);
}

TEST_F(BearerFor, ARotatedRefreshTokenIsStoredAndAnEmptyOneRemoved) {
  ASSERT_TRUE(call());
  // The first grant's answer carries a new refresh token, which must have replaced the one stored
  // in SetUp.
  const auto rotated = scope.entry("refresh");
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, session.refresh_token);
  EXPECT_EQ(auth::testing::secret_tool_lookup(scope.service(), "refresh"), rotated);

  // Clearing the cache forces another grant, which this time returns no refresh token; the stored
  // one must survive it.
  idp.set_refresh_answer(RefreshAnswer::omit);
  token::clear_cached_token();
  ASSERT_TRUE(call());
  EXPECT_EQ(scope.entry("refresh"), rotated);

  // An empty refresh token takes the write path like a rotated one, and the entry is gone
  // afterwards.
  idp.set_refresh_answer(RefreshAnswer::empty);
  token::clear_cached_token();
  ASSERT_TRUE(call());
  EXPECT_FALSE(scope.entry("refresh"));
  token::clear_cached_token();
  expect_unauthorized(call(), kSyncUnauthorized, std::nullopt, kNoRefreshToken);
  // One grant each for the rotated, omitted and empty answers; the fourth call stops at the
  // missing refresh token and sends nothing.
  EXPECT_EQ(grants(), 3u);
}

TEST_F(BearerFor, RefusedGrants) {
  idp.refuse_resource(std::string(cloud_api::kSyncResource));
  expect_unauthorized(call(), kSyncResourceUnregistered, 400,
                      "Logto 未注册 resource https://sync.lorvix.app，需在 Logto Console 添加该 API resource "
                      "后重试：登录凭证无效或已过期，请重新登录（error=invalid_target）");
  // The refused call wrote nothing back, so the keyring still holds this token and the next call
  // presents it.
  idp.revoke_refresh_token(session.refresh_token);
  expect_unauthorized(call(), kSyncUnauthorized, 401, "登录凭证无效或已过期，请重新登录（error=invalid_grant）");
  EXPECT_TRUE(sync.requests().empty());  // nothing reached the sync service
}

TEST_F(BearerFor, ASignOutDuringAHeldGrantDiscardsItsAnswer) {
  idp.fault(Endpoint::token, Fault::held());
  auto calling = std::async(std::launch::async, [&] { return call(); });
  while (grants() == 0) std::this_thread::yield();
  // The first call is still waiting for its answer, so its epoch and refresh token were read
  // before this sign-out.
  ASSERT_TRUE(auth::clear_all());  // not held up by the refresh lock
  idp.release_held();
  expect_unauthorized(calling.get(), kSyncUnauthorized, std::nullopt, kSessionChanged);
  EXPECT_FALSE(scope.entry("refresh"));  // the rotated token was not written back
  // Time 0 again leaves expiry out: the late access token must not appear under the new epoch
  // either.
  EXPECT_FALSE(token::TokenCache::instance().get(0, auth::current_session_epoch()));
  EXPECT_TRUE(sync.requests().empty());
  // Signed out: the next call fails before anything is sent.
  expect_unauthorized(call(), kSyncUnauthorized, std::nullopt, "登录会话已变化");
  // The count is still the held grant's; the call after the sign-out added none.
  EXPECT_EQ(grants(), 1u);
}

class BearerForKeychainFault : public BearerFor {
 protected:
  BearerForKeychainFault() : BearerFor(/*in_memory=*/true) {}
};

TEST_F(BearerForKeychainFault, AFailedWriteOfTheRotatedTokenFailsClosed) {
  // Set after SetUp has stored the session, so the write that fails is the one for the rotated
  // token.
  keychain->fail(auth::testing::ScriptedKeychain::Op::set, "refresh", "keyring locked");
  const std::uint64_t e = auth::current_session_epoch();
  expect_unauthorized(call(), kSyncUnauthorized, std::nullopt, "keyring locked；已使本机会话失效");
  // Failing closed ends the whole local session: the epoch moves on by one, the cleared flag is
  // set and the three entries are removed.
  EXPECT_EQ(auth::current_session_epoch(), e + 1);
  EXPECT_TRUE(auth::CREDENTIALS_CLEARED.load());
  EXPECT_FALSE(scope.entry("access") || scope.entry("refresh") || scope.entry("id"));
  // The same answer also held a usable access token, but bearer_for returns before it reaches the
  // cache.
  EXPECT_FALSE(token::TokenCache::instance().get(0, e));
  EXPECT_TRUE(sync.requests().empty());
}

}  // namespace
}  // namespace lorvix::cloud_sync::api
