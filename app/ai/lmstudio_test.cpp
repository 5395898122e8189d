// LM Studio detection against the scripted fake (native list order, the
// fallback, both authentication texts, tokens, the cache), and the token
// guard with its memo on the real keychain, reads counted by a wrapper.
#include "app/ai/lmstudio.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/detect_cache.hpp"
#include "app/ai/endpoint_binding.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/base/net/testing/compression_bomb.hpp"
#include "app/storage/app_config.hpp"
#include "core/base/siphash.hpp"

namespace lorvix::ai::lmstudio {
namespace {

using namespace std::chrono_literals;
using ollama::DetectErrorKind;
using ollama::DetectResult;
using provider_fakes::Family;
using provider_fakes::Fake;
using provider_fakes::Reply;
using ::testing::StartsWith;
namespace replies = provider_fakes::replies;

// Expected when the server wants a token and none, or just blanks, was given. The JSON check below
// splices it in raw, so it must hold no character that JSON escapes.
const std::string kNeedsToken =
    "LM Studio 已开启 API Token 鉴权，请填写 Token（LM Studio → Developer → Server Settings 可查看/关闭）";
// Expected when a token was sent and turned down, be it by the native list or, with a 403, by the
// fallback list.
const std::string kTokenRefused =
    "LM Studio 拒绝了已保存的 API Token（无效或已被撤销），请重新填写（LM Studio → Developer → Server Settings 可查看）";

// Keeps the order of the result, so comparing with a literal list checks the sorting as well as
// the content.
std::vector<std::string> names(const DetectResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.models) out.push_back(m.name);
  return out;
}

// Request paths in the order the fake recorded them, which shows which of the two lists was asked.
std::vector<std::string> targets(const Fake& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(r.target);
  return out;
}

TEST(LmStudio, NativeOrderUrlsAndFingerprints) {
  // Loaded models lead and each group keeps its list order: b, f, then a, d. Both spellings of the
  // embedding type drop an entry (e, c), while a missing type keeps it. The state is compared
  // exactly, so "Loaded" ranks d among the unloaded.
  std::vector<V0Entry> entries{{"a", "llm", "not-loaded"}, {"e", "embeddings", "loaded"}, {"b", std::nullopt, "loaded"},
                               {"c", "embedding", std::nullopt}, {"d", std::nullopt, "Loaded"}, {"f", "vlm", "loaded"}};
  EXPECT_EQ(v0_model_names(entries), (std::vector<std::string>{"b", "f", "a", "d"}));

  // With or without "/v1", a trailing slash or blanks around it, a base address ends up with one
  // "/v1" before the path.
  EXPECT_EQ(endpoint_url("http://h:1234/v1", "chat/completions"), "http://h:1234/v1/chat/completions");
  EXPECT_EQ(endpoint_url(" http://h:1234 ", "models"), "http://h:1234/v1/models");
  EXPECT_EQ(endpoint_url("http://h:1234/v1/", "models"), "http://h:1234/v1/models");

  EXPECT_FALSE(token_fingerprint(std::nullopt));
  // The hash covers the token's bytes followed by one 0xff byte. It takes the text as given, so
  // "tok" and "tok " differ and trimming has to happen before this call.
  EXPECT_EQ(token_fingerprint("tok"), siphash::sip13("tok\xff"));
  EXPECT_NE(token_fingerprint("tok"), token_fingerprint("tok "));
}

TEST(LmStudioDetect, NativeListAndFallback) {
  Fake fake(Family::LmStudio);
  fake.script("/api/v0/models",
              {Reply::json(replies::lmstudio_v0_models({{"a", "llm", "not-loaded"}, {"e", "embeddings", std::nullopt},
                                                        {"b", "llm", "loaded"}}))});
  // The address is given with "/v1/" and reported with "/v1": the closing slash is dropped, the
  // path is kept.
  DetectResult native = detect(fake.base_url() + "/v1/", std::nullopt);
  EXPECT_TRUE(native.available);
  EXPECT_EQ(native.endpoint, fake.base_url() + "/v1");
  EXPECT_EQ(names(native), (std::vector<std::string>{"b", "a"}));
  // ordered_json keeps the members in their written order, so the exact text can be compared. An
  // unknown size must appear as null instead of being left out.
  EXPECT_EQ(nlohmann::ordered_json(native.models.at(0)).dump(), R"({"name":"b","parameter_size":null,"warn_level":"none"})");

  // One pair of scripted replies and the outcome that detect must make of them.
  struct Case {
    Reply native;
    Reply listed;
    bool available;
    std::vector<std::string> models;
    // Beginning of the expected error text; empty skips that check.
    std::string error;
  };
  // 1 << 30 is 1 GiB of zeros, which gzip shrinks to roughly a thousandth, far beyond the factor
  // of 100 named in the expected error.
  const Reply bomb{.status = 200,
                   .body = test_http_server::compressed_zeros(test_http_server::Encoding::gzip, std::uint64_t{1} << 30),
                   .headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}};
  // A native answer with an error status or an unreadable body leads on to /v1/models. A bare
  // array is a valid native list, so the 500 scripted behind it does no harm. If both fail, the
  // fallback's error is reported. A list without "data" counts as available with no models, but an
  // item without "id" is a parse failure.
  const Case cases[] = {
      {Reply::json("{}", 404), Reply::json(replies::openai_models({"z", "y"})), true, {"z", "y"}, ""},
      {Reply::json("[not json"), Reply::json(R"({"object":"list"})"), true, {}, ""},
      {Reply::json(R"([{"id":"bare"}])"), Reply::json("{}", 500), true, {"bare"}, ""},
      {Reply::json("{}", 500), Reply::json("{}", 500), false, {}, "http status: 500"},
      {Reply::json("{}", 404), Reply::json(R"({"data":[{"name":"x"}]})"), false, {}, "解析 /v1/models 失败：missing field `id`"},
      // A body that could not be read says so, not that nothing parsed.
      {Reply::json("{}", 404), bomb, false, {}, "读取 /v1/models 的回复失败：response body inflates more than 100 times its compressed size"},
  };
  for (const Case& c : cases) {
    // Results are cached per address and token, so each case needs a server of its own; on a
    // shared address the second case would get the first one's result.
    Fake server(Family::LmStudio);
    server.script("/api/v0/models", {c.native});
    server.script("/v1/models", {c.listed});
    DetectResult r = detect(server.base_url(), std::nullopt);
    EXPECT_EQ(r.available, c.available) << c.error;
    EXPECT_EQ(names(r), c.models);
    if (!c.error.empty()) {
      EXPECT_THAT(r.error.value_or(""), StartsWith(c.error));
    }
    // Status, parse and read failures carry no kind; the kind is what tells an authentication
    // answer apart.
    EXPECT_FALSE(r.error_kind);
  }
}

TEST(LmStudioDetect, UnreachableNativeListDoesNotFallBack) {
  Fake fake(Family::LmStudio);
  // The delay outlasts the time detect waits for the native list, so this stands for a server that
  // does not answer.
  fake.script("/api/v0/models", {Reply::json("{}").after(3500ms)});
  DetectResult r = detect(fake.base_url(), std::nullopt);
  EXPECT_FALSE(r.available);
  EXPECT_FALSE(r.error_kind);
  // One request in all: after a timeout /v1/models is not tried, unlike after a 404 or 500, where
  // the server did answer.
  EXPECT_EQ(targets(fake), (std::vector<std::string>{"/api/v0/models"}));
}

TEST(LmStudioDetect, TokensAndAuthentication) {
  Fake fake(Family::LmStudio);
  fake.accept_keys({"tok"});

  // Blanks are trimmed to nothing, so no Authorization header goes out and the answer is the text
  // asking for a token, not the one about a refused token.
  DetectResult none = detect(fake.base_url(), "   ");
  EXPECT_EQ(none.error, kNeedsToken);
  EXPECT_EQ(none.error_kind, DetectErrorKind::AuthRequired);
  EXPECT_FALSE(fake.requests().at(0).header("Authorization"));
  // Pins the form the interface receives: member order, an empty list as [] and the kind in snake
  // case.
  EXPECT_EQ(nlohmann::ordered_json(none).dump(), R"({"available":false,"endpoint":")" + fake.base_url() +
                                                     R"(","models":[],"error":")" + kNeedsToken +
                                                     R"(","error_kind":"auth_required"})");

  DetectResult wrong = detect(fake.base_url(), "other");
  EXPECT_EQ(wrong.error, kTokenRefused);
  EXPECT_EQ(wrong.error_kind, DetectErrorKind::AuthRequired);

  // Starts the count afresh, so that the zero after the loop proves that these tokens are rejected
  // before anything is sent.
  fake.clear_requests();
  // Control characters that trimming leaves in place: a tab and a line feed inside the text,
  // U+0085 between two letters, and DEL, which is not white space. A line break in a header value
  // would end the header.
  for (std::string_view bad : {"to\tk", "a\nb", "x\u0085y", "\x7f"}) {
    DetectResult r = detect(fake.base_url(), bad);
    EXPECT_EQ(r.error, "已保存的 API Token 含非法字符，请重新填写");
    EXPECT_EQ(r.error_kind, DetectErrorKind::AuthRequired);
  }
  EXPECT_EQ(fake.request_count(), 0u);

  DetectResult good = detect(fake.base_url(), "tok\n");  // trimmed and used
  EXPECT_TRUE(good.available);
  // Nothing was recorded since the requests were cleared, so index 0 is the request of this call.
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer tok");

  // A 403 on the fallback list is an authentication answer too, and is not cached.
  Fake fallback(Family::LmStudio);
  // Two replies per path, because both calls below are expected to ask both lists.
  fallback.script("/api/v0/models", {Reply::json("{}", 404), Reply::json("{}", 404)});
  fallback.script("/v1/models", {Reply::json("{}", 403), Reply::json("{}", 403)});
  EXPECT_EQ(detect(fallback.base_url(), "t").error, kTokenRefused);
  EXPECT_EQ(detect(fallback.base_url(), "t").error, kTokenRefused);
  // Two calls times two lists make 4; a cached refusal would have left the count at 2.
  EXPECT_EQ(fallback.request_count(), 4u);
}

TEST(LmStudioDetect, CachePerAddressAndToken) {
  // Time is moved by hand further down, so entries expire without a real wait.
  detect_cache::testing::ManualClock clock;
  Fake fake(Family::LmStudio);
  EXPECT_TRUE(detect(fake.base_url(), "t1").available);
  EXPECT_TRUE(detect(fake.base_url() + "/", " t1 ").available);  // same address, same trimmed token
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_TRUE(detect(fake.base_url(), "t2").available);
  EXPECT_TRUE(detect(fake.base_url(), std::nullopt).available);
  // A different token and no token at all are separate cache keys: 1 + 2 = 3 requests.
  EXPECT_EQ(fake.request_count(), 3u);

  // Clearing one address drops its entries for all tokens used there, so t1 and t2 both ask again
  // and the count goes from 3 to 5.
  clear_detect_cache(fake.base_url() + "/");
  detect(fake.base_url(), "t1");
  detect(fake.base_url(), "t2");
  EXPECT_EQ(fake.request_count(), 5u);

  fake.script("/api/v0/models", {Reply::json("{}", 500)});
  fake.script("/v1/models", {Reply::json("{}", 502)});
  // Lets the t1 entry run out. The next call then asks both lists (5 + 2 = 7) and reports the
  // second status, 502; the call after it adds no request.
  clock.advance(30s);
  EXPECT_EQ(detect(fake.base_url(), "t1").error, "http status: 502");
  EXPECT_EQ(detect(fake.base_url(), "t1").error, "http status: 502");  // failures without a kind are cached
  EXPECT_EQ(fake.request_count(), 7u);
  // Without an address the whole cache goes, including the cached failure, so the fake is asked
  // again and now answers with a list.
  clear_detect_cache(std::nullopt);
  EXPECT_TRUE(detect(fake.base_url(), "t1").available);
}

// Runs the guard against the real keychain under a service name of its own, with reads counted,
// and removes the binding and the memo after each test.
class LmStudioTokenGuard : public keychain_testing::RealKeychainTest {
 protected:
  void SetUp() override {
    RealKeychainTest::SetUp();
    if (!ready()) return;
    // The memo sits behind free functions and outlives a fixture, so a pass from an earlier test
    // could otherwise spare a read that this one counts.
    invalidate_token_guard();
  }
  void TearDown() override {
    // Must run while `service` is alive, so that key_service() still names the test's entries. The
    // result is dropped because a test may have left no binding to delete.
    if (ready()) (void)keyring_backend::delete_password(key_service(), "lm_studio.endpoint");
    invalidate_token_guard();
    RealKeychainTest::TearDown();
  }
  // The process id keeps test runs at the same time from sharing entries.
  ai::testing::ScopedKeyService service{"app.lorvix.test." + std::to_string(::getpid()) + ".ai-key"};
  detect_cache::testing::ManualClock clock;
};

// Entries are looked up by this name, so a changed name would no longer find those stored under
// the old one.
TEST(AiKeyService, IsTheIdentifierWithItsSuffix) {
  EXPECT_EQ(key_service(), std::string(app_config::kIdentifier) + ".ai-key");
  EXPECT_EQ(key_service(), "app.lorvix.local.ai-key");
}

TEST_F(LmStudioTokenGuard, MemoSparesTheKeychainUntilItExpiresOrIsInvalidated) {
  // With no binding stored yet, the first pass binds the token to the address, reduced to its root
  // without "/v1/".
  ASSERT_TRUE(guard_token_endpoint("http://127.0.0.1:1234/v1/", "tok"));
  EXPECT_EQ(**keyring_backend::get_password(key_service(), "lm_studio.endpoint"), "http://127.0.0.1:1234");
  // Later counts are relative to this one, so the test does not depend on how many reads the
  // binding itself takes.
  const int after_bind = counting->reads();

  EXPECT_TRUE(guard_token_endpoint("http://127.0.0.1:1234", "tok"));  // same root, same token
  EXPECT_TRUE(guard_token_endpoint(std::nullopt, "tok"));             // the default is that root too
  EXPECT_EQ(counting->reads(), after_bind);

  EXPECT_TRUE(guard_token_endpoint("http://127.0.0.1:1234", "tok2"));  // another token: checked
  EXPECT_EQ(counting->reads(), after_bind + 1);
  // The memo lasts 30 s from the check that made it, and a hit does not prolong it: the call at 29
  // s reads nothing, the one at 29 + 1 = 30 s reads again.
  clock.advance(29s);
  EXPECT_TRUE(guard_token_endpoint("http://127.0.0.1:1234", "tok2"));
  EXPECT_EQ(counting->reads(), after_bind + 1);
  clock.advance(1s);
  EXPECT_TRUE(guard_token_endpoint("http://127.0.0.1:1234", "tok2"));
  EXPECT_EQ(counting->reads(), after_bind + 2);

  // Each invalidation raises the generation by one and forgets the remembered pass, hence the
  // third read.
  const auto generation = guard_pass_generation();
  invalidate_token_guard();
  EXPECT_EQ(guard_pass_generation(), generation + 1);
  EXPECT_TRUE(guard_token_endpoint("http://127.0.0.1:1234", "tok2"));
  EXPECT_EQ(counting->reads(), after_bind + 3);

  // A binding cleared while a check reads the keychain: that pass is not remembered.
  invalidate_token_guard();
  // The hook clears the memo in the middle of the check's own read. That call still passes (read
  // 4) but leaves no memo, so the next one reads again (read 5) and is remembered, and the last
  // one reads nothing.
  counting->on_read([] { invalidate_token_guard(); });
  EXPECT_TRUE(guard_token_endpoint("http://127.0.0.1:1234", "tok2"));
  counting->on_read(nullptr);
  EXPECT_TRUE(guard_token_endpoint("http://127.0.0.1:1234", "tok2"));
  EXPECT_EQ(counting->reads(), after_bind + 5);
  EXPECT_TRUE(guard_token_endpoint("http://127.0.0.1:1234", "tok2"));
  EXPECT_EQ(counting->reads(), after_bind + 5);
}

TEST_F(LmStudioTokenGuard, RefusesAnotherAddressAndPassesBlankTokens) {
  ASSERT_TRUE(guard_token_endpoint("http://127.0.0.1:1234/v1", "tok"));
  // The host differs from the bound one, so the token must not go there. The error names both
  // addresses as roots, without "/v1".
  auto moved = guard_token_endpoint("http://192.168.1.9:1234/v1", "tok");
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().text, StartsWith("该 provider 的服务地址已变更"));
  EXPECT_THAT(moved.error().text, ::testing::HasSubstr("配置 key 时绑定的地址：http://127.0.0.1:1234；当前配置的地址：http://192.168.1.9:1234。"));
  const int reads = counting->reads();
  // With no token to send there is nothing to protect: the address refused above passes, and the
  // keychain is not read.
  EXPECT_TRUE(guard_token_endpoint("http://192.168.1.9:1234/v1", "  "));
  EXPECT_TRUE(guard_token_endpoint("http://192.168.1.9:1234/v1", std::nullopt));
  EXPECT_EQ(counting->reads(), reads);
}

}  // namespace
}  // namespace lorvix::ai::lmstudio
