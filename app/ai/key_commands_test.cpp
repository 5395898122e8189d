// The key and detection commands through the command table with a runtime,
// on the real keychain (the in-memory backend only for keychain failures),
// against the provider fakes; and the shared command helpers.
#include "app/ai/key_commands.hpp"

#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/command_helpers.hpp"
#include "app/ai/key.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/lmstudio.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/ai/testing/command_table.hpp"
#include "app/logging/sink.hpp"

namespace lorvix::ai::commands {
namespace {

using nlohmann::json;
using provider_fakes::Fake;
using provider_fakes::Family;
using provider_fakes::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Provider = types::Provider;
using Kind = Provider::Kind;

// Goes through the ordered type and then to plain json, which the argument objects here are made
// of.
json provider_json(const Provider& p) { return json(nlohmann::ordered_json(p)); }

TEST(CommandHelpers, TrimOptionalKey) {
  EXPECT_EQ(trim_optional_key(std::nullopt), std::nullopt);
  EXPECT_EQ(trim_optional_key("  \n"), std::nullopt);
  // U+3000 is the ideographic space, so trimming has to reach beyond ASCII blanks.
  EXPECT_EQ(trim_optional_key("\u3000sk-1 \n"), "sk-1");
}

// A local server can work without a key, so a failed read becomes "no key" there. For a cloud
// provider the same failure has to surface as an error.
TEST(CommandHelpers, ResolveStoredKeyIgnoresReadFailuresOnlyForLocalServers) {
  logging::sink::ScopedCapture capture;
  EXPECT_EQ(*resolve_stored_key(Provider::of(Kind::OpenAi), std::optional<std::string>("k")), "k");
  EXPECT_EQ(*resolve_stored_key(Provider::of(Kind::OpenAi), std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(*resolve_stored_key(Provider::of(Kind::LmStudio), fail(CodedError::plain("locked"))), std::nullopt);
  // One entry for three calls: only the ignored failure is logged, not a key that was found or is
  // absent.
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].msg, "[ai::commands] 忽略本地 provider key 读失败（无需 key）：locked");
  auto cloud = resolve_stored_key(Provider::of(Kind::OpenAi), fail(CodedError::plain("locked")));
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().kind, error::AiError::Kind::Unknown);
  EXPECT_EQ(cloud.error().display_zh(), "未知错误：读 key 失败：locked");
}

// Covers the ways a task can end: a value, its own error, an exception, and a runtime that no
// longer takes work.
TEST(CommandHelpers, RunAiBlockingRunsOnThePoolAndReportsAThrowingTask) {
  runtime::Runtime rt(2);
  const auto caller = std::this_thread::get_id();
  // The task returns the id of the thread it ran on, which must differ from the caller's.
  auto ok = run_ai_blocking("读取 AI 设置", [&]() -> Result<std::thread::id, AppError> { return std::this_thread::get_id(); }, &rt);
  ASSERT_TRUE(ok);
  EXPECT_NE(*ok, caller);

  // An error the task returns itself passes through unchanged, without the label in front.
  auto own_error = run_ai_blocking("x", []() -> Result<int, AppError> { return fail(AppError::io("own")); }, &rt);
  EXPECT_EQ(own_error.error().as<lorvix::error::Command>()->detail, "own");

  // An exception must not escape to the caller. It becomes an IO command error whose detail joins
  // the label and the exception's text.
  auto thrown = run_ai_blocking("保存 AI key", []() -> Result<int, AppError> { throw std::runtime_error("boom"); }, &rt);
  ASSERT_FALSE(thrown);
  const auto* c = thrown.error().as<lorvix::error::Command>();
  EXPECT_EQ(c->code, "E-CMD-IO");
  EXPECT_EQ(c->message_key, "errors.cmd.io");
  EXPECT_EQ(c->detail, "保存 AI key后台任务异常终止：boom");

  // Already on a worker: in place, no second pool thread needed.
  auto nested = rt.run_blocking([&] {
    return run_ai_blocking("x", [&]() -> Result<bool, AppError> { return runtime::Runtime::on_worker_thread(); }, &rt);
  });
  EXPECT_TRUE(*nested->get());

  // After the shutdown the task is not run, and the refusal is worded like a task that ended
  // abnormally.
  rt.shutdown();
  auto refused = run_ai_blocking("清除 AI key", []() -> Result<int, AppError> { return 1; }, &rt);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().as<lorvix::error::Command>()->detail, StartsWith("清除 AI key后台任务异常终止："));
}

// Runs the commands on the real keychain under a service name of its own, so entries outside the
// test are not touched.
class KeyCommands : public keychain_testing::RealKeychainTest {
 protected:
  // Deletes the three accounts of both providers the tests write to, before the base class is torn
  // down. Results are ignored, since many of the accounts will not exist.
  void TearDown() override {
    if (ready())
      for (const auto& p : {Provider::of(Kind::OpenAi), Provider::of(Kind::LmStudio)})
        for (const auto& account : {key::pool_account(p), key::legacy_account(p), key::binding_account(p)})
          (void)keyring_backend::delete_password(service, account);
    RealKeychainTest::TearDown();
  }
  auto invoke(std::string_view name, json args) { return table.invoke(name, std::move(args)); }
  // None when the account does not exist, which is how the tests see that something was deleted.
  std::optional<std::string> stored(const std::string& account) {
    return keyring_backend::get_password(service, account).value();
  }
  void put(const std::string& account, const std::string& value) {
    ASSERT_TRUE(keyring_backend::set_password(service, account, value));
  }

  // The process id keeps test processes running at the same time apart. Declared before scoped,
  // which is built from it.
  const std::string service = "app.lorvix.test.keycmd." + std::to_string(::getpid()) + ".ai-key";
  testing::ScopedKeyService scoped{service};
  ai_testing::CommandTable table{lorvix::commands::register_key_commands, /*with_runtime=*/true};
  const Provider openai = Provider::of(Kind::OpenAi);
  const Provider lm_studio = Provider::of(Kind::LmStudio);
};

TEST_F(KeyCommands, SetKeyStoresThePoolAndDropsTheLegacyKeyAndBinding) {
  // An older key and a binding are planted first, so that their absence afterwards is the
  // command's doing.
  put(key::legacy_account(openai), "sk-old");
  put(key::binding_account(openai), "https://old.example");
  // Splits into "sk-a", "", "sk-b\r" and "sk-a"; trimming, dropping the blank and keeping the
  // first of equal keys leaves "sk-a" and "sk-b".
  auto r = invoke("ai_set_key", {{"provider", provider_json(openai)}, {"key", "sk-a\n\nsk-b\r\nsk-a"}});
  ASSERT_TRUE(r) << r.error().payload().dump();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(stored(key::pool_account(openai)), R"({"keys":["sk-a","sk-b"]})");
  EXPECT_EQ(stored(key::legacy_account(openai)), std::nullopt);
  EXPECT_EQ(stored(key::binding_account(openai)), std::nullopt);

  // A blank text clears, like ai_clear_key; clearing nothing succeeds.
  put(key::binding_account(openai), "https://x");
  // The text trims to nothing, so set_key hands over to clear_key, and the command still drops the
  // binding afterwards.
  ASSERT_TRUE(invoke("ai_set_key", {{"provider", provider_json(openai)}, {"key", "  \n "}}));
  EXPECT_EQ(stored(key::pool_account(openai)), std::nullopt);
  EXPECT_EQ(stored(key::binding_account(openai)), std::nullopt);
  ASSERT_TRUE(invoke("ai_set_key", {{"provider", provider_json(openai)}, {"key", "sk-c"}}));
  put(key::binding_account(openai), "https://x");
  ASSERT_TRUE(invoke("ai_clear_key", {{"provider", provider_json(openai)}}));
  EXPECT_EQ(stored(key::pool_account(openai)), std::nullopt);
  EXPECT_EQ(stored(key::binding_account(openai)), std::nullopt);
  EXPECT_TRUE(invoke("ai_clear_key", {{"provider", provider_json(openai)}}));

  // The kind is spelled "open_ai" in the arguments, so "openai" fails while they are decoded and
  // the error names the argument.
  auto bad = invoke("ai_set_key", {{"provider", {{"kind", "openai"}}}, {"key", "k"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(*bad.error().text(), HasSubstr("invalid args `provider` for command `ai_set_key`"));
}

// Two halves with different backends: first the keychain fails entirely during a save, then only
// the deletion of the binding fails during a clear.
TEST(KeyCommandFaults, AFailedSaveKeepsTheBindingAndAFailedBindingDeleteOnlyWarns) {
  auto memory = std::make_shared<keyring_backend::MemoryBackend>();
  keychain_testing::Installed installed(memory);
  testing::ScopedKeyService scoped("svc.ai-key");
  ai_testing::CommandTable table(lorvix::commands::register_key_commands);
  ASSERT_TRUE(keyring_backend::set_password("svc.ai-key", "openai.endpoint", "https://bound"));
  // Switched on after the binding is stored. The save then fails at its first keychain write,
  // before it reaches the binding.
  memory->fail_with("Cannot autolaunch D-Bus");
  auto r = table.invoke("ai_set_key", {{"provider", {{"kind", "open_ai"}}}, {"key", "sk-1"}});
  ASSERT_FALSE(r);
  const auto* c = r.error().app_error()->as<lorvix::error::Command>();
  EXPECT_EQ(c->code, "E-CMD-IO");
  EXPECT_EQ(c->detail, "Cannot autolaunch D-Bus");
  // Lifts the failure so that the binding can be read back. The double dereference unwraps the
  // result and then the optional.
  memory->fail_with(std::nullopt);
  EXPECT_EQ(**keyring_backend::get_password("svc.ai-key", "openai.endpoint"), "https://bound");

  // An in-memory keychain that refuses to delete accounts ending in ".endpoint" and passes
  // everything else on. clear_key therefore succeeds and only clear_endpoint_binding fails.
  class BindingStays final : public keyring_backend::Backend {
   public:
    Result<std::optional<std::string>> get_password(std::string_view s, std::string_view a) override {
      return inner.get_password(s, a);
    }
    Result<void> set_password(std::string_view s, std::string_view a, std::string_view v) override {
      return inner.set_password(s, a, v);
    }
    Result<void> delete_password(std::string_view s, std::string_view a) override {
      if (a.ends_with(".endpoint")) return fail("locked");
      return inner.delete_password(s, a);
    }
    keyring_backend::MemoryBackend inner;
  };
  keychain_testing::Installed again(std::make_shared<BindingStays>());
  logging::sink::ScopedCapture capture;
  // The command still succeeds; the single warning is the only trace of the binding left behind.
  EXPECT_TRUE(table.invoke("ai_clear_key", {{"provider", {{"kind", "open_ai"}}}}));
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].msg, "[ai::commands] 清 endpoint 绑定失败，下次调用可能被旧绑定拦下：locked");
}

TEST_F(KeyCommands, DetectLmStudioRefusesAChangedBindingWithoutAProbe) {
  Fake fake(Family::LmStudio);
  fake.accept_keys({"tok"});
  // Saved through key::set_key and not the command, so the binding planted next is not dropped
  // again.
  ASSERT_TRUE(key::set_key(lm_studio, "tok"));
  put(key::binding_account(lm_studio), "http://elsewhere.example:1234");
  // Forced, so a cached result cannot stand in for the refusal. The reply shows the address
  // without the last slash but with /v1 kept.
  auto r = invoke("ai_detect_lmstudio", {{"endpoint", fake.base_url() + "/v1/"}, {"force", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["available"], false);
  EXPECT_EQ((*r)["endpoint"], fake.base_url() + "/v1");
  EXPECT_EQ((*r)["models"], json::array());
  EXPECT_EQ((*r)["error_kind"], "endpoint_changed");
  EXPECT_THAT((*r)["error"].get<std::string>(), HasSubstr("配置 key 时绑定的地址：http://elsewhere.example:1234"));
  // No request at all means the token did not leave for an address it is not bound to.
  EXPECT_EQ(fake.request_count(), 0u);

  // Bound to this server: the token goes out and the models come back.
  put(key::binding_account(lm_studio), fake.base_url());
  fake.script("/api/v0/models", {Reply::json(provider_fakes::replies::lmstudio_v0_models({{"m", "llm", "loaded"}}))});
  auto ok = invoke("ai_detect_lmstudio", {{"endpoint", fake.base_url() + "/v1"}, {"force", true}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["available"], true) << ok->dump();
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer tok");
}

// A token that can be read but whose binding cannot: the keychain is named, not a changed address.
TEST(DetectCommands, UnreadableBindingIsKeychainUnavailableWithoutAProbe) {
  // Only the binding accounts are locked. The pool stays readable, so the token is found and the
  // guard is the step that fails.
  keychain_testing::Installed installed(std::make_shared<keychain_testing::LockedAccounts>(
      [](std::string_view account) { return account.ends_with(".endpoint"); }, "locked",
      std::make_shared<keyring_backend::MemoryBackend>()));
  ai_testing::CommandTable table(lorvix::commands::register_key_commands);
  Fake fake(Family::LmStudio);
  // Works in spite of the lock, because set_key touches the pool and the older account but not the
  // binding.
  ASSERT_TRUE(key::set_key(Provider::of(Provider::Kind::LmStudio), "tok"));
  auto r = table.invoke("ai_detect_lmstudio", {{"endpoint", fake.base_url()}, {"force", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error_kind"], "keychain_unavailable");
  EXPECT_EQ((*r)["error"], "无法校验 API key 绑定的服务地址（读 keychain 失败：locked）；出于安全考虑本次调用已中止");
  EXPECT_EQ(fake.request_count(), 0u);
}

// The whole keychain fails here. The probe goes out without a token, the server asks for one, and
// only then is the result reworded to name the keychain.
TEST(DetectCommands, LockedKeychainTurnsATokenRequestIntoKeychainUnavailable) {
  auto memory = std::make_shared<keyring_backend::MemoryBackend>();
  keychain_testing::Installed installed(memory);
  memory->fail_with("keychain locked");
  ai_testing::CommandTable table(lorvix::commands::register_key_commands);
  Fake fake(Family::LmStudio);
  fake.accept_keys({"tok"});
  logging::sink::ScopedCapture capture;
  auto r = table.invoke("ai_detect_lmstudio", {{"endpoint", fake.base_url()}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error_kind"], "keychain_unavailable");
  EXPECT_EQ((*r)["error"], "无法读取已保存的 LM Studio Token（系统钥匙串不可用或已锁定），请解锁后重新探测");
  // The probe was sent, but without a token.
  EXPECT_FALSE(fake.requests().at(0).header("Authorization"));
  ASSERT_FALSE(capture.entries().empty());
  // Only the first entry is compared, so further log lines would not fail the test.
  EXPECT_EQ(capture.entries()[0].msg, "[ai::commands] 读 LM Studio Token 失败，按未配置探测：keychain locked");

  // A server that wants no token answers normally in spite of the keychain.
  Fake open(Family::LmStudio);
  open.script("/api/v0/models", {Reply::json(provider_fakes::replies::lmstudio_v0_models({{"a", "llm", std::nullopt}}))});
  auto available = table.invoke("ai_detect_lmstudio", {{"endpoint", open.base_url()}});
  EXPECT_EQ((*available)["available"], true);
  // The token was unreadable here as well, but that changes the result only when the server
  // requires one.
  EXPECT_FALSE(available->contains("error_kind"));
}

TEST(DetectCommands, OllamaEmptyEndpointIsTheDefaultAndForceProbesAgain) {
  ai_testing::CommandTable table(lorvix::commands::register_key_commands);
  Fake fake(Family::Ollama);
  // The two replies differ in the number of models, so the count tells whether an answer came from
  // the first or the second probe.
  fake.script("/api/tags", {Reply::json(provider_fakes::replies::ollama_tags({{"llama", "8B"}})),
                            Reply::json(provider_fakes::replies::ollama_tags({{"llama", "8B"}, {"qwen", "3B"}}))});
  auto first = table.invoke("ai_detect_ollama", {{"endpoint", fake.base_url() + "/"}});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["models"].size(), 1u);
  // The address without the slash finds the entry stored for the one with it, and a null force
  // counts as false.
  auto cached = table.invoke("ai_detect_ollama", {{"endpoint", fake.base_url()}, {"force", nullptr}});
  EXPECT_EQ((*cached)["models"].size(), 1u);
  auto forced = table.invoke("ai_detect_ollama", {{"endpoint", fake.base_url()}, {"force", true}});
  EXPECT_EQ((*forced)["models"].size(), 2u);
  // Three calls but two requests: the middle one was answered from the cache.
  EXPECT_EQ(fake.request_count(), 2u);

  // Only the reported address is checked, since whether a server listens on the default port
  // depends on the machine.
  auto by_default = table.invoke("ai_detect_ollama", {{"endpoint", ""}});
  ASSERT_TRUE(by_default);
  EXPECT_EQ((*by_default)["endpoint"], "http://127.0.0.1:11434");
  // A string is not taken for a boolean; the call fails while its arguments are decoded.
  auto wrong = table.invoke("ai_detect_ollama", {{"force", "yes"}});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(*wrong.error().text(), HasSubstr("invalid args `force`"));
}

}  // namespace
}  // namespace lorvix::ai::commands
