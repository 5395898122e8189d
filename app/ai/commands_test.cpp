// open_provider_key_url through the command table with a recording opener;
// a Provider command argument read by the strict reader; the xdg-open opener
// against a stand-in program on PATH.
#include "app/ai/commands.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/types.hpp"

namespace lorvix::ai::commands {
namespace {

using ::testing::HasSubstr;

struct RecordingOpener final : url_opener::Opener {
  std::vector<std::string> opened;
  std::optional<std::string> failure;
  Result<void> open(std::string_view url) override {
    opened.emplace_back(url);
    if (failure) return fail(*failure);
    return {};
  }
};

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

TEST(XdgOpen, HandsTheAddressOverAsOneArgument) {
  auto dir = std::filesystem::temp_directory_path() / ("lorvix-xdg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "seen";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << out.string() << ".tmp' && mv '" << out.string()
           << ".tmp' '" << out.string() << "'\n";
  }
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const char* old_path = ::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);

  const std::string url = "https://example.test/keys?a=1&b=$(touch pwned);echo 'x' \"y\"";
  auto opened = url_opener::XdgOpen().open(url);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream seen(out);
  std::string text((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "1|" + url);
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  ::setenv("PATH", dir.string().c_str(), 1);
  std::filesystem::remove(dir / "xdg-open");
  auto missing = url_opener::XdgOpen().open("https://example.test");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "未找到 xdg-open");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lorvix::ai::commands
