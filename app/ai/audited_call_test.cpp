// The audited call pipeline end to end: provider fakes, keys and the account
// token in the real test keyring, the usage log on a real SQLite file and the
// loopback cloud.
#include "app/ai/audited_call.hpp"

#include <gtest/gtest.h>

#include "app/ai/custom_provider.hpp"
#include "app/ai/providers/agents.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/ai/testing/pipeline_fixture.hpp"
#include "app/ai/testing/provider_fakes.hpp"

namespace lorvix::ai::commands {
namespace {

using namespace std::chrono_literals;
using pipeline_testing::Kind;
using pipeline_testing::Provider;
using provider_fakes::Fake;
using provider_fakes::Family;
using provider_fakes::Reply;
namespace replies = provider_fakes::replies;

const Provider kOpenAi = Provider::of(Kind::OpenAi);
const Provider kDeepSeek = Provider::of(Kind::DeepSeek);

class AuditedCall : public pipeline_testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    if (!ready()) return;
    set_key(kOpenAi, "sk-open");
    set_key(kDeepSeek, "sk-deep");
  }
  types::CallRequest request(const Provider& p = kOpenAi, std::string model = "gpt-4o") {
    auto r = provider_fakes::chat_request(p, std::move(model));
    r.system_prompt = "系统提示";
    r.qid_hash = "qh";
    return r;
  }
  Result<types::CallResponse, AppError> run(const types::CallRequest& r) {
    return ai_invoke_with_log_purpose(root(), r, "explain", {});
  }

  Fake openai_{Family::OpenAiCompatible};
  Fake deepseek_{Family::OpenAiCompatible};
  http_agent::testing::Route openai_route_ = openai_.route("https://api.openai.com");
  http_agent::testing::Route deepseek_route_ = deepseek_.route("https://api.deepseek.com");
};

std::string code_of(const AppError& e) { return std::string(e.code()); }

TEST_F(AuditedCall, WithoutConsentNothingIsCalledAndOneErrorRowIsWritten) {
  consent_on(false);
  auto r = run(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "E-EXT-AI-DISABLED");
  EXPECT_EQ(openai_.request_count(), 0u);
  auto logged = rows();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].status, "error");
  EXPECT_EQ(logged[0].error_code, "E-EXT-AI-DISABLED");
  EXPECT_EQ(logged[0].output, "AI 已在设置中关闭");
  EXPECT_TRUE(cloud_records().empty());
}

TEST_F(AuditedCall, ASuccessIsPricedLoggedAndCopiedToTheCloud) {
  openai_.script("/chat/completions", {Reply::json(replies::openai_chat("答案", "stop", 1000, 500))});
  auto r = run(request());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text, "答案");
  EXPECT_DOUBLE_EQ(r->cost_cny, 0.054375);
  EXPECT_EQ(openai_.requests().at(0).header("Authorization"), "Bearer sk-open");
  auto logged = rows();
  ASSERT_EQ(logged.size(), 1u);
  const auto& row = logged[0];
  EXPECT_EQ(row.provider, "openai");
  EXPECT_EQ(row.purpose, "explain");
  EXPECT_EQ(row.qid_hash, "qh");
  EXPECT_EQ(row.input, "题目");  // the system prompt is never logged
  EXPECT_EQ(row.output, "答案");
  EXPECT_EQ(row.status, "success");
  EXPECT_EQ(row.candidates, "[]");
  EXPECT_TRUE(row.pricing_known);
  EXPECT_DOUBLE_EQ(row.cost_cny, 0.054375);
  auto cloud = cloud_records();
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0]["status"], "success");
  EXPECT_EQ(cloud[0]["response"], "答案");
  EXPECT_DOUBLE_EQ(cloud[0]["cost_cny"].get<double>(), 0.054375);
}

TEST_F(AuditedCall, ARateLimitIsRetriedOnceAfterItsWait) {
  openai_.script("/chat/completions", {Reply::json("{}", 429), Reply::json("{}", 429)});
  auto r = run(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "E-EXT-AI-429");
  EXPECT_EQ(openai_.request_count(), 2u);
  EXPECT_EQ(waits(), std::vector<std::chrono::milliseconds>{1189ms});
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[ai::retry] 瞬时 AI 调用失败，将重试一次：E-EXT-AI-429"});
  auto logged = rows();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].error_code, "E-EXT-AI-429");
  EXPECT_FALSE(logged[0].pricing_known);
  auto cloud = cloud_records();
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0]["status"], "error");
  EXPECT_EQ(cloud[0]["error_code"], "E-EXT-AI-429");
  EXPECT_EQ(cloud[0]["response"], "provider 速率限制，请稍后重试");
  EXPECT_EQ(cloud[0]["input_tokens"], 0);
}

TEST_F(AuditedCall, TheRateLimitWaitIsInItsRange) {
  using std::chrono::system_clock;
  EXPECT_EQ(rate_limit_wait(system_clock::time_point(-1s)), 800ms);
  EXPECT_EQ(rate_limit_wait(system_clock::time_point(7s)), 800ms);
  EXPECT_EQ(rate_limit_wait(system_clock::time_point(7s + 399ns)), 1199ms);
  EXPECT_EQ(rate_limit_wait(system_clock::time_point(7s + 400ns)), 800ms);
  const auto now = rate_limit_wait(system_clock::now());
  EXPECT_GE(now, 800ms);
  EXPECT_LE(now, 1199ms);
}

TEST_F(AuditedCall, AServerErrorThenSuccessNeedsNoWaitAndLeavesOnlyTheSuccess) {
  openai_.script("/chat/completions", {Reply::json("{}", 500), Reply::json(replies::openai_chat("好"))});
  auto r = run(request());
  ASSERT_TRUE(r);
  EXPECT_EQ(openai_.request_count(), 2u);
  EXPECT_TRUE(waits().empty());
  auto logged = rows();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].status, "success");
}

TEST_F(AuditedCall, ATimeoutIsNeitherRetriedNorFallenBackFrom) {
  providers::testing::ScopedAgentTimeouts shortened(1s, 1s, 1s);
  fallbacks({{kDeepSeek, "deepseek-chat"}});
  openai_.script("/chat/completions", {Reply::json(replies::openai_chat("late")).after(3s)});
  auto r = run(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "E-EXT-AI-TIMEOUT");
  EXPECT_EQ(openai_.request_count(), 1u);
  EXPECT_EQ(deepseek_.request_count(), 0u);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].error_code, "E-EXT-AI-TIMEOUT");
}

TEST_F(AuditedCall, ARetryThatFailsDifferentlyStandsAndStopsTheChain) {
  fallbacks({{kDeepSeek, "deepseek-chat"}});
  openai_.script("/chat/completions", {Reply::json("{}", 429), Reply::json("{}", 401)});
  auto r = run(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "E-EXT-AI-401");
  EXPECT_EQ(deepseek_.request_count(), 0u);
  auto logged = rows();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].error_code, "E-EXT-AI-401");
  EXPECT_EQ(cloud_records().at(0)["error_code"], "E-EXT-AI-401");
}

TEST_F(AuditedCall, ANetworkFailureMovesToTheNextModel) {
  const Provider qwen = Provider::of(Kind::Qwen);
  set_key(qwen, "sk-qwen");
  auto dead = *http_agent::testing::Route::create("https://dashscope.aliyuncs.com", provider_fakes::closed_port_base());
  fallbacks({{kDeepSeek, "deepseek-chat"}});
  deepseek_.script("/chat/completions", {Reply::json(replies::openai_chat("备用", "stop", 2000, 1000))});
  auto r = run(request(qwen, "qwen-plus"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text, "备用");
  EXPECT_DOUBLE_EQ(r->cost_cny, 0.0042);  // the fallback's own price
  EXPECT_EQ(deepseek_.requests().at(0).header("Authorization"), "Bearer sk-deep");
  auto logged = rows();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].provider, "qwen");
  EXPECT_EQ(logged[0].error_code, "E-EXT-AI-NETWORK");
  EXPECT_EQ(logged[1].provider, "deepseek");
  EXPECT_EQ(logged[1].model, "deepseek-chat");
  EXPECT_EQ(logged[1].status, "success");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"[ai::retry] 瞬时 AI 调用失败，将重试一次：E-EXT-AI-NETWORK",
                                                   "[ai::fallback] 模型 #0 失败（E-EXT-AI-NETWORK），切换到备用模型 #1"}));
  auto cloud = cloud_records();
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0]["provider"], "deepseek");
  EXPECT_EQ(cloud[0]["model"], "deepseek-chat");
  EXPECT_EQ(cloud[0]["status"], "success");
}

TEST_F(AuditedCall, AFallbackWhoseKeyCannotBeReadEndsTheChainWithThePrimarysError) {
  keychain_testing::Installed locked(std::make_shared<keychain_testing::LockedAccounts>(
      [](std::string_view account) { return account.starts_with("deepseek"); }, "keychain locked",
      std::make_shared<keyring_backend::SecretServiceBackend>()));
  fallbacks({{kDeepSeek, "deepseek-chat"}, {kOpenAi, "gpt-4o-mini"}});
  openai_.script("/chat/completions", {Reply::json("{}", 429), Reply::json("{}", 429)});
  auto r = run(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "E-EXT-AI-429");
  auto logged = rows();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].error_code, "E-EXT-AI-429");
  EXPECT_EQ(logged[1].provider, "deepseek");
  EXPECT_EQ(logged[1].error_code, "E-EXT-AI-UNKNOWN");
  EXPECT_TRUE(logged[1].output.starts_with("未知错误：读 key 失败：")) << logged[1].output;
  EXPECT_EQ(openai_.request_count(), 2u);  // the third entry is never reached
  EXPECT_EQ(cloud_records().at(0)["error_code"], "E-EXT-AI-429");
  EXPECT_EQ(cloud_records().at(0)["provider"], "openai");
}

TEST_F(AuditedCall, LocalPrimariesOnlyFallBackToLocalServersAndCustomOnesToCustomOrLocal) {
  Fake ollama(Family::Ollama);
  Fake lmstudio(Family::LmStudio);
  Fake custom(Family::OpenAiCompatible);
  Fake mimo(Family::OpenAiCompatible);
  ASSERT_TRUE(consent::update_settings(root(), {.ollama_endpoint = provider_fakes::closed_port_base(),
                                                .lmstudio_endpoint = lmstudio.base_url(),
                                                .milm_endpoint = mimo.base_url()}));
  const Provider mine = Provider::custom("Mine");
  const Provider other = Provider::custom("Other");
  ASSERT_TRUE(custom_provider::upsert(root(), {.name = "Mine", .base_url = provider_fakes::closed_port_base(), .model = "c"}));
  ASSERT_TRUE(custom_provider::upsert(root(), {.name = "Other", .base_url = provider_fakes::closed_port_base(), .model = "c"}));
  set_key(Provider::of(Kind::MiLm), "sk-mimo");
  set_key(mine, "sk-mine");
  set_key(other, "sk-other");
  fallbacks({{kOpenAi, "gpt-4o"}, {Provider::of(Kind::LmStudio), "qwen"}, {other, "c"}});
  lmstudio.script_any({Reply::json(replies::openai_chat("本地"))});

  auto local = run(request(Provider::of(Kind::Ollama), "llama"));
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(local->text, "本地");
  EXPECT_EQ(openai_.request_count(), 0u);
  EXPECT_EQ(custom.request_count(), 0u);

  fallbacks({{other, "c"}, {kDeepSeek, "deepseek-chat"}, {Provider::of(Kind::MiLm), "mimo-v2.5"}});
  mimo.script_any({Reply::json(replies::openai_chat("米"))});
  auto from_custom = run(request(mine, "c"));
  ASSERT_TRUE(from_custom) << from_custom.error().to_string();
  EXPECT_EQ(from_custom->text, "米");
  EXPECT_EQ(deepseek_.request_count(), 0u);
  std::vector<std::string> tried;
  for (const auto& row : rows()) tried.push_back(row.provider + "/" + row.status);
  EXPECT_EQ(tried, (std::vector<std::string>{"ollama/error", "lm_studio/success", "custom:mine/error",
                                             "custom:other/error", "milm/success"}));
}

TEST_F(AuditedCall, AnUnwritableUsageLogOnlyWarns) {
  std::filesystem::create_directories(log::db_path(root()));  // a folder where the database belongs
  openai_.script("/chat/completions", {Reply::json(replies::openai_chat("答"))});
  auto r = run(request());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "答");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[ai::commands] 写审计日志失败：打开 ai-log.db 失败：")) << lines[0];
  EXPECT_EQ(cloud_records().size(), 1u);
}

TEST_F(AuditedCall, TheInvokeCommandRepliesTextUsageAndCost) {
  openai_.script("/chat/completions", {Reply::json(replies::openai_chat("hi", "stop", 10, 20))});
  auto r = invoke("ai_invoke", {{"libPath", root().string()},
                                {"request", {{"provider", provider_json(kOpenAi)}, {"model", "unknown-model"},
                                             {"prompt", "p"}, {"purpose", "polish"}, {"temperature", 0.5}}}});
  ASSERT_TRUE(r) << r.error().payload();
  EXPECT_EQ(r->dump(), R"({"text":"hi","usage":{"input_tokens":10,"output_tokens":20},"cost_cny":0.0})");
  EXPECT_EQ(rows().at(0).purpose, "polish");
  EXPECT_FALSE(rows().at(0).pricing_known);

  auto missing = invoke("ai_invoke", {{"libPath", root().string()},
                                      {"request", {{"provider", provider_json(kOpenAi)}, {"prompt", "p"}, {"purpose", "solve"}}}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().payload().dump().find("model"), std::string::npos);
  EXPECT_EQ(openai_.request_count(), 1u);
}

}  // namespace
}  // namespace lorvix::ai::commands
