// The entry points by provider kind, every fixed base routed to a fake:
// where each kind's request goes, what is never sent, the MiMo endpoint on
// the real test keyring, the local servers' addresses and tokens, and the
// connection checks that must probe afresh.
#include "app/ai/providers/dispatch.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/detect_cache.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/lmstudio.hpp"
#include "app/ai/ollama.hpp"
#include "app/ai/providers/bases.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/base/keyring_backend.hpp"

namespace lorvix::ai::providers {
namespace {

using error::AiError;
using provider_fakes::Family;
using provider_fakes::Fake;
using provider_fakes::Reply;
using types::CallRequest;
using types::Provider;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = AiError::Kind;
using PKind = Provider::Kind;

std::string origin(std::string_view base) { return std::string(base.substr(0, base.find('/', base.find("//") + 2))); }

CallRequest request(PKind kind) { return provider_fakes::chat_request(Provider::of(kind)); }

// Two different texts by default, so that both the number and the order of the returned vectors
// can be checked.
types::EmbeddingRequest embedding(Provider provider, std::vector<std::string> input = {"甲", "乙"}) {
  return types::EmbeddingRequest{.provider = std::move(provider), .model = "emb", .input = std::move(input)};
}

// One fake per cloud host, every fixed base routed to its fake.
struct Cloud {
  Fake openai{Family::OpenAiCompatible};
  Fake deepseek{Family::OpenAiCompatible};
  Fake qwen{Family::OpenAiCompatible};
  // The two Kimi hosts get separate fakes, so a request that went to the wrong one would show in
  // the counts.
  Fake kimi_cn{Family::OpenAiCompatible};
  Fake kimi_intl{Family::OpenAiCompatible};
  Fake anthropic{Family::Anthropic};
  Fake gemini{Family::Gemini};
  Fake zhipu{Family::Zhipu};
  // Declared after the fakes and so destroyed before them: no route outlives the fake it points
  // to.
  std::vector<http_agent::testing::Route> routes;

  Cloud() {
    // Routes go by origin, not by the whole base, so the fake sees the full path and a test can
    // check the base's own prefix, such as "/compatible-mode/v1".
    for (auto [fake, base] : std::initializer_list<std::pair<Fake*, std::string_view>>{
             {&openai, bases::kOpenAi},
             {&deepseek, bases::kDeepSeek},
             {&qwen, bases::kQwen},
             {&kimi_cn, bases::kKimiCn},
             {&kimi_intl, bases::kKimiIntl},
             {&anthropic, bases::kAnthropic},
             {&gemini, bases::kGemini},
             {&zhipu, bases::kZhipu}})
      routes.push_back(fake->route(origin(base)));
  }
  // The sum over all eight hosts. Next to a check on one fake it shows that no other host was
  // reached, and an unchanged sum shows that nothing was sent.
  std::size_t requests() const {
    std::size_t n = 0;
    for (const Fake* f : {&openai, &deepseek, &qwen, &kimi_cn, &kimi_intl, &anthropic, &gemini, &zhipu})
      n += f->request_count();
    return n;
  }
};

TEST(ProviderInvoke, EachCloudKindReachesItsBase) {
  Cloud cloud;
  struct Case {
    PKind kind;
    Fake* fake;
    const char* target;
  };
  // Gemini alone has the model in its path: the "m" in the target is the model name of the fake
  // chat request.
  const Case cases[] = {{PKind::OpenAi, &cloud.openai, "/v1/chat/completions"},
                        {PKind::DeepSeek, &cloud.deepseek, "/v1/chat/completions"},
                        {PKind::Qwen, &cloud.qwen, "/compatible-mode/v1/chat/completions"},
                        {PKind::KimiCn, &cloud.kimi_cn, "/v1/chat/completions"},
                        {PKind::KimiIntl, &cloud.kimi_intl, "/v1/chat/completions"},
                        {PKind::Anthropic, &cloud.anthropic, "/v1/messages"},
                        {PKind::Gemini, &cloud.gemini, "/v1beta/models/m:generateContent"},
                        {PKind::Zhipu, &cloud.zhipu, "/api/paas/v4/chat/completions"}};
  for (const Case& c : cases) {
    // The key is padded on both sides; the header check below expects it trimmed.
    auto r = invoke(request(c.kind), " sk-1 ", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << Provider::of(c.kind).ident() << ": " << r.error().display_zh();
    EXPECT_EQ(r->text, "fake reply");
    ASSERT_EQ(c.fake->request_count(), 1u) << Provider::of(c.kind).ident();
    auto seen = c.fake->requests().back();
    EXPECT_EQ(seen.target, c.target);
    // One matcher serves the three header forms: "Authorization: Bearer sk-1" and "x-api-key:
    // sk-1" both end in " sk-1". A key sent with its trailing space would not match. at(0) throws
    // if no key header was sent at all.
    EXPECT_THAT(seen.headers_named({"Authorization", "x-api-key", "x-goog-api-key"}).at(0), ::testing::EndsWith(" sk-1"));
  }
  // One request per case and one per fake, so no call was sent twice or to a second host.
  EXPECT_EQ(cloud.requests(), std::size(cases));

  // Keys are checked before anything is sent; a custom provider is not served here.
  for (PKind kind : {PKind::OpenAi, PKind::Anthropic, PKind::Gemini, PKind::Zhipu, PKind::Qwen}) {
    // A blank key and an absent key must give the same refusal.
    EXPECT_EQ(invoke(request(kind), "   ", std::nullopt, std::nullopt, std::nullopt).error().kind, Kind::Unauthorized);
    EXPECT_EQ(invoke(request(kind), std::nullopt, std::nullopt, std::nullopt, std::nullopt).error().kind,
              Kind::Unauthorized);
  }
  CallRequest custom = request(PKind::Custom);
  // Replaces the provider that request() made from the bare kind, so that the refusal is tested on
  // a custom provider with a name.
  custom.provider = Provider::custom("my llm");
  auto refused = invoke(custom, "sk-1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Unimplemented);
  EXPECT_EQ(refused.error().display_zh(), "该 provider 尚未接入，请等待后续版本");
  // Still the count from the first loop: the ten calls without a usable key and the custom call
  // sent nothing.
  EXPECT_EQ(cloud.requests(), std::size(cases));
}

TEST(ProviderInvoke, LocalServersAddressesAndCredentials) {
  Fake ollama(Family::Ollama);
  // Two things in one call: the key must not reach Ollama, and the trailing slashes must go, or
  // the target would not be exactly "/api/chat".
  auto r = invoke(request(PKind::Ollama), "sk-secret", ollama.base_url() + "///", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().display_zh();
  auto seen = ollama.requests().at(0);
  EXPECT_EQ(seen.target, "/api/chat");
  EXPECT_TRUE(seen.headers_named({"Authorization", "x-api-key"}).empty());
  // The key must not slip into the body either, where the header check would miss it.
  EXPECT_EQ(seen.body.find("sk-secret"), std::string::npos);
  // White space is not trimmed from an Ollama address: it fails as an address.
  EXPECT_FALSE(invoke(request(PKind::Ollama), std::nullopt, " " + ollama.base_url(), std::nullopt, std::nullopt));
  // Still the one request from the first call, so the address with the leading space never reached
  // the server.
  EXPECT_EQ(ollama.request_count(), 1u);

  Fake lms(Family::LmStudio);
  // An absent token and one of white space only are the same case: the call goes out without an
  // Authorization header. With no token to bind, this test does without the keyring fixture.
  for (std::optional<std::string_view> key : {std::optional<std::string_view>{}, std::optional<std::string_view>{" \t"}}) {
    auto answered = invoke(request(PKind::LmStudio), key, std::nullopt, std::nullopt, lms.base_url() + "//");
    ASSERT_TRUE(answered) << answered.error().display_zh();
    EXPECT_EQ(lms.requests().back().target, "/v1/chat/completions");
    EXPECT_FALSE(lms.requests().back().header("Authorization"));
  }
  // An address that already ends in "/v1" must not get a second one, which would make the target
  // "/v1/v1/chat/completions".
  ASSERT_TRUE(invoke(request(PKind::LmStudio), std::nullopt, std::nullopt, std::nullopt, lms.base_url() + "/v1/"));
  EXPECT_EQ(lms.requests().back().target, "/v1/chat/completions");
}

// MiMo's endpoint and LM Studio's token pass the binding guard of the AI key
// service: these run on the real test keyring, in a service of their own.
class KeyedProviders : public keychain_testing::RealKeychainTest {
 protected:
  // The base set-up has to run first, because ready() is asked right after it. When that is false
  // the rest is skipped.
  void SetUp() override {
    RealKeychainTest::SetUp();
    if (!ready()) return;
    lmstudio::invalidate_token_guard();
  }
  void TearDown() override {
    // The entries go while the service member still exists, since the fixture is destroyed only
    // after TearDown. The results are ignored because a test may have bound only one of the two
    // accounts, or neither.
    if (ready()) {
      (void)keyring_backend::delete_password(key_service(), "milm.endpoint");
      (void)keyring_backend::delete_password(key_service(), "lm_studio.endpoint");
    }
    // Outside the ready() check: this state lives in the process, not in the keyring, and must not
    // reach the next test in either case.
    lmstudio::invalidate_token_guard();
    lmstudio::clear_detect_cache(std::nullopt);
    RealKeychainTest::TearDown();
  }
  // A failed read and a missing entry both come back as nullopt, so a comparison with an expected
  // address fails in either case.
  std::optional<std::string> bound(std::string_view account) {
    auto stored = keyring_backend::get_password(key_service(), account);
    return stored ? *stored : std::nullopt;
  }
  // The process id in the name keeps test processes that run at the same time from sharing keyring
  // entries. As a member it is in place before SetUp runs.
  ai::testing::ScopedKeyService service{"app.lorvix.test." + std::to_string(::getpid()) + ".dispatch.ai-key"};
};

TEST_F(KeyedProviders, MiMoEndpointResolution) {
  Fake mimo(Family::OpenAiCompatible);
  const auto milm = Provider::of(PKind::MiLm);
  // A blank endpoint counts as not configured, just like an absent one.
  for (std::optional<std::string_view> endpoint : {std::optional<std::string_view>{}, std::optional<std::string_view>{"   "}}) {
    auto chat = invoke(request(PKind::MiLm), "sk-m", std::nullopt, endpoint, std::nullopt);
    ASSERT_FALSE(chat);
    EXPECT_EQ(chat.error().kind, Kind::Unknown);
    // The display form puts the label of the Unknown kind before the text; the two checks below
    // read the bare text.
    EXPECT_EQ(chat.error().display_zh(), "未知错误：小米 MiMo endpoint 尚未配置");
    // No key is passed here or to ping, yet the error is about the endpoint: the endpoint is
    // resolved before the key is looked at.
    EXPECT_EQ(embed(embedding(milm), std::nullopt, endpoint).error().text, "小米 MiMo endpoint 尚未配置");
    EXPECT_EQ(ping(milm, std::nullopt, std::nullopt, endpoint, std::nullopt).error().text, "小米 MiMo endpoint 尚未配置");
  }
  // All six calls stopped before the keyring was read.
  EXPECT_EQ(counting->reads(), 0);

  // Spaces and trailing slashes are dropped, and the key is bound to what remains.
  const std::string messy = " " + mimo.base_url() + "// ";
  auto chat = invoke(request(PKind::MiLm), "sk-m", std::nullopt, messy, std::nullopt);
  ASSERT_TRUE(chat) << chat.error().display_zh();
  EXPECT_EQ(mimo.requests().back().target, "/v1/chat/completions");
  // The first call with a key stores the address in its cleaned form. The calls below pass both
  // the messy and the clean spelling and still match it, because the guard compares cleaned
  // addresses.
  EXPECT_EQ(bound("milm.endpoint"), mimo.base_url());
  ASSERT_TRUE(embed(embedding(milm), "sk-m", messy));
  EXPECT_EQ(mimo.requests().back().target, "/v1/embeddings");
  // Uses the clean spelling on purpose: it must count as the same address that the messy one was
  // bound to.
  ASSERT_TRUE(ping(milm, "sk-m", std::nullopt, mimo.base_url(), std::nullopt));
  EXPECT_EQ(mimo.requests().back().target, "/v1/models");

  // Without a key the guard passes and the key check refuses, before any request.
  const std::size_t sent = mimo.request_count();
  EXPECT_EQ(ping(milm, std::nullopt, std::nullopt, mimo.base_url(), std::nullopt).error().kind, Kind::Unauthorized);
  EXPECT_EQ(embed(embedding(milm), " ", mimo.base_url()).error().kind, Kind::Unauthorized);

  // A key bound elsewhere is never sent to the new address.
  Fake other(Family::OpenAiCompatible);
  // All three calls run while the list is built, before the first check in the loop body. Chat,
  // embedding and ping must each be stopped by the guard.
  for (auto moved : {invoke(request(PKind::MiLm), "sk-m", std::nullopt, other.base_url(), std::nullopt).error(),
                     embed(embedding(milm), "sk-m", other.base_url()).error(),
                     ping(milm, "sk-m", std::nullopt, other.base_url(), std::nullopt).error()}) {
    EXPECT_EQ(moved.kind, Kind::EndpointChanged);
    EXPECT_THAT(moved.text, StartsWith("该 provider 的服务地址已变更"));
    // The message names both addresses in cleaned form, so the user can see which one the key
    // belongs to.
    EXPECT_THAT(moved.text, HasSubstr("配置 key 时绑定的地址：" + mimo.base_url() + "；当前配置的地址：" + other.base_url() + "。"));
  }
  EXPECT_EQ(other.request_count(), 0u);
  // The count was taken before the two refusals without a key, so this covers them as well as the
  // three moved calls.
  EXPECT_EQ(mimo.request_count(), sent);
}

TEST_F(KeyedProviders, LmStudioTokenIsGuardedAndSentTrimmed) {
  Fake lms(Family::LmStudio);
  auto r = invoke(request(PKind::LmStudio), "  tok  ", std::nullopt, std::nullopt, lms.base_url());
  ASSERT_TRUE(r) << r.error().display_zh();
  EXPECT_EQ(lms.requests().back().header("Authorization"), "Bearer tok");
  // A successful first call with a token also binds it to this address; the moved call below
  // depends on that.
  EXPECT_EQ(bound("lm_studio.endpoint"), lms.base_url());

  // The hex escape ends at "k", which is not a hex digit, so the token holds the control character
  // 0x7F. It cannot go into a header and is refused as a bad key at the bound address.
  EXPECT_EQ(invoke(request(PKind::LmStudio), "to\x7fk", std::nullopt, std::nullopt, lms.base_url()).error().kind,
            Kind::Unauthorized);
  Fake other(Family::LmStudio);
  // The token is the one bound above, without its spaces, so only the address can cause the
  // refusal.
  auto moved = invoke(request(PKind::LmStudio), "tok", std::nullopt, std::nullopt, other.base_url() + "/v1");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, Kind::EndpointChanged);
  EXPECT_EQ(other.request_count(), 0u);
  // Only the first call arrived: the token with the control character was refused before sending.
  EXPECT_EQ(lms.request_count(), 1u);
}

TEST_F(KeyedProviders, LmStudioPingWithARefusedToken) {
  Fake lms(Family::LmStudio);
  // From here on the fake turns away every token but this one.
  lms.accept_keys({"good"});
  const auto studio = Provider::of(PKind::LmStudio);
  // Besides passing the check, this binds the address, which the last part of the test needs.
  ASSERT_TRUE(ping(studio, " good ", std::nullopt, std::nullopt, lms.base_url()));
  EXPECT_EQ(lms.requests().back().header("Authorization"), "Bearer good");
  auto refused = ping(studio, "bad", std::nullopt, std::nullopt, lms.base_url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Unauthorized);
  // The refusal was not cached: the next detection asks the server again.
  const std::size_t sent = lms.request_count();
  // Same address and same token as the refused ping. Had ping stored its result, this could be
  // answered without a request and the count below would not rise.
  EXPECT_EQ(lmstudio::detect(lms.base_url(), "bad").error_kind, ollama::DetectErrorKind::AuthRequired);
  EXPECT_GT(lms.request_count(), sent);

  Fake other(Family::LmStudio);
  // The guard covers the connection check too: a ping must not show the token to an address it was
  // not bound to.
  auto moved = ping(studio, "good", std::nullopt, std::nullopt, other.base_url());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, Kind::EndpointChanged);
  EXPECT_EQ(other.request_count(), 0u);
}

TEST(ProviderEmbed, RoutesAndStatuses) {
  Cloud cloud;
  // Kinds without embeddings send nothing, with or without a key.
  for (Provider p : {Provider::of(PKind::Anthropic), Provider::of(PKind::Gemini), Provider::of(PKind::Ollama),
                     Provider::of(PKind::LmStudio), Provider::custom("x")})
    for (std::optional<std::string_view> key : {std::optional<std::string_view>{}, std::optional<std::string_view>{"sk"}})
      EXPECT_EQ(embed(embedding(p), key, std::nullopt).error().kind, Kind::Unimplemented) << p.ident();
  // Unimplemented came back without a key as well, so support is decided before the key check. The
  // sum includes the Anthropic and Gemini hosts, which would have recorded a request.
  EXPECT_EQ(cloud.requests(), 0u);

  // Each text has its own vector, so swapped results would show. The numbers are exact in binary,
  // which allows comparing floats with ==.
  cloud.zhipu.embedding_table({{"甲", {1.0f, 2.0f}}, {"乙", {-0.5f, 0.25f}}});
  auto zhipu = embed(embedding(Provider::of(PKind::Zhipu)), "sk-z ", std::nullopt);
  ASSERT_TRUE(zhipu) << zhipu.error().display_zh();
  EXPECT_EQ(zhipu->vectors, (std::vector<std::vector<float>>{{1.0f, 2.0f}, {-0.5f, 0.25f}}));
  EXPECT_EQ(zhipu->usage, (types::TokenUsage{4, 0}));
  auto seen = cloud.zhipu.requests().back();
  EXPECT_EQ(seen.target, "/api/paas/v4/embeddings");
  EXPECT_EQ(seen.body, "{\n  \"model\": \"emb\",\n  \"input\": [\n    \"甲\",\n    \"乙\"\n  ]\n}");
  EXPECT_EQ(seen.headers_named({"Authorization", "Content-Type"}),
            (std::vector<std::string>{"Authorization: Bearer sk-z", "Content-Type: application/json"}));
  ASSERT_TRUE(embed(embedding(Provider::of(PKind::Qwen)), "sk-q", std::nullopt));
  EXPECT_EQ(cloud.qwen.requests().back().target, "/compatible-mode/v1/embeddings");

  // Zhipu maps its statuses; the OpenAI-compatible embeddings quote them.
  cloud.zhipu.script("/embeddings", {Reply::json(R"({"error":"bad key"})", 401), Reply::json("{}", 404)});
  // Scripted replies are used up in order, one per call: this call gets the 401, the next the 404.
  EXPECT_EQ(embed(embedding(Provider::of(PKind::Zhipu)), "sk-z", std::nullopt).error().kind, Kind::Unauthorized);
  EXPECT_EQ(embed(embedding(Provider::of(PKind::Zhipu)), "sk-z", std::nullopt).error().text, "HTTP 404");
  cloud.openai.script("/embeddings", {Reply::json(R"({"error":"bad key"})", 401)});
  // The same status and body that gave Unauthorized for Zhipu; here the kind stays Unknown and the
  // body is quoted after the status.
  auto quoted = embed(embedding(Provider::of(PKind::OpenAi)), "sk-o", std::nullopt);
  EXPECT_EQ(quoted.error().kind, Kind::Unknown);
  EXPECT_EQ(quoted.error().text, R"(HTTP 401: {"error":"bad key"})");

  // Four replies for the four calls below: three vectors for two texts, a null usage, an embedding
  // that is not a list, and no "data" at all.
  cloud.zhipu.script("/embeddings", {Reply::json(provider_fakes::replies::openai_embeddings({{1}, {2}, {3}})),
                                     Reply::json(R"({"data":[{"embedding":[1]}],"usage":null})"),
                                     Reply::json(R"({"data":[{"embedding":"x"}]})"), Reply::json(R"({"usage":{}})")});
  EXPECT_EQ(embed(embedding(Provider::of(PKind::Zhipu)), "sk-z", std::nullopt).error().text,
            "Zhipu embedding 数量不匹配：期望 2，实际 3");
  // One text, to match the single vector in the second reply; with two it would fail the count
  // check before the usage could be seen.
  auto one = embed(embedding(Provider::of(PKind::Zhipu), {"甲"}), "sk-z", std::nullopt);
  ASSERT_TRUE(one) << one.error().display_zh();
  EXPECT_EQ(one->usage, (types::TokenUsage{0, 0}));
  // Takes the last two replies. Both fail while being parsed, so the error is about the JSON and
  // not about the number of vectors.
  for (int i = 0; i < 2; ++i)
    EXPECT_THAT(embed(embedding(Provider::of(PKind::Zhipu)), "sk-z", std::nullopt).error().text,
                StartsWith("解析 Zhipu embedding 响应失败：json: "));
  const std::size_t sent = cloud.zhipu.request_count();
  // A key of only a line break is blank after trimming and is refused before sending.
  EXPECT_EQ(embed(embedding(Provider::of(PKind::Zhipu)), "\n", std::nullopt).error().kind, Kind::Unauthorized);
  EXPECT_EQ(cloud.zhipu.request_count(), sent);
}

TEST(ProviderPing, CloudChecks) {
  Cloud cloud;
  auto check = [](PKind kind, std::optional<std::string_view> key = "sk-1") {
    return ping(Provider::of(kind), key, std::nullopt, std::nullopt, std::nullopt);
  };
  struct Case {
    PKind kind;
    Fake* fake;
    const char* target;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {PKind::OpenAi, &cloud.openai, "/v1/models", {"Authorization: Bearer sk-1"}},
      {PKind::KimiIntl, &cloud.kimi_intl, "/v1/models", {"Authorization: Bearer sk-1"}},
      {PKind::Anthropic, &cloud.anthropic, "/v1/models", {"x-api-key: sk-1", "anthropic-version: 2023-06-01"}},
      {PKind::Gemini, &cloud.gemini, "/v1beta/models", {"x-goog-api-key: sk-1"}},
      {PKind::Zhipu, &cloud.zhipu, "/api/paas/v4/models", {"Authorization: Bearer sk-1"}},
  };
  for (const Case& c : cases) {
    // A 200 with a body that is not JSON must still pass: the check goes by the status and does
    // not parse the model list.
    c.fake->script("/models", {Reply::text("not json", 200)});
    // The line break at the end of the key must be trimmed, or it would end up in the header.
    ASSERT_TRUE(check(c.kind, " sk-1\n")) << Provider::of(c.kind).ident();
    auto seen = c.fake->requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, c.target);
    // The whole list is compared, so a key sent under a second header name would fail too.
    EXPECT_EQ(seen.headers_named({"Authorization", "x-api-key", "anthropic-version", "x-goog-api-key"}), c.headers);
    EXPECT_EQ(check(c.kind, "  ").error().kind, Kind::Unauthorized);
  }
  // One request per case: the blank keys sent nothing.
  EXPECT_EQ(cloud.requests(), std::size(cases));

  // Gemini counts a 400 as an invalid key; other statuses go through the mapping.
  cloud.gemini.script("/models", {Reply::json("{}", 400), Reply::json("{}", 403), Reply::json("{}", 404)});
  // The scripted statuses come in order. The 400 is Unauthorized by Gemini's own rule, the 403 by
  // the common mapping, and the 404 keeps its number in the text.
  EXPECT_EQ(check(PKind::Gemini).error().kind, Kind::Unauthorized);
  EXPECT_EQ(check(PKind::Gemini).error().kind, Kind::Unauthorized);
  EXPECT_EQ(check(PKind::Gemini).error().text, "HTTP 404");
  cloud.anthropic.script("/v1/models", {Reply::json("{}", 400), Reply::json("{}", 529)});
  // The contrast to Gemini: for Anthropic a 400 says nothing about the key and is reported as a
  // plain status.
  EXPECT_EQ(check(PKind::Anthropic).error().text, "HTTP 400");
  EXPECT_EQ(check(PKind::Anthropic).error().kind, Kind::ServerError);
  cloud.zhipu.script("/models", {Reply::json("{}", 429)});
  EXPECT_EQ(check(PKind::Zhipu).error().kind, Kind::RateLimited);

  EXPECT_EQ(ping(Provider::custom("x"), "sk", std::nullopt, std::nullopt, std::nullopt).error().kind, Kind::Unimplemented);
}

TEST(ProviderPing, LocalServersAreProbedAfresh) {
  detect_cache::testing::ManualClock clock;
  Fake ollama(Family::Ollama);
  const auto kind = Provider::of(PKind::Ollama);
  ASSERT_TRUE(ping(kind, std::nullopt, ollama.base_url(), std::nullopt, std::nullopt));
  // Same server with a slash added and a key that Ollama does not use. A second request must
  // arrive, so the first answer was not reused.
  ASSERT_TRUE(ping(kind, "ignored", ollama.base_url() + "/", std::nullopt, std::nullopt));
  EXPECT_EQ(ollama.request_count(), 2u);
  EXPECT_TRUE(ollama.requests().back().headers_named({"Authorization"}).empty());
  ollama.script("/api/tags", {Reply::json("{}", 500)});
  auto down = ping(kind, std::nullopt, ollama.base_url(), std::nullopt, std::nullopt);
  ASSERT_FALSE(down);
  // A local server that answers 500 counts as not reachable (Network), whereas the cloud check
  // above turns a 529 into ServerError.
  EXPECT_EQ(down.error().kind, Kind::Network);
  EXPECT_FALSE(down.error().text.empty());
  EXPECT_EQ(ping(kind, std::nullopt, provider_fakes::closed_port_base(), std::nullopt, std::nullopt).error().kind,
            Kind::Network);

  // LM Studio without a token: probed each time; a server that wants one; a dead server.
  Fake lms(Family::LmStudio);
  const auto studio = Provider::of(PKind::LmStudio);
  ASSERT_TRUE(ping(studio, std::nullopt, std::nullopt, std::nullopt, lms.base_url()));
  ASSERT_TRUE(ping(studio, std::nullopt, std::nullopt, std::nullopt, lms.base_url()));
  EXPECT_EQ(lms.request_count(), 2u);
  lms.accept_keys({"good"});
  // The same ping that passed twice now fails, because the server has begun to ask for a token; an
  // old result would hide that.
  EXPECT_EQ(ping(studio, std::nullopt, std::nullopt, std::nullopt, lms.base_url()).error().kind, Kind::Unauthorized);
  auto dead = ping(studio, std::nullopt, std::nullopt, std::nullopt, provider_fakes::closed_port_base());
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind, Kind::Network);
  // The detection cache is shared by the process, so it is emptied before later tests, which could
  // meet the same local port again.
  lmstudio::clear_detect_cache(std::nullopt);
}

}  // namespace
}  // namespace lorvix::ai::providers
