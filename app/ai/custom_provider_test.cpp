// Custom providers through the command table on a real library folder and
// the real keychain; the chat call against the OpenAI-compatible fake.
#include "app/ai/custom_provider.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/key.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/ai/testing/command_table.hpp"
#include "app/logging/sink.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ai::custom_provider {
namespace {

using nlohmann::json;
using provider_fakes::Fake;
using provider_fakes::Family;
using provider_fakes::Reply;
using test_support::read_bytes;
using test_support::write_bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Provider = types::Provider;

// Runs the three commands through a command table on a temporary library, calls invoke_custom
// against a fake server, and compares exact file bytes, log lines and messages. The fixture gives
// each process its own keychain service name and clears the entries of the names it knows after
// each test. The last test stands outside the fixture and installs an in-memory keychain that can
// be told to fail. Configs built here carry the ident "ignored", because the field is required
// while its value is replaced.
json config_of(std::string name, std::string base_url, std::string model, std::string format = "openai_compatible") {
  return {{"name", name}, {"ident", "ignored"}, {"base_url", base_url}, {"model", model}, {"api_format", format}};
}

// A test that stores a key or binding for a further name must add that name to the list in
// TearDown, or the entry is not cleared there.
class CustomProviders : public keychain_testing::RealKeychainTest {
 protected:
  // The members are still alive at this point, so scoped is still in force while the keys are
  // cleared.
  void TearDown() override {
    if (ready())
      for (const char* name : {"My GPT", "Mine", "Other"}) {
        const Provider p = Provider::custom(name);
        (void)key::clear_key(p);
        (void)key::clear_endpoint_binding(p);
      }
    RealKeychainTest::TearDown();
  }
  // Always for this fixture's library.
  auto invoke(std::string_view name, json args) {
    args["libPath"] = lib.path().string();
    return table.invoke(name, std::move(args));
  }
  std::string refusal(std::string_view name, json args) {
    args["libPath"] = lib.path().string();
    return table.refusal(name, std::move(args));
  }
  // Spelled out instead of using kFileName, so a change of that constant shows up as a failing
  // test.
  fs::path file() const { return lib / ".index" / "ai-custom-providers.json"; }
  // value() unwraps the backend's result first, so nullopt means that no entry exists, not that
  // the read failed.
  std::optional<std::string> stored(const std::string& account) {
    return keyring_backend::get_password(service, account).value();
  }

  // The process id keeps parallel runs apart. Must be declared before scoped, which is initialised
  // from it.
  const std::string service = "app.lorvix.test.custom." + std::to_string(::getpid()) + ".ai-key";
  testing::ScopedKeyService scoped{service};
  test_support::TempDir lib;
  ai_testing::CommandTable table{lorvix::commands::register_custom_provider_commands};
};

TEST_F(CustomProviders, UpsertTrimsNormalisesAndReplacesByIdent) {
  // The blanks around each value and the slash after "v1" must all be gone in the reply, which is
  // the stored form.
  auto saved = invoke("ai_custom_upsert", {{"config", config_of("  My GPT ", " https://h.example/v1/ ", " gpt-4 ")}});
  ASSERT_TRUE(saved) << saved.error().payload().dump();
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(saved->dump(),
            R"({"name":"My GPT","ident":"custom:my-gpt","base_url":"https://h.example/v1","model":"gpt-4",)"
            R"("api_format":"openai_compatible"})");
  // A second entry is needed to tell replacing from appending: after the next upsert "my gpt" must
  // still stand before "Other".
  ASSERT_TRUE(invoke("ai_custom_upsert", {{"config", config_of("Other", "http://o", "m", "raw_http")}}));
  // Same ident, new name: replaced in its place.
  ASSERT_TRUE(invoke("ai_custom_upsert", {{"config", config_of("my gpt", "http://new", "m2", "anthropic_compatible")}}));
  // Fixes the two-space indent, the key order and the absence of a final newline.
  EXPECT_EQ(read_bytes(file()),
            "[\n"
            "  {\n"
            "    \"name\": \"my gpt\",\n"
            "    \"ident\": \"custom:my-gpt\",\n"
            "    \"base_url\": \"http://new\",\n"
            "    \"model\": \"m2\",\n"
            "    \"api_format\": \"anthropic_compatible\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"Other\",\n"
            "    \"ident\": \"custom:other\",\n"
            "    \"base_url\": \"http://o\",\n"
            "    \"model\": \"m\",\n"
            "    \"api_format\": \"raw_http\"\n"
            "  }\n"
            "]");
  // Names of Chinese script only all share "custom:unnamed".
  ASSERT_TRUE(invoke("ai_custom_upsert", {{"config", config_of("通义", "http://a", "m")}}));
  // Takes the place of the entry before it, so the list holds three entries: "my gpt", "Other" and
  // this one.
  ASSERT_TRUE(invoke("ai_custom_upsert", {{"config", config_of("文心", "http://b", "m")}}));
  auto listed = invoke("ai_custom_list", json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[2]["name"], "文心");
  EXPECT_EQ((*listed)[2]["ident"], "custom:unnamed");
}

TEST_F(CustomProviders, ValidationOrderAndArgumentErrors) {
  struct Case {
    json config;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {config_of(" ", "", ""), "Custom provider name 不能为空"},
           {config_of("A", " /// ", ""), "Custom provider baseURL 不能为空"},
           {config_of("A", "HTTPS://h", ""), "Custom provider baseURL 必须以 http:// 或 https:// 开头"},
           {config_of("A", "ftp://h", "m"), "Custom provider baseURL 必须以 http:// 或 https:// 开头"},
           {config_of("A", "https://h", " \t"), "Custom provider model 不能为空"},
       })
    EXPECT_EQ(refusal("ai_custom_upsert", {{"config", c.config}}), c.error) << c.config.dump();
  // Validation fails before write_all is reached, so nothing has been created.
  EXPECT_FALSE(fs::exists(file()));

  // Leaving ident out is refused although a given one would be ignored.
  json no_ident = config_of("A", "http://h", "m");
  no_ident.erase("ident");
  json bad_format = config_of("A", "http://h", "m", "grpc");
  // Both configs fail while the arguments are being read, before upsert runs, hence the registry's
  // message instead of one from upsert.
  for (const json& config : {no_ident, bad_format}) {
    auto r = invoke("ai_custom_upsert", {{"config", config}});
    ASSERT_FALSE(r);
    EXPECT_THAT(*r.error().text(), HasSubstr("invalid args `config` for command `ai_custom_upsert`"));
  }
}

TEST_F(CustomProviders, ListingRecomputesIdentsAndToleratesBadFiles) {
  // Holds a wrong ident and an unknown key "extra". Only the ident draws a warning; the extra key
  // is ignored.
  write_bytes(file(), R"x([{"name":"GPT 4.1 (eu)","ident":"custom:wrong","base_url":"http://h","model":"m",)x"
                      R"("api_format":"openai_compatible","extra":1}])");
  logging::sink::ScopedCapture capture;
  auto listed = list(lib.path());
  ASSERT_EQ(listed.size(), 1u);
  // The name "GPT 4.1 (eu)" is lower-cased, loses its dot and brackets, and gets hyphens for its
  // spaces.
  EXPECT_EQ(listed[0].ident, "custom:gpt-41-eu");
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].msg,
            "[ai::custom_provider] 配置里 ident 与 name 不一致（custom:wrong vs 由 name 推出的 custom:gpt-41-eu），以 name 为准");
  // The next change writes the derived ident back.
  ASSERT_TRUE(invoke("ai_custom_upsert", {{"config", config_of("Mine", "http://m", "m")}}));
  // Adding "Mine" rewrites the whole list, so the repaired ident of the other entry is saved along
  // with it.
  EXPECT_THAT(read_bytes(file()), HasSubstr("custom:gpt-41-eu"));
  EXPECT_THAT(read_bytes(file()), Not(HasSubstr("custom:wrong")));

  struct Case {
    std::string bytes;
    std::string warning;
  };
  // In order: an entry without "model", an object where an array is expected, text after the
  // array, and a byte that is not valid UTF-8. The last one already fails in reading the text, so
  // its message differs from the parse failures.
  for (const Case& c : std::vector<Case>{
           {R"([{"name":"A","ident":"custom:a","base_url":"http://h","api_format":"openai_compatible"}])",
            "[ai::custom_provider] ai-custom-providers.json 解析失败："},
           {"{}", "[ai::custom_provider] ai-custom-providers.json 解析失败："},
           {"[] x", "[ai::custom_provider] ai-custom-providers.json 解析失败："},
           {"[\"\xff\"]", "[ai::custom_provider] 读 ai-custom-providers.json 失败："},
       }) {
    write_bytes(file(), c.bytes);
    logging::sink::ScopedCapture bad;
    EXPECT_TRUE(list(lib.path()).empty());
    // The command still succeeds, with an empty array, so a caller learns of the bad file only
    // through the log.
    auto r = invoke("ai_custom_list", json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json::array());
    // One warning from the direct call and one from the command: each call reads the file again.
    ASSERT_EQ(bad.entries().size(), 2u);
    EXPECT_THAT(bad.entries()[0].msg, StartsWith(c.warning));
    // A change built on the unreadable list would drop every provider: refused.
    const std::string reason = c.warning.substr(std::string("[ai::custom_provider] ").size());
    // The command's error is the logged text without its leading tag, which is why the tag is cut
    // off above.
    EXPECT_THAT(refusal("ai_custom_upsert", {{"config", config_of("Mine", "http://m", "m")}}), StartsWith(reason));
    EXPECT_THAT(refusal("ai_custom_delete", {{"ident", "custom:a"}}), StartsWith(reason));
    // Neither refused change may have altered a byte, so the damaged file can still be repaired by
    // hand.
    EXPECT_EQ(read_bytes(file()), c.bytes);
  }
}

TEST_F(CustomProviders, DeleteRemovesEveryEntryOfTheIdentWithItsKeyAndBinding) {
  // "Mine" and "MINE" share one ident and stand on both sides of "Other", so removing only the
  // first match would leave an entry behind.
  write_bytes(file(), R"([{"name":"Mine","ident":"custom:mine","base_url":"http://a","model":"m","api_format":"raw_http"},)"
                      R"({"name":"Other","ident":"custom:other","base_url":"http://o","model":"m","api_format":"raw_http"},)"
                      R"({"name":"MINE","ident":"custom:mine","base_url":"http://b","model":"m","api_format":"raw_http"}])");
  const Provider mine = Provider::custom("Mine");
  ASSERT_TRUE(key::set_key(mine, "sk-1\nsk-2"));
  // Written straight to the keychain, because no chat call has run that would have created the
  // binding.
  ASSERT_TRUE(keyring_backend::set_password(service, key::binding_account(mine), "http://a"));
  ASSERT_TRUE(key::set_key(Provider::custom("Other"), "sk-o"));

  // The given ident is compared exactly and is not derived again, so other letter case finds
  // nothing.
  EXPECT_EQ(refusal("ai_custom_delete", {{"ident", "custom:MINE"}}), "未找到 ident=custom:MINE 的 Custom provider");
  auto removed = invoke("ai_custom_delete", {{"ident", "custom:mine"}});
  ASSERT_TRUE(removed);
  // A command without a result replies with JSON null.
  EXPECT_EQ(*removed, nullptr);
  auto listed = list(lib.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Other");
  EXPECT_EQ(stored(key::pool_account(mine)), std::nullopt);
  EXPECT_EQ(stored(key::binding_account(mine)), std::nullopt);
  // Clearing must touch only the deleted provider's entries.
  EXPECT_EQ(*key::peek_key(Provider::custom("Other")), "sk-o");

  ASSERT_TRUE(invoke("ai_custom_delete", {{"ident", "custom:other"}}));
  // Removing the last provider leaves a file with an empty array; the file itself is not deleted.
  EXPECT_EQ(read_bytes(file()), "[]");
}

TEST_F(CustomProviders, InvokeCustomGuardsFirstAndFillsTheDefaultModel) {
  Fake fake(Family::OpenAiCompatible);
  // Two replies, for the two calls that are expected to reach the server; the count near the end
  // relies on this.
  fake.script("/chat/completions", {Reply::json(provider_fakes::replies::openai_chat("hi")),
                                    Reply::json(provider_fakes::replies::openai_chat("again"))});
  // The added slash is dropped on saving, so the binding checked below equals the plain base URL.
  ASSERT_TRUE(invoke("ai_custom_upsert", {{"config", config_of("Mine", fake.base_url() + "/", "default-m")}}));
  ASSERT_TRUE(invoke("ai_custom_upsert", {{"config", config_of("Other", fake.url("/other"), "m", "anthropic_compatible")}}));

  // A model of blanks counts as missing and must be replaced by "default-m" in the request body.
  types::CallRequest request{.provider = Provider::custom("Mine"), .model = "  ", .prompt = "p"};
  auto r = invoke_custom(lib.path(), request, "sk-1");
  ASSERT_TRUE(r) << r.error().display_zh();
  EXPECT_EQ(r->text, "hi");
  EXPECT_EQ(json::parse(fake.requests().at(0).body)["model"], "default-m");
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer sk-1");
  // The first call with a key has stored the base URL as this provider's binding. The later
  // refusal of the moved URL depends on it.
  EXPECT_EQ(stored("custom:mine.endpoint"), fake.base_url());
  request.model = "chosen";
  ASSERT_TRUE(invoke_custom(lib.path(), request, "sk-1"));
  EXPECT_EQ(json::parse(fake.requests().at(1).body)["model"], "chosen");

  // Another format: the guard has bound the key before the refusal.
  types::CallRequest other{.provider = Provider::custom("Other"), .model = "m", .prompt = "p"};
  auto unimplemented = invoke_custom(lib.path(), other, "sk-2");
  ASSERT_FALSE(unimplemented);
  // The provider was saved without complaint; its format is refused only when it is called.
  EXPECT_EQ(unimplemented.error().kind, error::AiError::Kind::Unimplemented);
  EXPECT_EQ(stored("custom:other.endpoint"), fake.url("/other"));

  // A moved base URL is refused before any request.
  ASSERT_TRUE(invoke("ai_custom_upsert", {{"config", config_of("Mine", fake.url("/moved"), "default-m")}}));
  // upsert changed the URL in the file but left the binding alone, so the two now differ and the
  // guard refuses.
  auto changed = invoke_custom(lib.path(), request, "sk-1");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, error::AiError::Kind::EndpointChanged);
  EXPECT_THAT(changed.error().text, HasSubstr("服务地址已变更"));
  // Still the two successful calls: neither the other format nor the moved URL led to a request.
  EXPECT_EQ(fake.request_count(), 2u);

  // With no matching entry the search fails before the guard, and the message carries the name,
  // not the ident.
  auto unknown = invoke_custom(lib.path(), {.provider = Provider::custom("Nobody"), .model = "m", .prompt = "p"}, "k");
  EXPECT_EQ(unknown.error().text, "未找到 Custom provider: Nobody");
  auto builtin = invoke_custom(lib.path(), {.provider = Provider::of(Provider::Kind::OpenAi), .model = "m", .prompt = "p"}, "k");
  EXPECT_EQ(builtin.error().text, "invoke_custom 只处理 Custom 变体");
}

TEST(CustomProviderFaults, FailedKeyCleanUpOnlyWarnsAndAnUnwritableFolderRefuses) {
  auto memory = std::make_shared<keyring_backend::MemoryBackend>();
  keychain_testing::Installed installed(memory);
  test_support::TempDir lib;
  write_bytes(lib / ".index" / "ai-custom-providers.json",
              R"([{"name":"Mine","ident":"custom:mine","base_url":"http://a","model":"m","api_format":"raw_http"}])");
  // From here on keychain operations fail, while the provider file can still be written.
  memory->fail_with("keychain unavailable");
  logging::sink::ScopedCapture capture;
  // Succeeds because the entry is already gone from the file when the clean-up fails. The two
  // warnings below show that the second step runs despite the failure of the first.
  ASSERT_TRUE(remove(lib.path(), "custom:mine"));
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msg, "[ai::custom_provider] 清 API key 失败：keychain unavailable");
  EXPECT_EQ(entries[1].msg, "[ai::custom_provider] 清 endpoint 绑定 失败：keychain unavailable");

  ::chmod((lib / ".index").c_str(), 0500);
  // Root may write despite mode 0500, so the check is skipped for it. The folder already exists,
  // so creating it passes and the failure comes from the file write. The mode is restored
  // afterwards so that the temporary folder can be removed.
  if (::geteuid() != 0) {
    auto refused = upsert(lib.path(), {.name = "A", .ident = "", .base_url = "http://h", .model = "m"});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(), StartsWith("原子写 custom 失败："));
  }
  ::chmod((lib / ".index").c_str(), 0700);
}

}  // namespace
}  // namespace lorvix::ai::custom_provider
