// Model discovery against the provider fakes: the filter, the families'
// mappings, the cache file bytes and its bounds, freshness, the stale
// fallback per error class, and ai_list_models through the command table.
#include "app/ai/model_list.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/consent.hpp"
#include "app/ai/custom_provider.hpp"
#include "app/ai/key_commands.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/ai/testing/command_table.hpp"
#include "app/logging/sink.hpp"
#include "core/base/siphash.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ai::model_list {
namespace {

using nlohmann::json;
using provider_fakes::Fake;
using provider_fakes::Family;
using provider_fakes::Reply;
using provider_fakes::replies::openai_models;
using test_support::read_bytes;
using test_support::write_bytes;
using ::testing::HasSubstr;
using Provider = types::Provider;
using Kind = Provider::Kind;

// Drives list_models against scripted fake providers and checks models, error classes, request
// counts and the bytes of the cache file. Time is passed in as a plain number, so freshness is
// tested without waiting, and a request count that stays put shows that the cache answered. The
// fixture clears the process-wide memory cache around each of its tests; clearing it in the middle
// of a test stands for a restart. This helper reduces a result to its ids in order, duplicates
// included.
std::vector<std::string> ids(const ModelListResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.models) out.push_back(m.id);
  return out;
}

// Members are built in declaration order: config must precede file, which is derived from it, and
// fake must precede the route taken from it. Destruction runs in reverse, so the route goes before
// its fake.
class ModelList : public ::testing::Test {
 protected:
  // The cache outlives a fixture object, so without the reset lists from an earlier test could
  // answer here, and loaded state would keep this test's file from being read.
  void SetUp() override { testing::reset_memory_cache(); }
  void TearDown() override { testing::reset_memory_cache(); }
  // Passes no library path, which OpenAI does not need because its address is fixed.
  ModelListResult openai_list(std::optional<std::string_view> key, std::uint64_t now, bool force = false) {
    return list_models(openai, key, std::nullopt, force, now, file);
  }

  test_support::TempDir config;
  const fs::path file = config / "cfg" / "ai-model-list-cache.json";
  const Provider openai = Provider::of(Kind::OpenAi);
  Fake fake{Family::OpenAiCompatible};
  http_agent::testing::Route route = fake.route("https://api.openai.com");
};

TEST(ModelListKey, FingerprintsProviderEndpointAndKey) {
  // Spells out the hashed bytes by hand: six letters and a separator, an empty endpoint and its
  // separator, then the flag 0 as eight bytes, 16 bytes in all.
  std::string expected = std::string("openai\xff", 7) + std::string("\xff", 1) + std::string(8, '\0');
  EXPECT_EQ(cache_key("openai", "", std::nullopt), siphash::sip13(expected));
  // The explicit length 8 matters: built from the literal alone, the string would end at the first
  // zero byte and lose seven bytes of the flag.
  std::string with_key = std::string("openai\xff", 7) + std::string("\xff", 1) + std::string("\x01\0\0\0\0\0\0\0", 8);
  // The fingerprint covers the key with its trailing blank and a closing 0xFF, matching the inner
  // hasher in cache_key.
  std::uint64_t fp = siphash::sip13("sk \xff");
  for (int i = 0; i < 8; ++i) with_key.push_back(static_cast<char>(fp >> (8 * i)));
  // Pinning the exact hash protects files already written; the inequalities below would still hold
  // under a different scheme.
  EXPECT_EQ(cache_key("openai", "", "sk "), siphash::sip13(with_key));
  EXPECT_NE(cache_key("openai", "", "sk"), cache_key("openai", "", "sk "));
  EXPECT_NE(cache_key("openai", "", "sk"), cache_key("openai", "", std::nullopt));
  EXPECT_NE(cache_key("milm", "http://a", "sk"), cache_key("milm", "http://b", "sk"));
}

TEST_F(ModelList, FetchFiltersAndWritesTheCacheFile) {
  // The mixed-case ids prove that the filter ignores case. The blank id is dropped as well, while
  // the repeated "o3" shows that duplicates are kept.
  fake.script("/models", {Reply::json(openai_models({"gpt-4o", "Text-Embedding-3-large", "gpt-4o-REALTIME", "dall-e-3",
                                                     "gpt-image-1", "tts-1", "whisper-1", "o3", "omni-moderation",
                                                     "sora-2", "gpt-4o-audio", "  ", "o3"}))});
  ModelListResult r = openai_list("sk-1", 1000);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"gpt-4o", "o3", "o3"}));
  EXPECT_FALSE(r.from_cache);
  // Converting to the plain json type sorts the keys alphabetically, which checks the content; the
  // next comparison keeps the ordered type and checks the field order.
  EXPECT_EQ(json(nlohmann::ordered_json(r)).dump(),
            R"({"error":null,"error_kind":null,"fetched_at":1000,"from_cache":false,"models":[{"display_name":null,"id":"gpt-4o"},)"
            R"({"display_name":null,"id":"o3"},{"display_name":null,"id":"o3"}]})");
  EXPECT_EQ(nlohmann::ordered_json(r).dump(),
            R"({"models":[{"id":"gpt-4o","display_name":null},{"id":"o3","display_name":null},{"id":"o3","display_name":null}],)"
            R"("fetched_at":1000,"from_cache":false,"error_kind":null,"error":null})");
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer sk-1");
  // The whole file is compared, so field order, the decimal key and the empty base_url are all
  // part of the expected format.
  EXPECT_EQ(read_bytes(file), R"({"entries":{")" + std::to_string(cache_key("openai", "", "sk-1")) +
                                  R"(":{"provider":"openai","base_url":"","models":[{"id":"gpt-4o","display_name":null},)"
                                  R"({"id":"o3","display_name":null},{"id":"o3","display_name":null}],"fetched_at":1000}}})");

  // A new process reads the file once.
  testing::reset_memory_cache();
  ModelListResult cached = openai_list("sk-1", 2000);
  EXPECT_TRUE(cached.from_cache);
  EXPECT_EQ(cached.fetched_at, 1000u);
  // Still one request after the memory was cleared, so the second list came from the file.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ModelList, FreshnessBoundaryAndForce) {
  fake.always("/models", Reply::json(openai_models({"m"})));
  ASSERT_FALSE(openai_list("k", 10'000).from_cache);
  // The age is 86399, one second below kFreshSecs, and still fresh.
  EXPECT_TRUE(openai_list("k", 10'000 + 86'399).from_cache);
  EXPECT_TRUE(openai_list("k", 5).from_cache);  // fetched "in the future": fresh
  EXPECT_EQ(fake.request_count(), 1u);
  // At an age of exactly 86400 the list is stale, because the comparison is strictly less than.
  // The new fetched_at is 10000 + 86400 = 96400.
  ModelListResult stale = openai_list("k", 10'000 + 86'400);
  EXPECT_FALSE(stale.from_cache);
  EXPECT_EQ(stale.fetched_at, 96'400u);
  EXPECT_EQ(fake.request_count(), 2u);
  // The entry is one second old here, so force is the sole reason for the third request.
  EXPECT_FALSE(openai_list("k", 96'401, /*force=*/true).from_cache);
  EXPECT_EQ(fake.request_count(), 3u);
  // Another key, or none, is another entry.
  EXPECT_FALSE(openai_list("k2", 96'402).from_cache);
}

TEST_F(ModelList, FailuresFallBackToTheCachedListOnlyForPassingTroubles) {
  // Stores the list from time 100 that the passing troubles below should bring back.
  fake.script("/models", {Reply::json(openai_models({"cached"}))});
  ASSERT_TRUE(openai_list("k", 100).error_kind == std::nullopt);
  // One reply and what it should lead to; error is compared as a prefix because a parse failure
  // adds details after it.
  struct Case {
    Reply reply;
    std::optional<ModelListErrorKind> kind;
    bool from_cache;
    std::string error;
  };
  // The first three replies are troubles that may pass and bring back the cached list. The last
  // three point at the key or the endpoint and must give an empty result, although the same list
  // is still cached.
  for (const Case& c : std::vector<Case>{
           {Reply::json("{}", 429), ModelListErrorKind::RateLimited, true, "provider 速率限制，请稍后重试"},
           {Reply::json("{}", 503), ModelListErrorKind::Network, true, "provider 服务异常，请稍后重试或换 provider"},
           {Reply::json("not json"), ModelListErrorKind::Network, true, "未知错误：解析 /models 响应失败："},
           {Reply::json("{}", 401), ModelListErrorKind::InvalidKey, false, "API key 无效，请重新填写"},
           {Reply::json("{}", 404), ModelListErrorKind::EndpointNotSupported, false, "未知错误：HTTP 404"},
           {Reply::json("{}", 405), ModelListErrorKind::EndpointNotSupported, false, "未知错误：HTTP 405"},
       }) {
    fake.script_any({c.reply});
    // At 200 the list is 100 seconds old and would be served without a request, so each case has
    // to force one.
    ModelListResult r = openai_list("k", 200, /*force=*/true);
    EXPECT_EQ(r.error_kind, c.kind) << c.error;
    EXPECT_EQ(r.from_cache, c.from_cache) << c.error;
    EXPECT_THAT(r.error.value_or(""), ::testing::StartsWith(c.error));
    EXPECT_EQ(ids(r), c.from_cache ? std::vector<std::string>{"cached"} : std::vector<std::string>{}) << c.error;
    // A fallback keeps the time of its own fetch, 100, which also shows that earlier failures in
    // the loop did not overwrite the entry. An error result carries the time of the call, 200.
    EXPECT_EQ(r.fetched_at, c.from_cache ? 100u : 200u) << c.error;
  }
  // Without a cached copy a passing trouble is an error result too.
  fake.script_any({Reply::json("{}", 429)});
  ModelListResult fresh = openai_list("other", 300);
  EXPECT_EQ(fresh.error_kind, ModelListErrorKind::RateLimited);
  EXPECT_FALSE(fresh.from_cache);
  EXPECT_TRUE(fresh.models.empty());
  // No key: refused before any request.
  const auto before = fake.request_count();
  // A call without a key has its own cache entry, so the list stored for "k" does not answer, and
  // the missing key is reported as InvalidKey.
  EXPECT_EQ(openai_list(std::nullopt, 300).error_kind, ModelListErrorKind::InvalidKey);
  EXPECT_EQ(fake.request_count(), before);
}

TEST_F(ModelList, TheFileKeepsTheNewestSixtyFourListsAndMemoryAll) {
  fake.always("/models", Reply::json(openai_models({"m"})));
  // Sixty-five keys give 65 entries with times 1000 to 1064, one more than the file holds.
  for (int i = 0; i < 65; ++i) ASSERT_FALSE(openai_list("k" + std::to_string(i), 1000 + i).from_cache);
  json doc = json::parse(read_bytes(file));
  ASSERT_EQ(doc["entries"].size(), 64u);
  // "k0" has the smallest fetched_at and is the one cut; "k1", next in age, stays.
  EXPECT_FALSE(doc["entries"].contains(std::to_string(cache_key("openai", "", "k0"))));
  EXPECT_TRUE(doc["entries"].contains(std::to_string(cache_key("openai", "", "k1"))));
  // Memory is not trimmed, so "k0" is answered 1000 seconds later without a 66th request.
  EXPECT_TRUE(openai_list("k0", 2000).from_cache);
  EXPECT_EQ(fake.request_count(), 65u);
}

TEST_F(ModelList, ACorruptFileIsAnEmptyCacheWithOneWarning) {
  // The document is valid JSON, but read_entries refuses a key that is not a number, and with it
  // the whole file.
  write_bytes(file, R"({"entries":{"notanumber":{"provider":"openai","models":[],"fetched_at":1}}})");
  fake.always("/models", Reply::json(openai_models({"m"})));
  logging::sink::ScopedCapture capture;
  EXPECT_FALSE(openai_list("k", 1000).from_cache);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].msg.rfind("[ai_model_list] " + file.string() + " 内容非法（", 0), 0u)
      << capture.entries()[0].msg;
  // The successful fetch replaced the rejected content, leaving the one new list.
  EXPECT_EQ(json::parse(read_bytes(file))["entries"].size(), 1u);  // rewritten

  // Without a cache file the cache stays in memory.
  testing::reset_memory_cache();
  ASSERT_FALSE(list_models(openai, "k", std::nullopt, false, 1000, std::nullopt).from_cache);
  // No path was given, so the hit one second later can come from memory alone.
  EXPECT_TRUE(list_models(openai, "k", std::nullopt, false, 1001, std::nullopt).from_cache);

  // A folder where the file should be: the fetch still succeeds, with a warning.
  testing::reset_memory_cache();
  fs::remove(file);
  // A directory at the file's path makes the write fail whatever the permissions of the user
  // running the test.
  fs::create_directories(file);
  logging::sink::ScopedCapture unwritable;
  EXPECT_EQ(ids(openai_list("k3", 1000)), std::vector<std::string>{"m"});
  ASSERT_FALSE(unwritable.entries().empty());
  // Looks at the last entry because reading the same path may log a warning of its own first; the
  // failed write comes at the end of the call.
  EXPECT_THAT(unwritable.entries().back().msg, ::testing::StartsWith("[ai::model_list] 模型列表缓存落盘失败（继续用内存缓存）："));
}

TEST_F(ModelList, DirectFamiliesMapTheirOwnReplies) {
  Fake gemini(Family::Gemini);
  auto gemini_route = gemini.route("https://generativelanguage.googleapis.com");
  // Each entry meets a different rule: the first passes, "aqa" offers generateContent but falls to
  // the id filter, the third lacks the method, the fourth has a blank before the prefix, and the
  // last has a blank display name. The second reply, a 400, serves the forced call below.
  gemini.script("/models", {Reply::json(R"({"models":[
      {"name":"models/gemini-2.5-pro","displayName":"Gemini 2.5 Pro","supportedGenerationMethods":["generateContent","countTokens"]},
      {"name":"models/aqa","supportedGenerationMethods":["generateContent"]},
      {"name":"models/embedding-001","supportedGenerationMethods":["embedContent"]},
      {"name":" models/x","supportedGenerationMethods":["generateContent"]},
      {"name":"models/flash","displayName":"  ","supportedGenerationMethods":["generateContent"]}]})"),
                            Reply::json("{}", 400)});
  ModelListResult g = list_models(Provider::of(Kind::Gemini), "gk", std::nullopt, false, 1, std::nullopt);
  EXPECT_EQ(ids(g), (std::vector<std::string>{"gemini-2.5-pro", "flash"}));
  EXPECT_EQ(g.models[0].display_name, "Gemini 2.5 Pro");
  EXPECT_EQ(g.models[1].display_name, std::nullopt);
  EXPECT_EQ(gemini.requests().at(0).target, "/v1beta/models?pageSize=1000");
  EXPECT_EQ(gemini.requests().at(0).header("x-goog-api-key"), "gk");
  // The list from time 1 is cached, yet a 400 from Gemini counts as a bad key, so the class is
  // InvalidKey and not a fallback.
  EXPECT_EQ(list_models(Provider::of(Kind::Gemini), "gk", std::nullopt, true, 2, std::nullopt).error_kind,
            ModelListErrorKind::InvalidKey);

  Fake anthropic(Family::Anthropic);
  auto anthropic_route = anthropic.route("https://api.anthropic.com");
  // Covers a named model, one whose display name is blank and becomes nullopt, and one whose id is
  // blank and is dropped.
  anthropic.script("/models", {Reply::json(R"({"data":[{"id":"claude-x","display_name":"Claude X"},{"id":"c2","display_name":" "},{"id":" "}]})")});
  ModelListResult a = list_models(Provider::of(Kind::Anthropic), "ak", std::nullopt, false, 1, std::nullopt);
  EXPECT_EQ(ids(a), (std::vector<std::string>{"claude-x", "c2"}));
  EXPECT_EQ(a.models[1].display_name, std::nullopt);
  EXPECT_EQ(anthropic.requests().at(0).target, "/v1/models?limit=1000");
  EXPECT_EQ(anthropic.requests().at(0).header("anthropic-version"), "2023-06-01");

  Fake zhipu(Family::Zhipu);
  auto zhipu_route = zhipu.route("https://open.bigmodel.cn");
  // "embedding-3" passes the mapping and falls to the shared filter; the second reply is cut-off
  // JSON for the parse error.
  zhipu.script("/models", {Reply::json(R"({"data":[{"id":"glm-4"},{"id":"embedding-3"}]})"), Reply::json("[1")});
  EXPECT_EQ(ids(list_models(Provider::of(Kind::Zhipu), "zk", std::nullopt, false, 1, std::nullopt)),
            std::vector<std::string>{"glm-4"});
  EXPECT_EQ(zhipu.requests().at(0).target, "/api/paas/v4/models");
  // Forced, since the list from time 1 would otherwise be served and the broken reply not
  // requested.
  ModelListResult bad = list_models(Provider::of(Kind::Zhipu), "zk", std::nullopt, true, 2, std::nullopt);
  EXPECT_THAT(bad.error.value_or(""), ::testing::StartsWith("未知错误：解析智谱 /models 响应失败："));
}

TEST_F(ModelList, RefusalsBeforeAnyRequest) {
  test_support::TempDir lib;
  // Local providers are refused inside fetch with kind Unknown, which error_result classes as
  // Network; fetched_at is simply the time passed in.
  for (Kind k : {Kind::Ollama, Kind::LmStudio}) {
    ModelListResult r = list_models(Provider::of(k), "k", std::nullopt, false, 7, std::nullopt);
    EXPECT_EQ(r.error, "未知错误：本地 provider 请使用各自的探测命令，不走云端模型列表拉取");
    EXPECT_EQ(r.error_kind, ModelListErrorKind::Network);
    EXPECT_EQ(r.fetched_at, 7u);
  }
  EXPECT_EQ(list_models(Provider::custom("Mine"), "k", std::nullopt, false, 1, std::nullopt).error,
            "未知错误：Custom provider 拉取模型列表需要 lib_path");
  // The folder exists but holds no such provider; the message shows the ident "custom:mine"
  // derived from the name "Mine".
  EXPECT_EQ(list_models(Provider::custom("Mine"), "k", lib.path(), false, 1, std::nullopt).error,
            "未知错误：未找到 Custom provider: custom:mine");
  ASSERT_TRUE(custom_provider::upsert(lib.path(), {.name = "Raw", .ident = "", .base_url = "http://127.0.0.1:9", .model = "m",
                                                   .api_format = custom_provider::ApiFormat::RawHttp}));
  // This one is found, but its RawHttp format gives Unimplemented, which is presented as
  // EndpointNotSupported.
  EXPECT_EQ(list_models(Provider::custom("Raw"), std::nullopt, lib.path(), false, 1, std::nullopt).error_kind,
            ModelListErrorKind::EndpointNotSupported);
  EXPECT_EQ(list_models(Provider::of(Kind::MiLm), "k", std::nullopt, false, 1, std::nullopt).error,
            "未知错误：小米 MiMo 拉取模型列表需要 lib_path");
  // From here the settings can be loaded, and an empty address is refused before the guard is
  // asked.
  consent::testing::ScopedDir dir(config.path());
  EXPECT_EQ(list_models(Provider::of(Kind::MiLm), "k", lib.path(), false, 1, std::nullopt).error,
            "未知错误：小米 MiMo endpoint 尚未配置");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ModelList, ConfiguredEndpointsListThroughTheirBinding) {
  auto memory = std::make_shared<keyring_backend::MemoryBackend>();
  keychain_testing::Installed installed(memory);
  test_support::TempDir lib;
  consent::testing::ScopedDir dir(config.path());
  Fake mimo(Family::OpenAiCompatible);
  mimo.always("/models", Reply::json(openai_models({"mimo-7b"})));
  // The trailing slash is deliberate: the address has to be normalized before it is compared or
  // used.
  ASSERT_TRUE(consent::update_settings(lib.path(), {.milm_endpoint = mimo.base_url() + "/v1/"}));
  ModelListResult r = list_models(Provider::of(Kind::MiLm), "mk", lib.path(), false, 1, std::nullopt);
  EXPECT_EQ(ids(r), std::vector<std::string>{"mimo-7b"});
  // The keychain holds the address without the trailing slash, the same form that list_models
  // passes to the guard.
  EXPECT_EQ(**keyring_backend::get_password(key_service(), "milm.endpoint"), mimo.base_url() + "/v1");
  // Makes the recorded address differ from the configured one, as if the endpoint had moved after
  // the key was bound to it.
  ASSERT_TRUE(keyring_backend::set_password(key_service(), "milm.endpoint", "http://elsewhere"));
  ModelListResult moved = list_models(Provider::of(Kind::MiLm), "mk", lib.path(), true, 2, std::nullopt);
  EXPECT_EQ(moved.error_kind, ModelListErrorKind::EndpointChanged);
  // A list for this key and endpoint is cached from time 1, but a refusal by the guard does not
  // bring it back.
  EXPECT_TRUE(moved.models.empty());
  // The count stays at one, so the key was not sent once the binding no longer matched.
  EXPECT_EQ(mimo.request_count(), 1u);
}

TEST_F(ModelList, CommandListsWithThePeekedKeyOrKeylessWhenTheKeychainFails) {
  auto memory = std::make_shared<keyring_backend::MemoryBackend>();
  keychain_testing::Installed installed(memory);
  ai_testing::CommandTable table(lorvix::commands::register_key_commands);
  fake.always("/models", Reply::json(openai_models({"m"})));
  // The pool holds two keys; the Authorization header checked below shows that the first is the
  // one used.
  ASSERT_TRUE(keyring_backend::set_password(key_service(), "openai.pool.v1", R"({"keys":["k1","k2"]})"));
  auto r = table.invoke("ai_list_models", {{"provider", {{"kind", "open_ai"}}}});
  ASSERT_TRUE(r) << r.error().payload().dump();
  EXPECT_EQ((*r)["models"][0]["id"], "m");
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer k1");
  // No configuration folder in this process: the memory cache answers.
  auto again = table.invoke("ai_list_models", {{"provider", {{"kind", "open_ai"}}}, {"force", false}});
  EXPECT_EQ((*again)["from_cache"], true);

  // From here keychain reads fail, and the command is expected to go on without a key instead of
  // failing itself.
  memory->fail_with("keychain locked");
  logging::sink::ScopedCapture capture;
  auto keyless = table.invoke("ai_list_models", {{"provider", {{"kind", "open_ai"}}}});
  ASSERT_TRUE(keyless);
  // Without a key the cache key differs from the one for "k1", so the list cached above is not
  // found and the missing key is reported.
  EXPECT_EQ((*keyless)["error_kind"], "invalid_key");
  EXPECT_EQ(fake.request_count(), 1u);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].msg, "[ai::commands] 读 key 失败，模型列表按无凭据拉取：keychain locked");
  EXPECT_EQ(capture.entries()[0].fields["provider"], "openai");

  // force is given as the number 1; the command rejects it rather than reading it as true.
  auto bad = table.invoke("ai_list_models", {{"provider", {{"kind", "open_ai"}}}, {"force", 1}});
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace lorvix::ai::model_list
