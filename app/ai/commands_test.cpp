// open_provider_key_url through the command table with a recording opener,
// and a Provider command argument read by the strict reader.
#include "app/ai/commands.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/types.hpp"
#include "tests/support/recording_opener.hpp"

namespace lorvix::ai::commands {
namespace {

using ::testing::HasSubstr;

using test_support::RecordingOpener;

struct KeyPages : ::testing::Test {
  lorvix::commands::StateRegistry states;
  lorvix::commands::AppHandle app{states, nullptr};
  lorvix::commands::Registry registry;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

  void SetUp() override {
    lorvix::commands::register_ai_commands(registry);
    states.emplace<url_opener::State>(url_opener::State{opener});
  }
  auto invoke(nlohmann::json args) { return registry.invoke("open_provider_key_url", args, app); }
};

TEST_F(KeyPages, OpensThePageOfEveryKnownIdent) {
  std::set<std::string> pages;
  for (const char* ident : {"openai", "anthropic", "gemini", "deepseek", "qwen", "zhipu", "kimi_cn", "kimi_intl",
                            "milm", "mathpix", "mineru_saas"}) {
    opener->opened.clear();
    auto r = invoke({{"provider", ident}});
    ASSERT_TRUE(r) << ident;
    EXPECT_EQ(*r, nullptr);
    ASSERT_EQ(opener->opened.size(), 1u) << ident;
    EXPECT_EQ(opener->opened[0], key_page_url(ident).value());
    EXPECT_TRUE(opener->opened[0].starts_with("https://")) << ident;
    pages.insert(opener->opened[0]);
  }
  EXPECT_EQ(pages.size(), 11u);
  EXPECT_EQ(key_page_url("kimi_intl"), "https://platform.moonshot.ai/console/api-keys");
  EXPECT_EQ(key_page_url("kimi_cn"), "https://platform.moonshot.cn/console/api-keys");
}

TEST_F(KeyPages, RefusesUnknownIdentsKindTextsAndOpenerFailures) {
  for (const char* bad : {"OpenAI", "open_ai", "deep_seek", "ollama", "lm_studio", "custom:my-llm", "", "openai "}) {
    auto r = invoke({{"provider", bad}});
    ASSERT_FALSE(r) << bad;
    const AppError* e = r.error().app_error();
    ASSERT_TRUE(e) << bad;
    const auto* command = e->as<lorvix::error::Command>();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->code, "E-CMD-PROVIDER-KEY-URL");
    EXPECT_EQ(command->message_key, "errors.cmd.io");
    EXPECT_EQ(command->detail, std::string("未知 provider key 引导链接 action：") + bad);
  }
  EXPECT_TRUE(opener->opened.empty());

  opener->failure = "no browser";
  auto failed = invoke({{"provider", "zhipu"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().app_error()->as<lorvix::error::Command>()->detail, "打开 provider key 页面失败：no browser");

  auto missing = invoke(nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_THAT(*missing.error().text(), HasSubstr("missing required key provider"));
}

TEST(AiCommandTable, EveryCommandRunsInItsMode) {
  lorvix::commands::Registry registry;
  lorvix::commands::register_ai_commands(registry);
  using lorvix::commands::Mode;
  for (const char* name : {"ai_custom_list", "ai_custom_upsert", "ai_custom_delete", "ai_set_fallback_models",
                           "ai_get_fallback_models", "ai_update_settings", "ai_set_consent"}) {
    ASSERT_TRUE(registry.find(name)) << name;
    EXPECT_EQ(registry.find(name)->mode, Mode::Sync) << name;
  }
  for (const char* name : {"ai_ping_key_pool", "ai_ping_key", "ai_clear_key", "ai_set_key", "ai_get_settings",
                           "ai_list_models", "ai_detect_lmstudio", "ai_detect_ollama", "open_provider_key_url"}) {
    ASSERT_TRUE(registry.find(name)) << name;
    EXPECT_EQ(registry.find(name)->mode, Mode::Async) << name;
  }
  EXPECT_EQ(registry.find("ai_update_settings")->keys,
            (std::vector<std::string>{"libPath", "defaultProvider", "ollamaEndpoint", "lmstudioEndpoint", "milmEndpoint",
                                      "selectedModel"}));
  EXPECT_EQ(registry.find("ai_ping_key_pool")->keys, (std::vector<std::string>{"libPath", "provider", "inlineKeys"}));
}

TEST(ProviderArgument, ReadByTheStrictReader) {
  lorvix::commands::StateRegistry states;
  lorvix::commands::AppHandle app{states, nullptr};
  lorvix::commands::Registry registry;
  registry.add("ident_of", lorvix::commands::Mode::Sync, {"provider"},
               [](const types::Provider& p) { return p.ident(); });
  auto ok = registry.invoke("ident_of", nlohmann::json{{"provider", {{"kind", "custom"}, {"name", "A B"}}}}, app);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "custom:a-b");
  auto bad = registry.invoke("ident_of", nlohmann::json{{"provider", {{"kind", "openai"}}}}, app);
  ASSERT_FALSE(bad);
  EXPECT_THAT(*bad.error().text(), HasSubstr("invalid args `provider` for command `ident_of`: unknown variant `openai`"));
}

}  // namespace
}  // namespace lorvix::ai::commands
