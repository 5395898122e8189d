// The contribution commands through the command registry against the cloud
// API fake: the question hash, the request bodies, the round trip of create,
// list and revoke, the error table, and the refusals that send nothing.
#include "app/auth/contribution.hpp"

#include <gtest/gtest.h>

#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/cloud_fakes.hpp"
#include "app/auth/testing/command_calls.hpp"
#include "app/auth/testing/identity_fake.hpp"
#include "app/auth/token_store.hpp"
#include "core/dedup.hpp"

namespace lorvix::contribution {
namespace {

using auth::testing::Canned;
using auth::testing::CloudApiFake;
using auth::testing::Endpoint;
using auth::testing::IdentityFake;
using auth::testing::ScriptedKeychain;
using nlohmann::json;
using Coded = std::pair<std::string, std::string>;

// Member order matters here: scope is built from keychain and cloud from idp, so each has to be
// declared after the object it takes.
class Contributions : public ::testing::Test {
 protected:
  // Issues a session at the identity fake and stores its three tokens. A test that leaves this out
  // runs signed out, which RefusalsSendNothing uses for its first checks.
  void signed_in() {
    auto set = idp.issue_session(idp.user());
    scope.store({set.access_token, set.refresh_token, set.id_token});
  }

  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  auth::testing::AccountScope scope{keychain};
  IdentityFake idp;
  CloudApiFake cloud{idp};
  auth::testing::CommandCalls calls{"errors.contribution"};
};

TEST(QuestionHash, IsTheDuplicateHashOfTheNormalForm) {
  EXPECT_EQ(question_hash(""), "cbf29ce484222325");
  // A space, a zero-width space and a newline are all dropped, so no byte reaches the hash and the
  // result equals that of the empty text instead of being an error.
  EXPECT_EQ(question_hash(" \u200b\n"), "cbf29ce484222325");  // nothing left after normalising
  EXPECT_EQ(question_hash("a"), "af63dc4c8601ec8c");           // FNV-1a 64 of one byte
  // Letter case is folded before hashing, so "A" gives the value of "a".
  EXPECT_EQ(question_hash("A"), "af63dc4c8601ec8c");
  // The spaces around the formula and the capital X both disappear in the normal form, so these
  // two count as one question.
  EXPECT_EQ(question_hash("求 $X^2$ 的值"), question_hash("求$x^2$的值"));
  // The exponent survives normalising: the normal form must not merge questions that differ in a
  // digit.
  EXPECT_NE(question_hash("求 $x^2$ 的值"), question_hash("求 $x^3$ 的值"));
}

TEST_F(Contributions, CreateListRevokeRoundTrip) {
  // The user id is fixed because it is part of the expected r2Key: contributions/u-9/, then the
  // hash, then .json.
  idp.set_user({.sub = "u-9"});
  signed_in();
  const std::string text = "求 $X^2$ 的值";
  const std::string hash = question_hash(text);
  // nlohmann::json keeps object keys sorted, so dump() writes body, tags, title whatever the order
  // here. The body check below can therefore compare bytes.
  const json content = {{"body", text}, {"title", "平方"}, {"tags", {"代数"}}};
  EXPECT_EQ(calls.ok("contribution_create", {{"content", content}}),
            R"({"contributionId":"c-1","r2Key":"contributions/u-9/)" + hash + R"(.json","created":true})");
  // The whole content went out unchanged, the hash after it.
  const auto sent = cloud.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/contributions");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // A byte comparison, so it also fixes the order: content first, question_hash second, with no
  // spaces between.
  EXPECT_EQ(sent.body, R"({"content":)" + content.dump() + R"(,"question_hash":")" + hash + R"("})");
  // A body that differs only in what the normaliser drops: the same hash, so
  // the service knows the question; the body itself goes out as given.
  const std::string again = calls.ok("contribution_create", {{"content", {{"body", "求$x^2$的值"}}}});
  // The known question is answered with the first contribution's id and created false. The r2Key
  // between the two checked ends is not compared.
  EXPECT_TRUE(again.starts_with(R"({"contributionId":"c-1",)") && again.ends_with(R"("created":false})")) << again;
  EXPECT_EQ(cloud.requests().back().body, R"({"content":{"body":"求$x^2$的值"},"question_hash":")" + hash + R"("})");
  // A different question adds a second contribution. It stays active when c-1 is revoked, which
  // gives the list below its two entries and its active count of 1.
  calls.ok("contribution_create", {{"content", {{"body", "另一题"}}}});
  EXPECT_EQ(cloud.contributions().back().content, (json{{"body", "另一题"}}));

  // The argument is contributionId, the request field contribution_id. The answer counts what this
  // call revoked: 1 here, 1 again for the entry left over, then 0.
  EXPECT_EQ(calls.ok("contribution_revoke", {{"target", {{"kind", "single"}, {"contributionId", "c-1"}}}}), R"({"revoked":1})");
  EXPECT_EQ(cloud.requests().back().body, R"({"contribution_id":"c-1"})");
  // Has to come after the revoke and before the list, otherwise the first entry would have no
  // purgeCompletedAt to show.
  cloud.complete_purges();
  const json list = json::parse(calls.ok("contribution_list"));
  // A revoked contribution stays in the list and just leaves the active count. This is an ASSERT
  // because the lines below index both entries.
  ASSERT_EQ(list["contributions"].size(), 2u);
  EXPECT_EQ(list["activeCount"], 1);
  EXPECT_TRUE(list["contributions"][0]["revokedAt"].is_string());
  EXPECT_TRUE(list["contributions"][0]["purgeCompletedAt"].is_string());
  EXPECT_TRUE(list["contributions"][1]["revokedAt"].is_null());  // the service leaves it out
  // With kind "all" a stray contributionId is ignored: the request carries revoke_all alone and
  // revokes the one entry still active.
  EXPECT_EQ(calls.ok("contribution_revoke", {{"target", {{"kind", "all"}, {"contributionId", "c-1"}}}}), R"({"revoked":1})");
  EXPECT_EQ(cloud.requests().back().body, R"({"revoke_all":true})");
  // Nothing left to revoke is a success with a count of 0, not an error.
  EXPECT_EQ(calls.ok("contribution_revoke", {{"target", {{"kind", "all"}}}}), R"({"revoked":0})");
  EXPECT_EQ(cloud.requests().back().target, "/contributions/revoke");
}

TEST_F(Contributions, ListEntriesAreMappedInOrderWithNulls) {
  signed_in();
  struct Case {
    std::string body, want;
  };
  // The second answer covers several rules at once: entries keep the service's order (b before a),
  // an unknown field is ignored, a time that is absent or null becomes null, and a negative
  // active_count passes through unchanged.
  const Case cases[] = {
      {R"({"contributions":[],"active_count":0})", R"({"contributions":[],"activeCount":0})"},
      {R"({"active_count":-2,"extra":1,"contributions":[{"question_hash":"h","contribution_id":"b","contributed_at":"t1","purge_completed_at":null},{"contribution_id":"a","question_hash":"g","contributed_at":"t0","revoked_at":"t2","purge_completed_at":"t3"}]})",
       R"({"contributions":[{"contributionId":"b","questionHash":"h","contributedAt":"t1","revokedAt":null,"purgeCompletedAt":null},{"contributionId":"a","questionHash":"g","contributedAt":"t0","revokedAt":"t2","purgeCompletedAt":"t3"}],"activeCount":-2})"},
  };
  for (const Case& c : cases) {
    // Despite its name, fail_next also serves successful answers: it puts the canned one in place
    // of the fake's own for the next request to that path.
    cloud.fail_next("/contributions", Canned::json(200, c.body));
    // Compared as text, so the key order of the command's output is fixed as well as its values.
    EXPECT_EQ(calls.ok("contribution_list"), c.want);
  }
}

TEST_F(Contributions, AnswersAndRefusalsMapToTheirCodes) {
  signed_in();
  struct Case {
    std::string command;
    json args;
    std::string path;
    Canned canned;
    Coded want;  // detail: a prefix when it ends in "…"
  };
  const json content = {{"content", {{"body", "x"}}}};
  const json all = {{"target", {{"kind", "all"}}}};
  // The error code follows the body's code field and not the HTTP status: invalid_logto_token maps
  // alike under 401 and 400. A code without a mapping, such as forbidden, becomes
  // E-CONTRIB-INTERNAL but keeps the service's message. A body that does not parse is reported by
  // its status instead, and a 200 with missing or mistyped fields names the parsing step that
  // failed.
  const Case cases[] = {
      {"contribution_list", {}, "/contributions", Canned::json(401, R"({"code":"invalid_logto_token","message":"M"})"),
       {"E-CONTRIB-INVALID-LOGTO-TOKEN", "M"}},
      {"contribution_list", {}, "/contributions", Canned::json(400, R"({"code":"invalid_logto_token","message":"M"})"),
       {"E-CONTRIB-INVALID-LOGTO-TOKEN", "M"}},
      {"contribution_create", content, "/contributions", Canned::json(400, R"({"code":"invalid_request","message":"坏"})"),
       {"E-CONTRIB-INVALID-REQUEST", "坏"}},
      {"contribution_list", {}, "/contributions", Canned::json(403, R"({"code":"forbidden","message":"不行"})"),
       {"E-CONTRIB-INTERNAL", "不行"}},
      {"contribution_list", {}, "/contributions", Canned::html_502(), {"E-CONTRIB-INTERNAL", "服务端返回 502 且响应体无法解析"}},
      {"contribution_list", {}, "/contributions", Canned::json(500, R"({"code":"x","message":"m"} trailing)"),
       {"E-CONTRIB-INTERNAL", "服务端返回 500 且响应体无法解析"}},
      {"contribution_list", {}, "/contributions", Canned::json(500, ""), {"E-CONTRIB-INTERNAL", "服务端返回 500 且响应体无法解析"}},
      {"contribution_list", {}, "/contributions", Canned::not_json_200(), {"E-CONTRIB-INTERNAL", "响应体反序列化失败: …"}},
      {"contribution_create", content, "/contributions", Canned::json(200, R"({"contribution_id":"c","created":true})"),
       {"E-CONTRIB-INTERNAL", "解析创建响应失败：missing field `r2_key`"}},
      {"contribution_create", content, "/contributions",
       Canned::json(200, R"({"contribution_id":"c","r2_key":"k","created":"yes"})"),
       {"E-CONTRIB-INTERNAL", "解析创建响应失败：invalid type: string \"yes\", expected a boolean"}},
      {"contribution_list", {}, "/contributions",
       Canned::json(200, R"({"contributions":[{"contribution_id":"a","question_hash":"h"}],"active_count":1})"),
       {"E-CONTRIB-INTERNAL", "解析列表响应失败：missing field `contributed_at`"}},
      {"contribution_revoke", all, "/contributions/revoke", Canned::json(200, R"({"revoked":-1})"),
       {"E-CONTRIB-INTERNAL", "解析撤销响应失败：…"}},
  };
  for (const Case& c : cases) {
    // Requests add up over the table, so each case is measured against its own starting count.
    const std::size_t before = cloud.count(c.path);
    cloud.fail_next(c.path, c.canned);
    // A {} in the table makes a null json, not an empty object, so it is replaced before the call.
    auto [code, detail] = calls.err(c.command, c.args.is_null() ? json::object() : c.args);
    EXPECT_EQ(code, c.want.first) << c.canned.body;
    if (c.want.second.ends_with("…")) {
      // substr counts bytes, and the ellipsis takes three of them in UTF-8, so its size is
      // computed rather than taken as 1. The size check below then demands that some detail really
      // follows the prefix.
      const std::string prefix = c.want.second.substr(0, c.want.second.size() - std::string("…").size());
      EXPECT_TRUE(detail.starts_with(prefix) && detail.size() > prefix.size()) << detail;
    } else {
      EXPECT_EQ(detail, c.want.second) << c.canned.body;
    }
    EXPECT_EQ(cloud.count(c.path), before + 1) << "one request only: " << c.canned.body;
  }
  // An expired token is the service's refusal, not refreshed.
  cloud.expire_tokens();
  EXPECT_EQ(calls.err("contribution_list").first, "E-CONTRIB-INVALID-LOGTO-TOKEN");
  // Counts over the whole test, so it also shows that the 401 in the table led to no token
  // request.
  EXPECT_EQ(idp.count(Endpoint::token), 0u);

  // Comes last because the override holds until the end of the scope. No service answers there, so
  // the request fails before there is any status, and the text after the prefix is the transport's
  // own.
  auth::testing::ScopedEnv nowhere("LORVIX_CLOUD_API_BASE", "http://127.0.0.1:1//");
  auto [code, detail] = calls.err("contribution_list");
  EXPECT_EQ(code, "E-CONTRIB-INTERNAL");
  EXPECT_TRUE(detail.starts_with("网络请求失败: ")) << detail;
}

TEST_F(Contributions, RefusalsSendNothing) {
  const Coded signed_out{"E-CONTRIB-NOT-LOGGED-IN", "尚未登录（keychain 无 access token）"};
  // Signed out: the sign-in error even for content that is no question.
  EXPECT_EQ(calls.err("contribution_create", {{"content", 5}}), signed_out);
  EXPECT_EQ(calls.err("contribution_list"), signed_out);

  signed_in();
  // Covers a missing body, a body of the wrong type and content that is no object at all. All of
  // them get the same code and detail.
  for (const json& content : {json{{"body", 5}}, json{{"title", "x"}}, json(nullptr), json("text"), json::array(),
                              json{{"body", nullptr}}, json{{"body", {{"a", 1}}}}})
    EXPECT_EQ(calls.err("contribution_create", {{"content", content}}),
              (Coded{"E-CONTRIB-INVALID-REQUEST", "content.body 缺失或不是字符串"}))
        << content.dump();
  // These targets are malformed, so just the failure is checked, not a code. The snake_case
  // contribution_id does not count as the argument, and kind "single" needs a string
  // contributionId.
  for (const json& target : {json{{"kind", "single"}}, json{{"kind", "single"}, {"contribution_id", "x"}},
                             json{{"kind", "some"}}, json{{"contributionId", "x"}}, json("all"),
                             json{{"kind", "single"}, {"contributionId", 3}}})
    EXPECT_FALSE(calls.invoke("contribution_revoke", {{"target", target}})) << target.dump();
  EXPECT_FALSE(calls.invoke("contribution_create"));
  EXPECT_FALSE(calls.invoke("contribution_revoke"));

  ASSERT_TRUE(auth::clear_all());
  signed_in();  // entries again, but the cleared mark is still set
  EXPECT_EQ(calls.err("contribution_list"), signed_out);
  // Without this the mark would answer "signed out" first and the keychain failure below would not
  // show.
  auth::testing::reset_cleared_mark();
  // A keychain that cannot be read is reported as an internal error and not mistaken for being
  // signed out.
  keychain->fail(ScriptedKeychain::Op::get, "access", "bus gone");
  EXPECT_EQ(calls.err("contribution_list"), (Coded{"E-CONTRIB-INTERNAL", "read access token: bus gone"}));
  // Checked once at the end, so it covers every refusal above.
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace lorvix::contribution
