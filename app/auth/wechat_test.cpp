// The WeChat commands through the command registry against the cloud API
// fake and the identity fake: the requests as sent, the binding round trip,
// every row of the error table, the one refresh and one retry (shared by
// concurrent callers, ended by a sign-out or a new sign-in), and nothing
// sent while signed out or for refused arguments.
#include "app/auth/wechat.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/cloud_fakes.hpp"
#include "app/auth/testing/command_calls.hpp"
#include "app/auth/testing/identity_fake.hpp"
#include "app/auth/token_store.hpp"
#include "app/logging/sink.hpp"
#include "tests/support/budgets.hpp"

namespace lorvix::wechat {
namespace {

using auth::testing::Canned;
using auth::testing::CloudApiFake;
using auth::testing::Endpoint;
using auth::testing::Fault;
using auth::testing::IdentityFake;
using auth::testing::ScriptedKeychain;
using nlohmann::json;
namespace budget = test_support::budget;

// Runs real commands against two in-process fakes, with the keychain scripted so that single reads
// and writes can fail. Members are built in declaration order, and two depend on it: scope takes
// keychain, and cloud takes idp. Put keychain and idp first if the list is ever rearranged.
// Request counts on both fakes add up over a test, so later checks in a test include the earlier
// calls.
class WeChat : public ::testing::Test {
 protected:
  // The session belongs to whatever user the identity fake holds at this moment, so a test that
  // needs a certain account calls set_user first. The returned set keeps the original tokens for
  // comparison after a refresh has replaced the stored ones.
  auth::testing::TokenSet signed_in() {
    auto set = idp.issue_session(idp.user());
    scope.store({set.access_token, set.refresh_token, set.id_token});
    return set;
  }
  // The loop runs to the end and overwrites, so the latest request with exactly this target wins.
  // The result is empty when there was none; callers that dereference it at once rely on the
  // command having been sent.
  std::optional<test_http_server::Request> last(std::string_view path) const {
    std::optional<test_http_server::Request> found;
    for (auto& r : cloud.requests())
      if (r.target == path) found = r;
    return found;
  }

  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  auth::testing::AccountScope scope{keychain};
  IdentityFake idp;
  CloudApiFake cloud{idp};
  auth::testing::CommandCalls calls{"errors.wechat"};
};

TEST_F(WeChat, BindChooseAuthoriseNotifyAndUnbind) {
  // Must precede signed_in: the calls on the cloud fake below address the account as "u-1".
  idp.set_user({.sub = "u-1"});
  const auto set = signed_in();
  // Unbound gives categories null, while bound with nothing chosen gives an empty list after the
  // scan below. The two must stay distinct in the output.
  EXPECT_EQ(calls.ok("wechat_bind_status"), R"({"bound":false,"categories":null,"unsubscribed":false})");

  // Parsing into ordered_json keeps the key order, so the dump below checks the order of the keys
  // as well as their values.
  const auto qr = nlohmann::ordered_json::parse(calls.ok("wechat_bind_request_qrcode"));
  EXPECT_EQ(qr.dump(), R"({"qrcodeUrl":"https://mp.weixin.test/qr/1001","sceneId":1001,"expiresIn":120})");
  // The scan uses the scene id the command returned, so the binding that follows depends on that
  // number having come through intact.
  ASSERT_TRUE(cloud.scan(qr["sceneId"].get<std::int32_t>()));
  EXPECT_EQ(calls.ok("wechat_bind_status"), R"({"bound":true,"categories":[],"unsubscribed":false})");

  EXPECT_EQ(calls.ok("wechat_set_preferences", {{"categories", {"sync_event", "release_announcement"}}}), "null");
  EXPECT_EQ(cloud.categories("u-1"), (std::vector<std::string>{"sync_event", "release_announcement"}));
  // Choosing categories does not authorise them. The configured list fills here, and the
  // authorised one stays empty until cloud.authorize below.
  EXPECT_EQ(calls.ok("wechat_subscribe_status"),
            R"({"authorizedCategories":[],"configuredCategories":["sync_event","release_announcement"]})");
  EXPECT_EQ(calls.ok("wechat_subscribe_authorize"), R"("https://mp.weixin.test/subscribe?account=u-1")");
  cloud.authorize("u-1", "sync_event");
  EXPECT_EQ(calls.ok("wechat_subscribe_status"),
            R"({"authorizedCategories":["sync_event"],"configuredCategories":["sync_event","release_announcement"]})");

  EXPECT_EQ(calls.ok("wechat_notify_sync_event", {{"eventType", "sync_event"}, {"conflictCount", 3}}), "null");
  // Leaving conflictCount out is allowed: it arrives as nullopt in the fake and goes out as an
  // explicit null, not as a missing key.
  EXPECT_EQ(calls.ok("wechat_notify_sync_event", {{"eventType", "sync_event"}}), "null");
  const auto sent = cloud.notifications();
  // ASSERT rather than EXPECT, because the lines below index both elements.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].conflict_count, 3u);
  EXPECT_TRUE(sent[0].delivered);    // the one authorisation
  EXPECT_FALSE(sent[1].delivered);   // used up
  EXPECT_EQ(sent[1].conflict_count, std::nullopt);

  cloud.set_unsubscribed("u-1", true);
  EXPECT_EQ(calls.ok("wechat_bind_status"),
            R"({"bound":true,"categories":["sync_event","release_announcement"],"unsubscribed":true})");
  EXPECT_EQ(calls.ok("wechat_unbind"), "null");
  EXPECT_EQ(calls.err("wechat_unbind"), (std::pair<std::string, std::string>{"E-WECHAT-NOT-BOUND", "未绑定微信"}));

  // The requests as they went out: one "/" after the base (which ends in
  // "//"), the bearer, a JSON type only with a body, bodies byte for byte.
  for (const auto& r : cloud.requests()) {
    EXPECT_TRUE(r.target.starts_with("/wechat/")) << r.target;
    // One token serves the whole sequence. This holds only because nothing here triggers a
    // refresh, which the grant count of zero at the end confirms.
    EXPECT_EQ(r.header("Authorization"), "Bearer " + set.access_token);
    // Compares two truths: a request with a body must have the header, and one without must not.
    EXPECT_EQ(r.header("Content-Type").has_value(), !r.body.empty()) << r.method << " " << r.target;
  }
  auto qr_request = last("/wechat/bind/qrcode");
  ASSERT_TRUE(qr_request);
  EXPECT_EQ(qr_request->method, "POST");
  EXPECT_EQ(qr_request->body, "");
  EXPECT_EQ(last("/wechat/bind/preferences")->body, R"({"categories":["sync_event","release_announcement"]})");
  EXPECT_EQ(last("/wechat/bind/preferences")->method, "PATCH");
  EXPECT_EQ(last("/wechat/bind")->method, "DELETE");
  // The body is compared as text, so a change in key order or a dropped null fails here. The last
  // notification is the one sent without a count.
  EXPECT_EQ(last("/wechat/notify/me")->body, R"({"conflict_count":null,"event_type":"sync_event"})");
  EXPECT_EQ(idp.count(Endpoint::token), 0u);
}

TEST_F(WeChat, AnswersAndRefusalsMapToTheirCodes) {
  signed_in();
  struct Case {
    std::string command, path;
    Canned canned;
    std::string code, detail;  // detail: a prefix when it ends in "…"
  };
  const std::string status = "/wechat/bind/status";
  // The code in the body decides, not the HTTP status: not_found maps to E-WECHAT-NOT-BOUND with
  // 404 and with 409 alike. Matching is case-sensitive, so Not_Found becomes internal but keeps
  // its message. A missing or non-string message makes the whole error body unreadable, even when
  // its code is invalid_logto_token. An empty 204 fails too, since even wechat_unbind expects
  // JSON.
  const Case cases[] = {
      {"wechat_bind_status", status, Canned::json(400, R"({"code":"invalid_request","message":"坏请求"})"),
       "E-WECHAT-INVALID-REQUEST", "坏请求"},
      {"wechat_bind_status", status, Canned::json(401, R"({"code":"unauthorized_client","message":"m1"})"),
       "E-WECHAT-UNAUTHORIZED", "m1"},
      {"wechat_bind_status", status, Canned::json(404, R"({"code":"not_found","message":"没有绑定"})"),
       "E-WECHAT-NOT-BOUND", "没有绑定"},
      {"wechat_bind_status", status, Canned::json(409, R"({"code":"not_found","message":"m2"})"),
       "E-WECHAT-NOT-BOUND", "m2"},
      {"wechat_bind_status", status, Canned::json(500, R"({"code":"Not_Found","message":"m3"})"),
       "E-WECHAT-INTERNAL", "m3"},
      {"wechat_bind_status", status, Canned::html_502(), "E-WECHAT-INTERNAL", "服务端返回 502 且响应体无法解析"},
      {"wechat_bind_status", status, Canned::json(400, R"({"code":"invalid_request"})"), "E-WECHAT-INTERNAL",
       "服务端返回 400 且响应体无法解析"},
      {"wechat_bind_status", status, Canned::json(401, R"({"code":"invalid_logto_token","message":1})"),
       "E-WECHAT-INTERNAL", "服务端返回 401 且响应体无法解析"},
      {"wechat_bind_status", status, Canned::not_json_200(), "E-WECHAT-INTERNAL", "响应体反序列化失败: …"},
      // A success status with an error-shaped body is read as the answer.
      {"wechat_bind_status", status, Canned::json(200, R"({"code":"not_found","message":"m"})"),
       "E-WECHAT-INTERNAL", "解析绑定状态响应失败：missing field `bound`"},
      {"wechat_unbind", "/wechat/bind", Canned::empty_204(), "E-WECHAT-INTERNAL", "响应体反序列化失败: …"},
      {"wechat_bind_request_qrcode", "/wechat/bind/qrcode",
       Canned::json(200, R"({"qrcode_url":"u","scene_id":1,"expires_in":-1})"), "E-WECHAT-INTERNAL",
       "解析绑定二维码响应失败：…"},
      {"wechat_subscribe_status", "/wechat/subscribe/status", Canned::json(200, R"({"configured_categories":[]})"),
       "E-WECHAT-INTERNAL", "解析订阅授权状态响应失败：missing field `authorized_categories`"},
      {"wechat_subscribe_authorize", "/wechat/subscribe/authorize", Canned::json(200, R"({"url":"x"})"),
       "E-WECHAT-INTERNAL", "解析订阅授权 URL 响应失败：missing field `authorization_url`"},
  };
  for (const Case& c : cases) {
    // Many rows share one path and the counter is never reset, so each row is measured against the
    // count just before it.
    const std::size_t before = cloud.count(c.path);
    cloud.fail_next(c.path, c.canned);
    auto [code, detail] = calls.err(c.command);
    EXPECT_EQ(code, c.code) << c.command << " " << c.canned.body;
    if (c.detail.ends_with("…")) {
      // The ellipsis takes more than one byte, so its size is computed rather than assumed to be
      // 1. The prefix keeps everything before it, and the check below also demands some text after
      // it, the parser's own reason.
      const std::string prefix = c.detail.substr(0, c.detail.size() - std::string("…").size());
      EXPECT_TRUE(detail.starts_with(prefix) && detail.size() > prefix.size()) << detail;
    } else {
      EXPECT_EQ(detail, c.detail) << c.command << " " << c.canned.body;
    }
    // Exactly one request per row: a second would mean that an answer other than a readable
    // invalid_logto_token had set off the repeat.
    EXPECT_EQ(cloud.count(c.path), before + 1) << "no retry: " << c.canned.body;
  }
  EXPECT_EQ(idp.count(Endpoint::token), 0u);

  // No answer at all: nothing listens where the base points.
  auth::testing::ScopedEnv nowhere("LORVIX_CLOUD_API_BASE", "http://127.0.0.1:1/");
  // The account is still signed in, so the command gets as far as the network and fails there. The
  // system's wording varies, so only the prefix and a non-empty rest are checked.
  auto [code, detail] = calls.err("wechat_bind_status");
  EXPECT_EQ(code, "E-WECHAT-INTERNAL");
  EXPECT_TRUE(detail.starts_with("网络请求失败: ") && detail.size() > std::string("网络请求失败: ").size()) << detail;
}

TEST_F(WeChat, ReplyShapesTakeTheirDefaults) {
  signed_in();
  struct Case {
    std::string command, path, body, want;
  };
  // Unknown keys are ignored. Absent categories become null, but absent configured_categories
  // become an empty list. List order is kept, a negative scene_id is valid because the field is
  // signed, and zero is a valid expiry. wechat_unbind accepts any of these JSON bodies and
  // discards it.
  const Case cases[] = {
      {"wechat_bind_status", "/wechat/bind/status", R"({"bound":true,"extra":1})",
       R"({"bound":true,"categories":null,"unsubscribed":false})"},
      {"wechat_bind_status", "/wechat/bind/status", R"({"bound":true,"categories":null,"unsubscribed":true})",
       R"({"bound":true,"categories":null,"unsubscribed":true})"},
      {"wechat_subscribe_status", "/wechat/subscribe/status", R"({"authorized_categories":["b","a"]})",
       R"({"authorizedCategories":["b","a"],"configuredCategories":[]})"},
      {"wechat_bind_request_qrcode", "/wechat/bind/qrcode", R"({"qrcode_url":"q","scene_id":-7,"expires_in":0})",
       R"({"qrcodeUrl":"q","sceneId":-7,"expiresIn":0})"},
      {"wechat_unbind", "/wechat/bind", "{}", "null"},
      {"wechat_unbind", "/wechat/bind", "[1]", "null"},
  };
  for (const Case& c : cases) {
    // Despite its name, fail_next serves any canned reply; here it replaces the fake's own answer
    // with a successful one.
    cloud.fail_next(c.path, Canned::json(200, c.body));
    EXPECT_EQ(calls.ok(c.command), c.want) << c.body;
  }
}

TEST_F(WeChat, AnExpiredTokenIsRefreshedOnceAndTheRequestRepeatedOnce) {
  const auto set = signed_in();
  // The stored token stays in place but the cloud fake now refuses it, so the command learns of
  // the expiry only from the answer.
  cloud.expire_tokens();
  EXPECT_EQ(calls.ok("wechat_bind_status"), R"({"bound":false,"categories":null,"unsubscribed":false})");
  EXPECT_EQ(idp.count(Endpoint::token), 1u);
  // One refused request plus one repeat.
  EXPECT_EQ(cloud.count("/wechat/bind/status"), 2u);
  const auto fresh = scope.entry("access");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, set.access_token);
  // Shows that the repeat carried the newly stored token and not the refused one.
  EXPECT_EQ(cloud.last_token(), fresh);
  EXPECT_NE(scope.entry("refresh"), set.refresh_token);  // rotated and kept
  // The grant asked for the cloud API's resource.
  EXPECT_TRUE(idp.requests().back().body.ends_with("resource=https%3A%2F%2Fapi.lorvix.app"));

  // Refused again after the refresh: no second refresh, no third request.
  cloud.fail_next("/wechat/bind/status", Canned::json(401, R"({"code":"invalid_logto_token","message":"again"})"), 2);
  // Both the first send and the repeat get the canned refusal, and the second refusal's message is
  // what the caller sees. The running totals therefore rise by one grant, 1 to 2, and by two
  // requests, 2 to 4.
  EXPECT_EQ(calls.err("wechat_bind_status"), (std::pair<std::string, std::string>{"E-WECHAT-INVALID-LOGTO-TOKEN", "again"}));
  EXPECT_EQ(idp.count(Endpoint::token), 2u);
  EXPECT_EQ(cloud.count("/wechat/bind/status"), 4u);
}

TEST_F(WeChat, RefreshFailuresEndTheCommand) {
  // Created before any command runs, so that the check at the end sees the lines of every step.
  logging::sink::ScopedCapture logs;
  const auto set = signed_in();
  cloud.expire_tokens();
  // The cloud refuses the access token, and then the grant is refused as well. That means the
  // login is gone, so the code asks for a new sign-in.
  idp.revoke_refresh_token(set.refresh_token);
  auto [code, detail] = calls.err("wechat_bind_status");
  EXPECT_EQ(code, "E-WECHAT-NOT-LOGGED-IN");
  EXPECT_TRUE(detail.starts_with("refresh_token 已失效，请重新登录: 登录凭证无效或已过期")) << detail;
  EXPECT_EQ(scope.entry("access"), set.access_token);  // a failed command changes nothing
  EXPECT_EQ(scope.entry("refresh"), set.refresh_token);

  // The access token is still refused, so each step below reaches the refresh again. Failing to
  // read the refresh token counts as not logged in, whereas the same failure on the access token
  // is reported as internal.
  keychain->fail(ScriptedKeychain::Op::get, "refresh", "bus gone");
  EXPECT_EQ(calls.err("wechat_bind_status"), (std::pair<std::string, std::string>{"E-WECHAT-NOT-LOGGED-IN", "bus gone"}));
  keychain->fail(ScriptedKeychain::Op::get, "refresh", std::nullopt);

  // An outage of the identity service says nothing about the login, so the result is internal and
  // not a request to sign in again.
  idp.fault(Endpoint::token, Fault::answer(503, R"({"error":"temporarily_unavailable"})"));
  std::tie(code, detail) = calls.err("wechat_bind_status");
  EXPECT_EQ(code, "E-WECHAT-INTERNAL");
  EXPECT_TRUE(detail.starts_with("refresh_tokens: ")) << detail;

  // An empty refresh entry counts as no refresh token. The command must stop before asking for a
  // grant, hence the count taken just after this.
  ASSERT_TRUE(auth::write_token_raw(auth::kRefreshAccount, ""));
  const std::size_t grants = idp.count(Endpoint::token);
  EXPECT_EQ(calls.err("wechat_bind_status"), (std::pair<std::string, std::string>{
                                           "E-WECHAT-NOT-LOGGED-IN", "access token 已过期且无 refresh_token，请重新登录"}));
  EXPECT_EQ(idp.count(Endpoint::token), grants);

  // A refresh whose write fails: the store has signed the process out.
  signed_in();
  // The new session brought a token the cloud would accept, so it has to be expired again for the
  // command to reach the refresh.
  cloud.expire_tokens();
  // Set only after signed_in, which writes the same entry itself.
  keychain->fail(ScriptedKeychain::Op::set, "access", "keyring locked");
  std::tie(code, detail) = calls.err("wechat_bind_status");
  EXPECT_EQ(code, "E-WECHAT-INTERNAL");
  EXPECT_TRUE(detail.starts_with("store refreshed login session: ") && detail.ends_with("；已使本机会话失效")) << detail;
  // The failed write left no usable login, so the next command is refused as signed out.
  EXPECT_EQ(calls.err("wechat_bind_status").first, "E-WECHAT-NOT-LOGGED-IN");

  // Each refusal was logged, and no line carries a token.
  const auto entries = logs.entries();
  EXPECT_GE(entries.size(), 4u);
  for (const auto& e : entries) {
    const std::string line = e.to_jsonl_line();
    EXPECT_EQ(line.find(set.access_token), std::string::npos) << line;
    EXPECT_EQ(line.find(set.refresh_token), std::string::npos) << line;
    // Looks for the header's scheme word, which would give away a logged request whatever token it
    // carried.
    EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
  }
}

TEST_F(WeChat, ConcurrentRejectionsShareOneRefreshGrant) {
  signed_in();
  cloud.expire_tokens();
  // Holding the grant keeps the first refresh unfinished until the second command has been refused
  // too; without it the two could simply run one after the other.
  idp.fault(Endpoint::token, Fault::held());
  auto a = std::async(std::launch::async, [&] { return calls.invoke("wechat_bind_status"); });
  auto b = std::async(std::launch::async, [&] { return calls.invoke("wechat_subscribe_status"); });
  // Both were refused before the grant was answered.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return cloud.count("/wechat/bind/status") == 1 && cloud.count("/wechat/subscribe/status") == 1 &&
                   idp.count(Endpoint::token) == 1; },
      budget::kServerStart));
  idp.release_held();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // The command that waited finds a stored token different from its stale one and uses that
  // instead of asking for another grant.
  EXPECT_EQ(idp.count(Endpoint::token), 1u);
  EXPECT_EQ(cloud.count("/wechat/bind/status"), 2u);
  EXPECT_EQ(cloud.count("/wechat/subscribe/status"), 2u);
}

TEST_F(WeChat, ASignOutWhileTheRefusalIsUnderwayStopsTheRefresh) {
  signed_in();
  // The fake counts the request but withholds the answer until release, which leaves a gap for the
  // sign-out between sending and refusal.
  auto hold = std::make_shared<test_http_server::Hold>();
  Canned refused = Canned::json(401, R"({"code":"invalid_logto_token","message":"expired"})");
  refused.hold = hold;
  cloud.fail_next("/wechat/bind/status", refused);
  auto running = std::async(std::launch::async, [&] { return calls.err("wechat_bind_status"); });
  // Waiting for the count ensures the request left with the old token; a sign-out before that
  // would end the command earlier, with another message.
  ASSERT_TRUE(test_support::wait_until([&] { return cloud.count("/wechat/bind/status") == 1; }, budget::kServerStart));
  ASSERT_TRUE(auth::clear_all());
  hold->release();
  // The message says the session changed, unlike the one for a command started while signed out.
  EXPECT_EQ(running.get(),
            (std::pair<std::string, std::string>{"E-WECHAT-NOT-LOGGED-IN", "登录会话已变化，请重新发起操作"}));
  EXPECT_EQ(idp.count(Endpoint::token), 0u);
  EXPECT_EQ(cloud.count("/wechat/bind/status"), 1u);
}

TEST_F(WeChat, ANewSignInDuringTheRefreshKeepsItsTokens) {
  signed_in();
  cloud.expire_tokens();
  idp.fault(Endpoint::token, Fault::held());
  auto running = std::async(std::launch::async, [&] { return calls.err("wechat_bind_status"); });
  ASSERT_TRUE(test_support::wait_until([&] { return idp.count(Endpoint::token) == 1; }, budget::kServerStart));
  const std::uint64_t started = auth::begin_sign_in();
  // The sign-in has to finish while the running refresh holds its locks. If it waited for them,
  // release_held below would never be reached. The value true means the new tokens were taken.
  ASSERT_EQ(*auth::complete_sign_in(started, {"new-a", "new-r", "new-i"}), true);
  idp.release_held();
  // The grant itself succeeds, but its tokens belong to the earlier session and are dropped
  // instead of overwriting new-a and new-r.
  EXPECT_EQ(running.get(),
            (std::pair<std::string, std::string>{"E-WECHAT-NOT-LOGGED-IN", "登录会话已变化，已丢弃过期刷新结果"}));
  EXPECT_EQ(scope.entry("access"), "new-a");
  EXPECT_EQ(scope.entry("refresh"), "new-r");
  // The request is not repeated with the new account's token either.
  EXPECT_EQ(cloud.count("/wechat/bind/status"), 1u);
}

TEST_F(WeChat, NothingIsSentWithoutATokenOrForRefusedArguments) {
  const std::pair<std::string, std::string> signed_out{"E-WECHAT-NOT-LOGGED-IN", "尚未登录（keychain 无 access token）"};
  EXPECT_EQ(calls.err("wechat_bind_request_qrcode"), signed_out);
  signed_in();
  ASSERT_TRUE(auth::clear_all());
  EXPECT_EQ(calls.err("wechat_unbind"), signed_out);  // the cleared mark, entries or not

  // Without this the mark left by clear_all would keep answering signed out, and the keychain
  // failure below would never be reached.
  auth::testing::reset_cleared_mark();
  signed_in();
  keychain->fail(ScriptedKeychain::Op::get, "access", "bus gone");
  EXPECT_EQ(calls.err("wechat_bind_status"),
            (std::pair<std::string, std::string>{"E-WECHAT-INTERNAL", "read access token: bus gone"}));
  keychain->fail(ScriptedKeychain::Op::get, "access", std::nullopt);

  // In turn: the key missing, a string in place of a list, and a number inside the list.
  for (const json& args : {json::object(), json{{"categories", "sync_event"}}, json{{"categories", {1}}}})
    EXPECT_FALSE(calls.invoke("wechat_set_preferences", args)) << args.dump();
  // In turn: the event type missing, a negative count, and 4294967296, which is one more than a
  // 32-bit unsigned integer holds.
  for (const json& args : {json{{"conflictCount", 2}}, json{{"eventType", "e"}, {"conflictCount", -1}},
                           json{{"eventType", "e"}, {"conflictCount", 4294967296}}})
    EXPECT_FALSE(calls.invoke("wechat_notify_sync_event", args)) << args.dump();
  // Covers the whole test, so it has to stay last and no step above may send a request.
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace lorvix::wechat
