// The cloud copy of AI calls against a loopback cloud, with the account token
// in the real test keyring: the record, when nothing is sent, failures that
// only warn, and the administrators' query.
#include "app/ai/remote_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "app/ai/testing/cloud_fake.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/auth/token_store.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/logging/sink.hpp"

namespace lorvix::ai::remote_log {
namespace {

using namespace std::chrono_literals;
using types::Provider;

// Each test gets its own loopback cloud and log capture, and starts signed out: the token is
// deleted after every test, so one that needs it calls sign_in().
class RemoteLog : public keychain_testing::RealKeychainTest {
 protected:
  void SetUp() override {
    RealKeychainTest::SetUp();
    // The base class has skipped or failed the test when no backend is installed; its return does
    // not stop this method by itself.
    if (!ready()) return;
    // The flag is global to the process, so a value left by one test would silence the uploads of
    // the next.
    auth::CREDENTIALS_CLEARED.store(false);
  }
  void TearDown() override {
    // Runs before the base TearDown, while the test's backend is still installed. The result is
    // dropped because a test that never signed in has no entry to delete.
    if (ready()) (void)keyring_backend::delete_password(token_service(), "access");
    auth::CREDENTIALS_CLEARED.store(false);
    RealKeychainTest::TearDown();
  }
  // Writes to the service and account that the upload and the query read the token from.
  void sign_in(std::string token = "tok-1") {
    ASSERT_TRUE(keyring_backend::set_password(token_service(), "access", token));
  }
  // Takes the text of each captured entry without looking at its level, so an empty list means
  // that nothing at all was captured.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.entries()) out.push_back(e.msg);
    return out;
  }

  // As a member it is in force before SetUp and still there for the delete in TearDown, so both
  // use the same service name.
  testing::ScopedTokenService service_{"lorvix-test.remote-log." + std::to_string(::getpid())};
  cloud_fake::CloudFake cloud_;
  logging::sink::ScopedCapture capture_;
};

// The system prompt is filled in on purpose: the exact body comparison below fails if it ever
// reaches the cloud. The name "My LLM" is expected there as the ident "custom:my-llm".
types::CallRequest request() {
  types::CallRequest r;
  r.provider = Provider::custom("My LLM");
  r.model = "m-1";
  r.prompt = "完整的题目";
  r.system_prompt = "never sent";
  r.qid_hash = "q-hash";
  return r;
}

TEST_F(RemoteLog, ASignedInCallSendsOneRecordWithEveryKey) {
  sign_in();
  types::CallResponse reply{.text = "答", .usage = {12, 34}, .cost_cny = 0.5};
  upload_with_purpose(request(), &reply, "success", "", "答", "rag");
  auto sent = cloud_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/ai/logs");  // the base's trailing slashes are gone
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(sent[0].body);
  // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
  // variant bits.
  EXPECT_TRUE(std::regex_match(body["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << body["id"];
  // The fraction may be missing or have 3, 6 or 9 digits, but the offset has to be written as
  // +00:00, not as Z.
  EXPECT_TRUE(std::regex_match(body["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << body["ts"];
  // The id is random and the time is the current one, so both are checked by shape above and
  // removed before the exact comparison.
  body.erase("id");
  body.erase("ts");
  // Whole-object equality also catches a key too many, which checks of single keys would miss.
  EXPECT_EQ(body, (nlohmann::json{{"provider", "custom:my-llm"}, {"model", "m-1"}, {"purpose", "rag"},
                                  {"qid_hash", "q-hash"}, {"prompt", "完整的题目"}, {"response", "答"},
                                  {"input_tokens", 12}, {"output_tokens", 34}, {"cost_cny", 0.5},
                                  {"status", "success"}, {"error_code", ""}}));
  EXPECT_TRUE(warnings().empty());

  // A failed call: no reply, zero counts and cost.
  auto plain = request();
  // A request without a hash must send an empty string, not null and not a missing key.
  plain.qid_hash.reset();
  upload_with_purpose(plain, nullptr, "error", "E-EXT-AI-429", "provider 速率限制，请稍后重试", "explain");
  // The fake keeps all requests of the test, so index 1 is this second call.
  auto failed = nlohmann::json::parse(cloud_.requests().at(1).body);
  EXPECT_EQ(failed["qid_hash"], "");
  EXPECT_EQ(failed["input_tokens"], 0);
  EXPECT_EQ(failed["cost_cny"], 0.0);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["error_code"], "E-EXT-AI-429");
  EXPECT_NE(failed["id"], nlohmann::json::parse(sent[0].body)["id"]);
}

TEST_F(RemoteLog, NothingIsSentOrLoggedWhenSignedOutOrCleared) {
  // No token is stored yet, so this call has nothing to authenticate with and must stay silent.
  upload_with_purpose(request(), nullptr, "error", "E", "x", "explain");
  sign_in();
  // Taken after the first upload and the sign-in, so the comparison below covers only the upload
  // made with the flag set.
  const int reads = counting->reads();
  // A valid token is stored by now; only this flag can hold back the next upload.
  auth::CREDENTIALS_CLEARED.store(true);
  upload_with_purpose(request(), nullptr, "error", "E", "x", "explain");
  EXPECT_EQ(counting->reads(), reads);  // the keychain is not even asked
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(warnings().empty());
  // The flag is still set, so the query answers as signed out although the token exists.
  auto q = admin_logs_query({});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "尚未登录");
}

TEST_F(RemoteLog, AFailingOrStalledCloudOnlyWarns) {
  sign_in();
  cloud_.answer(500, "{}");
  upload_with_purpose(request(), nullptr, "error", "E", "x", "explain");
  // The answer comes after 5 s and the call must be back within 4.5 s, so it passes only if the
  // upload gives up by its own time limit.
  cloud_.answer(200, "{}", 5s);
  const auto start = std::chrono::steady_clock::now();
  upload_with_purpose(request(), nullptr, "error", "E", "x", "explain");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  for (const auto& m : w) EXPECT_TRUE(m.starts_with("[ai::remote_log] 上传管理员审计日志失败：")) << m;
  // The fake records a request before its delayed answer goes out, so the stalled one counts too.
  // Exactly two also means that neither upload was repeated.
  EXPECT_EQ(cloud_.requests().size(), 2u);
}

TEST_F(RemoteLog, AnUnreadableKeychainWarnsAndSendsNothing) {
  auto broken = std::make_shared<keyring_backend::MemoryBackend>();
  broken->fail_with("keychain locked");
  // Replaces the fixture's counting backend until the end of the test body; its destructor
  // restores the default one before TearDown deletes the token.
  keychain_testing::Installed installed(broken);
  upload_with_purpose(request(), nullptr, "error", "E", "x", "explain");
  EXPECT_EQ(warnings(), std::vector<std::string>{"[ai::remote_log] 读取 access token 失败：keychain locked"});
  EXPECT_TRUE(cloud_.requests().empty());
  auto q = admin_logs_query({});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "读取 access token 失败：keychain locked");
}

// Differs from the expected output in three ways: the id is in upper case, both token counts are
// missing, and there is an unknown key "extra". Reading must lower the id, fill in zeros and
// ignore the extra key.
constexpr std::string_view kRecord =
    R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","user_id":"u1","ts":"2026-01-01T00:00:00+00:00",)"
    R"("provider":"openai","model":"gpt-4o","purpose":"rag","qid_hash":"","prompt":"p","response":"r",)"
    R"("cost_cny":0.25,"status":"success","error_code":"","extra":1})";

TEST_F(RemoteLog, TheAdminQuerySendsItsParametersClampedAndFormEncoded) {
  sign_in("tok-admin");
  cloud_.answer(200, "[" + std::string(kRecord) + "]");
  auto r = admin_logs_query({});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  nlohmann::ordered_json out = (*r)[0];
  // Compared as text because the ordered JSON keeps the order of keys, which is part of the check.
  EXPECT_EQ(out.dump(),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","user_id":"u1","ts":"2026-01-01T00:00:00+00:00",)"
            R"("provider":"openai","model":"gpt-4o","purpose":"rag","qid_hash":"","prompt":"p","response":"r",)"
            R"("input_tokens":0,"output_tokens":0,"cost_cny":0.25,"status":"success","error_code":""})");
  struct Case {
    AdminQuery query;
    std::string target;
  };
  // Expected rules: offset defaults to 0 and is raised to 0 if negative; limit defaults to 100 and
  // is held within 1 to 500, so 0 gives 1 and 10000 gives 500. A user_id of blanks only is left
  // out, while " openai " keeps its spaces as "+".
  const Case cases[] = {
      {{}, "/admin/ai-logs?offset=0&limit=100"},
      {{.limit = 0}, "/admin/ai-logs?offset=0&limit=1"},
      {{.offset = -5, .limit = 10000}, "/admin/ai-logs?offset=0&limit=500"},
      {{.user_id = " \n", .provider = " openai ", .status = "a&b=c/é", .offset = 7, .limit = 20},
       "/admin/ai-logs?provider=+openai+&status=a%26b%3Dc%2F%C3%A9&offset=7&limit=20"},
      {{.user_id = "u 1"}, "/admin/ai-logs?user_id=u+1&offset=0&limit=100"},
  };
  for (const auto& c : cases) {
    // The one-record answer set above stays in force for every case, so each query also parses.
    ASSERT_TRUE(admin_logs_query(c.query));
    const auto last = cloud_.requests().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.target, c.target);
    EXPECT_EQ(last.header("Authorization"), "Bearer tok-admin");
  }
}

TEST_F(RemoteLog, AdminQueryFailures) {
  sign_in();
  std::string no_user(kRecord);
  const std::string_view user_member = R"("user_id":"u1",)";
  no_user.erase(no_user.find(user_member), user_member.size());
  // In the last case positions 8 to 11 lie inside the id, turning "0F8FAD5B" into "0zzzzD5B",
  // which is not hexadecimal.
  const std::pair<std::string, std::string> cases[] = {
      {"[" + no_user + "]", "解析管理员日志失败：missing field `user_id`"},
      {R"({"not":"a list"})", "解析管理员日志失败：invalid type: map, expected a sequence"},
      {"[" + std::string(kRecord).replace(8, 4, "zzzz") + "]", "解析管理员日志失败：invalid value"},
  };
  for (const auto& [body, expected] : cases) {
    cloud_.answer(200, body);
    auto r = admin_logs_query({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(expected)) << r.error();
  }
  // A refusal by the server has to carry another prefix than a body that cannot be parsed.
  cloud_.answer(403, "{}");
  auto denied = admin_logs_query({});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().text().starts_with("查询管理员日志失败：")) << denied.error();
}

TEST(RemoteLogHelpers, FormEncodingAndUuids) {
  // A literal "+" must become %2B, or it would read back as a space; "~" is escaped too.
  EXPECT_EQ(form_encode("a b+c*-._~!"), "a+b%2Bc*-._%7E%21");
  // Encoding works byte by byte, so this one character gives three escapes, one for each UTF-8
  // byte.
  EXPECT_EQ(form_encode("中"), "%E4%B8%AD");
  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it.
  EXPECT_EQ((*a)[14], '4');
}

}  // namespace
}  // namespace lorvix::ai::remote_log
