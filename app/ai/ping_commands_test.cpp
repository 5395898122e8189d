// Key checks through the command table against the provider fakes, on the
// real keychain: pools with a refused key, keyless checks, the library-path
// rules and the custom-provider guard.
#include "app/ai/key_commands.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/custom_provider.hpp"
#include "app/ai/key.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/ai/testing/command_table.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ai::commands {
namespace {

using nlohmann::json;
using provider_fakes::Fake;
using provider_fakes::Family;
using provider_fakes::Reply;
using ::testing::HasSubstr;
using Provider = types::Provider;
using Kind = Provider::Kind;

class KeyChecks : public keychain_testing::RealKeychainTest {
 protected:
  void TearDown() override {
    if (ready())
      for (const auto& p : {Provider::of(Kind::OpenAi), Provider::custom("Mine"), Provider::custom("Other")}) {
        (void)key::clear_key(p);
        (void)key::clear_endpoint_binding(p);
      }
    RealKeychainTest::TearDown();
  }
  auto invoke(std::string_view name, json args) { return table.invoke(name, std::move(args)); }
  std::string lib_path() const { return lib.path().string(); }

  const std::string service = "app.lorvix.test.ping." + std::to_string(::getpid()) + ".ai-key";
  testing::ScopedKeyService scoped{service};
  test_support::TempDir lib;
  test_support::TempDir config;
  consent::testing::ScopedDir dir{config.path()};
  ai_testing::CommandTable table{lorvix::commands::register_key_commands, /*with_runtime=*/true};
  const json openai = {{"kind", "open_ai"}};
};

TEST_F(KeyChecks, PoolReportNamesTheRefusedKeyByPosition) {
  Fake fake(Family::OpenAiCompatible);
  fake.accept_keys({"k1", "k3"});
  auto route = fake.route("https://api.openai.com");

  auto report = invoke("ai_ping_key_pool", {{"provider", openai}, {"inlineKeys", {" k1 ", "k2", "", "k3", "k1"}}});
  ASSERT_TRUE(report) << report.error().payload().dump();
  EXPECT_EQ(report->dump(),
            R"({"total":3,"passed":2,"failures":[{"index":2,"code":"E-EXT-AI-401","message":"API key 无效，请重新填写"}]})");
  EXPECT_EQ(fake.request_count(), 3u);

  // Blank inline keys: the stored pool is checked instead.
  ASSERT_TRUE(key::set_key(Provider::of(Kind::OpenAi), "k2\nk3"));
  auto stored = invoke("ai_ping_key_pool", {{"provider", openai}, {"inlineKeys", {" ", ""}}});
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["total"], 2);
  EXPECT_EQ((*stored)["failures"][0]["index"], 1);
  EXPECT_EQ(stored->dump().find("k2"), std::string::npos);

  // ai_ping_key: the inline key, else the pool's first key (rotation untouched).
  EXPECT_TRUE(invoke("ai_ping_key", {{"provider", openai}, {"inlineKey", "k3"}}));
  auto first = invoke("ai_ping_key", {{"provider", openai}, {"inlineKey", "  \n"}});
  ASSERT_FALSE(first);
  const auto* e = first.error().app_error()->as<lorvix::error::External>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "E-EXT-AI-401");
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer k2");
  EXPECT_EQ(*key::get_key(Provider::of(Kind::OpenAi)), "k2");
}

TEST_F(KeyChecks, WithoutAnyKeyOneKeylessCheckRuns) {
  auto report = invoke("ai_ping_key_pool", {{"provider", openai}});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->dump(),
            R"({"total":1,"passed":0,"failures":[{"index":1,"code":"E-EXT-AI-401","message":"API key 无效，请重新填写"}]})");

  // Ollama needs no key; with a library its configured endpoint is probed.
  Fake ollama(Family::Ollama);
  ASSERT_TRUE(consent::update_settings(lib.path(), {.ollama_endpoint = ollama.base_url()}));
  auto local = invoke("ai_ping_key_pool", {{"libPath", lib_path()}, {"provider", {{"kind", "ollama"}}}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->dump(), R"({"total":1,"passed":1,"failures":[]})");
  EXPECT_EQ(ollama.request_count(), 1u);
  EXPECT_TRUE(invoke("ai_ping_key", {{"libPath", lib_path()}, {"provider", {{"kind", "ollama"}}}}));
  // Without a library, Ollama is checked at its default address (no settings read).
  auto bare = invoke("ai_ping_key_pool", {{"provider", {{"kind", "ollama"}}}});
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["total"], 1);
}

TEST_F(KeyChecks, LibraryPathRulesAndUnreadablePools) {
  for (const auto& [provider, text] : std::vector<std::pair<json, std::string>>{
           {{{"kind", "mi_lm"}}, "小米 MiMo ping 需 lib_path"},
           {{{"kind", "lm_studio"}}, "LM Studio ping 需 lib_path"},
           {{{"kind", "custom"}, {"name", "Mine"}}, "Custom provider ping 需 lib_path"}})
    for (const char* command : {"ai_ping_key", "ai_ping_key_pool"}) {
      auto r = invoke(command, {{"provider", provider}, {"inlineKey", "k"}, {"inlineKeys", {"k"}}});
      ASSERT_FALSE(r) << command;
      const auto* c = r.error().app_error()->as<lorvix::error::Command>();
      EXPECT_EQ(c->code, "E-CMD-IO");
      EXPECT_EQ(c->detail, text);
    }
  // MiMo reads the library's settings: a malformed file fails the check.
  test_support::write_bytes(lib / ".index" / "ai-settings.json", "{");
  auto broken = invoke("ai_ping_key", {{"libPath", lib_path()}, {"provider", {{"kind", "mi_lm"}}}, {"inlineKey", "k"}});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().app_error()->as<lorvix::error::Command>()->detail,
              ::testing::StartsWith("解析 ai-settings.json 失败："));

  ASSERT_TRUE(keyring_backend::set_password(service, "openai.pool.v1", "[]"));
  for (const char* command : {"ai_ping_key", "ai_ping_key_pool"}) {
    auto r = invoke(command, {{"provider", openai}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().app_error()->as<lorvix::error::Command>()->detail, "AI key pool 数据损坏");
  }
}

TEST_F(KeyChecks, CustomProvidersAreCheckedThroughTheirOwnConfiguration) {
  Fake fake(Family::OpenAiCompatible);
  fake.accept_keys({"good"});
  ASSERT_TRUE(custom_provider::upsert(lib.path(), {.name = "Mine", .ident = "", .base_url = fake.base_url(), .model = "m"}));
  ASSERT_TRUE(custom_provider::upsert(lib.path(), {.name = "Other", .ident = "", .base_url = fake.url("/x"), .model = "m",
                                                   .api_format = custom_provider::ApiFormat::AnthropicCompatible}));
  const json mine = {{"kind", "custom"}, {"name", "Mine"}};
  auto report = invoke("ai_ping_key_pool", {{"libPath", lib_path()}, {"provider", mine}, {"inlineKeys", {"good", "bad"}}});
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["passed"], 1);
  EXPECT_EQ((*report)["failures"][0]["index"], 2);
  EXPECT_EQ(fake.requests().at(0).path(), "/v1/models");
  EXPECT_EQ(**keyring_backend::get_password(service, "custom:mine.endpoint"), fake.base_url());

  // Moved after the key was bound: refused before any request.
  ASSERT_TRUE(custom_provider::upsert(lib.path(), {.name = "Mine", .ident = "", .base_url = fake.url("/moved"), .model = "m"}));
  fake.clear_requests();
  auto moved = invoke("ai_ping_key", {{"libPath", lib_path()}, {"provider", mine}, {"inlineKey", "good"}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().app_error()->as<lorvix::error::External>()->code, "E-EXT-AI-ENDPOINT_CHANGED");
  EXPECT_EQ(fake.request_count(), 0u);

  auto other = invoke("ai_ping_key", {{"libPath", lib_path()}, {"provider", {{"kind", "custom"}, {"name", "Other"}}},
                                      {"inlineKey", "k"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().app_error()->as<lorvix::error::External>()->code, "E-EXT-AI-UNIMPLEMENTED");
  EXPECT_EQ(**keyring_backend::get_password(service, "custom:other.endpoint"), fake.url("/x"));  // the guard ran first

  auto unknown = invoke("ai_ping_key_pool", {{"libPath", lib_path()}, {"provider", {{"kind", "custom"}, {"name", "Nobody"}}}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["failures"][0]["code"], "E-EXT-AI-UNKNOWN");
  EXPECT_EQ((*unknown)["failures"][0]["message"], "未知错误：未找到 Custom provider: Nobody");
}

}  // namespace
}  // namespace lorvix::ai::commands
