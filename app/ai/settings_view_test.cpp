// ai_get_settings through the command table with a runtime, on the real
// keychain: key states per provider, read in bounded batches, never failing.
#include "app/ai/settings_view.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/custom_provider.hpp"
#include "app/ai/key.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/ai/testing/command_table.hpp"
#include "app/logging/sink.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ai::commands {
namespace {

using nlohmann::json;
using Provider = types::Provider;
using Kind = Provider::Kind;

// The built-in one is spelled "lm_studio" here; "lmstudio" is a separate top-level key of the
// reply.
const std::vector<std::string> kBuiltIn = {"openai", "anthropic", "gemini", "deepseek", "qwen",
                                           "zhipu",  "kimi_cn",   "kimi_intl", "milm",   "lm_studio"};

// Runs the command against a temporary library and settings directory, with a key service named
// after the process. Providers whose keys a test stores are listed in `touched` and cleared
// afterwards.
class SettingsView : public keychain_testing::RealKeychainTest {
 protected:
  void TearDown() override {
    // Without a backend the test was skipped and stored nothing. Clearing comes before the base
    // TearDown, which takes the backend away.
    if (ready())
      for (const auto& p : touched) (void)key::clear_key(p);
    RealKeychainTest::TearDown();
  }
  // Takes one key per line. The provider is noted before the write, so that even a write that
  // fails halfway is cleaned up.
  void keys(const Provider& p, const std::string& text) {
    touched.push_back(p);
    ASSERT_TRUE(key::set_key(p, text));
  }
  // Gives null JSON after a failed call, having already marked the test as failed. The conversion
  // to plain json sorts the keys, so tests of key order use the reply's own text instead.
  json view() {
    auto r = table.invoke("ai_get_settings", {{"libPath", lib.path().string()}});
    EXPECT_TRUE(r) << r.error().payload().dump();
    return r ? json(*r) : json();
  }
  void custom(const std::string& name) {
    ASSERT_TRUE(custom_provider::upsert(lib.path(), {.name = name, .ident = "", .base_url = "http://h", .model = "m"}));
  }

  // Members are built in the order they are declared: the name must precede `scoped`, and `config`
  // must precede `dir`, which uses its path.
  const std::string service = "app.lorvix.test.view." + std::to_string(::getpid()) + ".ai-key";
  testing::ScopedKeyService scoped{service};
  test_support::TempDir lib;
  test_support::TempDir config;
  consent::testing::ScopedDir dir{config.path()};
  std::vector<Provider> touched;
  // The runtime gives the command a pool to read on; without one the reads would not overlap.
  ai_testing::CommandTable table{lorvix::commands::register_settings_view_commands, /*with_runtime=*/true};
};

TEST_F(SettingsView, EmptyLibraryShowsDefaultsAndTenBuiltInProviders) {
  json v = view();
  EXPECT_EQ(v["settings"], json(nlohmann::ordered_json(consent::AiSettings{})));
  EXPECT_EQ(v["ollama"], nullptr);
  EXPECT_EQ(v["lmstudio"], nullptr);
  std::vector<std::string> order;
  for (auto it = v.begin(); it != v.end(); ++it) order.push_back(it.key());
  // The settings, the three maps and the two null detection entries.
  EXPECT_EQ(v.size(), 6u);
  for (const char* map : {"keys_present", "key_counts", "key_errors"}) {
    ASSERT_EQ(v[map].size(), kBuiltIn.size()) << map;
    for (const auto& ident : kBuiltIn) EXPECT_TRUE(v[map].contains(ident)) << map << ident;
    EXPECT_FALSE(v[map].contains("ollama"));
  }
  for (const auto& ident : kBuiltIn) {
    EXPECT_EQ(v["keys_present"][ident], false);
    EXPECT_EQ(v["key_counts"][ident], 0);
    EXPECT_EQ(v["key_errors"][ident], false);
  }
  // Read from the reply directly, where the order of keys is still the one to_json wrote.
  auto text = table.invoke("ai_get_settings", {{"libPath", lib.path().string()}})->dump();
  EXPECT_TRUE(text.starts_with(R"({"settings":{"consented":false,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("ollama":null,"lmstudio":null})")) << text;
}

TEST_F(SettingsView, AMalformedPoolFlagsOnlyItsProviderAndBadSettingsStillAnswer) {
  keys(Provider::of(Kind::OpenAi), "k1\nk2\nk3");
  // Listed by hand, since the next line writes to the keyring without going through keys().
  touched.push_back(Provider::of(Kind::Zhipu));
  // This is well-formed JSON, but a pool that holds the same key twice is refused on reading.
  ASSERT_TRUE(keyring_backend::set_password(service, "zhipu.pool.v1", R"({"keys":["dup","dup"]})"));
  test_support::write_bytes(lib / ".index" / "ai-settings.json", "{ broken");
  // Starts after the preparation, so that only what the command logs is counted.
  logging::sink::ScopedCapture capture;
  json v = view();
  EXPECT_EQ(v["settings"]["default_provider"]["kind"], "open_ai");
  EXPECT_EQ(v["key_counts"]["openai"], 3);
  EXPECT_EQ(v["keys_present"]["openai"], true);
  EXPECT_EQ(v["key_errors"]["zhipu"], true);
  // The count is 0 because the pool could not be read; key_errors tells this from an empty pool.
  EXPECT_EQ(v["key_counts"]["zhipu"], 0);
  EXPECT_EQ(v["keys_present"]["zhipu"], false);
  for (const auto& ident : kBuiltIn) {
    if (ident != "zhipu") {
      EXPECT_EQ(v["key_errors"][ident], false) << ident;
    }
  }

  std::vector<std::pair<std::string, json>> warnings;
  for (const auto& e : capture.entries()) warnings.emplace_back(e.msg, e.fields);
  // The settings are loaded before the pools are read, which fixes the order of the two warnings.
  // Providers without keys add none.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0].first, ::testing::StartsWith("[ai::consent] 读设置失败，UI 层用默认渲染：解析 ai-settings.json 失败："));
  EXPECT_EQ(warnings[1].first, "[ai::commands] key 池读取失败，面板将提示无法读取已存 key：AI key pool 数据无效");
  EXPECT_EQ(warnings[1].second["provider"], "zhipu");
  // Looks for a stored key in the whole reply, so a leak under any field would be found.
  EXPECT_EQ(json(*table.invoke("ai_get_settings", {{"libPath", lib.path().string()}})).dump().find("k1"),
            std::string::npos);
}

// Ten built-in and twenty custom providers make 30 reads of pools: 16 in the first batch and 14 in
// the second.
TEST_F(SettingsView, TwentyCustomProvidersAreReadInTwoBatches) {
  for (int i = 0; i < 20; ++i) custom("P" + std::to_string(i));
  // Providers 0, 4, 8, 12 and 16 get two keys each, a run of one to five "k" and a "z"; number 8,
  // for example, gets "kkk" and "z".
  for (int i = 0; i < 20; i += 4) keys(Provider::custom("P" + std::to_string(i)), std::string(i / 4 + 1, 'k') + "\nz");

  std::atomic<int> alive{0};
  std::atomic<int> most{0};
  // Runs on the reading thread: `alive` is the number of reads in progress and `most` its peak. A
  // failed exchange reloads `seen`, so the loop ends once the peak is at least `now`.
  counting->on_read([&] {
    int now = ++alive;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holds the read open long enough for others to overlap with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --alive;
  });
  const int reads = counting->reads();
  json v = view();
  // The hook refers to local variables, so it has to go before they do; TearDown still uses the
  // keychain afterwards.
  counting->on_read(nullptr);
  // The upper bound is the batch size; more than one at a time shows that the reads really run in
  // parallel.
  EXPECT_LE(most.load(), 16);
  EXPECT_GT(most.load(), 1);
  // At least one read for each provider, with room for pools that take more than one.
  EXPECT_GE(counting->reads() - reads, 30);
  ASSERT_EQ(v["key_counts"].size(), 30u);
  for (int i = 0; i < 20; ++i) {
    const std::string ident = "custom:p" + std::to_string(i);
    EXPECT_EQ(v["key_counts"][ident], i % 4 == 0 ? 2 : 0) << ident;
    EXPECT_EQ(v["keys_present"][ident], i % 4 == 0) << ident;
    EXPECT_EQ(v["key_errors"][ident], false) << ident;
  }
}

TEST_F(SettingsView, ProvidersSharingAnIdentShowTheLaterOne) {
  // Written as a file so that the library holds two entries with one ident, whose names differ
  // only in case.
  test_support::write_bytes(lib / ".index" / "ai-custom-providers.json",
                            R"([{"name":"My GPT","ident":"custom:my-gpt","base_url":"http://a","model":"m","api_format":"raw_http"},)"
                            R"({"name":"my gpt","ident":"custom:my-gpt","base_url":"http://b","model":"m","api_format":"raw_http"}])");
  keys(Provider::custom("my gpt"), "a\nb");
  json v = view();
  // Ten built-in entries and a single one for the shared ident.
  EXPECT_EQ(v["key_counts"].size(), 11u);
  EXPECT_EQ(v["key_counts"]["custom:my-gpt"], 2);
}

}  // namespace
}  // namespace lorvix::ai::commands
