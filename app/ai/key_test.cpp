// Key pools on the real keychain of the test keyring; failures of the
// keychain itself through the in-memory backend.
#include "app/ai/key.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/key_service.hpp"
#include "app/ai/lmstudio.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/logging/sink.hpp"

namespace lorvix::ai::key {
namespace {

using Kind = Provider::Kind;
using Keys = std::vector<std::string>;

// The second "a" comes wrapped in an ideographic space (U+3000) and a tab, so trimming must know
// Unicode blanks. Comparison is by exact case, which keeps "b" and "B" apart, and the space inside
// "a b" belongs to the key.
TEST(NormalizePoolValues, TrimsDropsBlanksAndLaterDuplicates) {
  EXPECT_EQ(normalize_pool_values(Keys{" a ", "", "b", "\u3000a\t", "B", " \n", "a b"}), (Keys{"a", "b", "B", "a b"}));
  EXPECT_EQ(normalize_pool_values(std::string_view("  sk-1\r")), Keys{"sk-1"});
  EXPECT_TRUE(normalize_pool_values(std::string_view(" \t ")).empty());
}

class KeyPools : public keychain_testing::RealKeychainTest {
 protected:
  // The service name depends on the process id alone, so a later test in the same process would
  // find whatever this one left. Results are ignored because a test fills just some of these
  // accounts.
  void TearDown() override {
    if (ready())
      for (const auto& p : {openai, deepseek, lm_studio})
        for (const auto& account : {pool_account(p), legacy_account(p), binding_account(p)})
          (void)keyring_backend::delete_password(service, account);
    RealKeychainTest::TearDown();
  }
  void put(const std::string& account, const std::string& value) {
    // ASSERT_TRUE needs a function returning void; stored() returns a value and therefore uses
    // EXPECT_TRUE.
    ASSERT_TRUE(keyring_backend::set_password(service, account, value));
  }
  // Tells a missing entry from a keychain failure: a missing one is a plain nullopt, a failure
  // also marks the test as failed.
  std::optional<std::string> stored(const std::string& account) {
    auto v = keyring_backend::get_password(service, account);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  const std::string service = "app.lorvix.test.key." + std::to_string(::getpid()) + ".ai-key";
  // Initialised from `service`, so it must stay declared after it.
  testing::ScopedKeyService scoped{service};
  const Provider openai = Provider::of(Kind::OpenAi);
  const Provider deepseek = Provider::of(Kind::DeepSeek);
  const Provider lm_studio = Provider::of(Kind::LmStudio);
};

// Nothing stored reads as nullopt, a stored empty list as an empty pool, and a damaged entry as an
// error. The three must stay distinct.
TEST_F(KeyPools, EmptyCorruptAndInvalidPoolsAreReportedNotRepaired) {
  EXPECT_EQ(*read_key_pool(openai), std::nullopt);
  EXPECT_EQ(*get_key(openai), std::nullopt);

  put(pool_account(openai), R"({"keys":[]})");
  EXPECT_EQ(*read_key_pool(openai), Keys{});
  EXPECT_EQ(*get_key(openai), std::nullopt);
  EXPECT_EQ(*peek_key(openai), std::nullopt);
  {
    // The cursor map is shared state and is read under its mutex. Asking an empty pool for a key
    // must leave no cursor behind.
    std::lock_guard lock(pool_cursors().mu);
    EXPECT_FALSE(pool_cursors().cursors.contains("openai"));
  }

  // With a usable legacy key present, a silent fallback from a damaged pool would yield
  // "sk-legacy" and fail the assertions below.
  put(legacy_account(openai), "sk-legacy");
  struct Case {
    const char* stored;
    const char* error;
  };
  // The first five texts are not JSON of the expected shape, a repeated "keys" member included.
  // The last three parse, but hold values that normalize_pool_values would have changed: an
  // untrimmed key, a blank one, a duplicate.
  for (const Case& c : std::initializer_list<Case>{
           {"{not json", "AI key pool 数据损坏"},
           {R"({"keys":["a"],"keys":["b"]})", "AI key pool 数据损坏"},
           {R"({"other":1})", "AI key pool 数据损坏"},
           {R"({"keys":["a",3]})", "AI key pool 数据损坏"},
           {R"(["a"])", "AI key pool 数据损坏"},
           {R"({"keys":["a "]})", "AI key pool 数据无效"},
           {R"({"keys":["a",""]})", "AI key pool 数据无效"},
           {R"({"keys":["a","b","a"]})", "AI key pool 数据无效"},
       }) {
    put(pool_account(openai), c.stored);
    auto pool = read_key_pool(openai);
    auto next = get_key(openai);
    auto first = peek_key(openai);
    // Has to be an ASSERT, since error() below may be called only on results that failed.
    ASSERT_TRUE(!pool && !next && !first) << c.stored;
    for (const auto& e : {pool.error().text(), next.error().text(), first.error().text()})
      EXPECT_EQ(e, c.error) << c.stored;
    EXPECT_EQ(stored(pool_account(openai)), c.stored);  // never rewritten
  }
  // Unknown members are ignored.
  put(pool_account(openai), R"({"keys":["k1"],"v":2})");
  EXPECT_EQ(*peek_key(openai), "k1");
}

TEST_F(KeyPools, LegacyKeyIsReadOnlyWithoutAPool) {
  put(legacy_account(deepseek), "  sk-old \n");
  EXPECT_EQ(*read_key_pool(deepseek), Keys{"sk-old"});
  EXPECT_EQ(*get_key(deepseek), "sk-old");
  // Trimming happens on the way out: the entry keeps its blanks and line break, and reading does
  // not move it into a pool.
  EXPECT_EQ(stored(legacy_account(deepseek)), "  sk-old \n");
  EXPECT_EQ(stored(pool_account(deepseek)), std::nullopt);

  // A blank legacy entry still counts as stored, hence an empty pool and not nullopt.
  put(legacy_account(deepseek), "   ");
  EXPECT_EQ(*read_key_pool(deepseek), Keys{});
  EXPECT_EQ(*get_key(deepseek), std::nullopt);
}

TEST_F(KeyPools, RotationWrapsAndRestartsAfterSetOrClear) {
  ASSERT_TRUE(set_key(openai, "k1\nk2\nk3"));
  std::vector<std::string> seen;
  // One dereference opens the Result, the other the optional. Five calls over three keys take
  // positions 0, 1, 2, 0, 1.
  for (int i = 0; i < 5; ++i) seen.push_back(**get_key(openai));
  EXPECT_EQ(seen, (Keys{"k1", "k2", "k3", "k1", "k2"}));
  EXPECT_EQ(*peek_key(openai), "k1");  // whatever the cursor
  // The sixth call gets position 2, which shows that peek_key did not move the cursor.
  EXPECT_EQ(*get_key(openai), "k3");

  ASSERT_TRUE(set_key(openai, "k1\nk2\nk3"));
  EXPECT_EQ(*get_key(openai), "k1");
  // Another provider has its own cursor.
  ASSERT_TRUE(set_key(deepseek, "d1\nd2"));
  EXPECT_EQ(*get_key(deepseek), "d1");
  // This is the second openai call since its set_key; the deepseek call in between did not count.
  EXPECT_EQ(*get_key(openai), "k2");

  // A pool that became shorter behind the cursor: taken modulo its length.
  put(pool_account(openai), R"({"keys":["only"]})");
  // put() writes past set_key, so the cursor is not reset here. Whatever its position, modulo 1
  // gives 0.
  EXPECT_EQ(*get_key(openai), "only");

  ASSERT_TRUE(clear_key(openai));
  ASSERT_TRUE(set_key(openai, "k1\nk2"));
  EXPECT_EQ(*get_key(openai), "k1");
}

TEST_F(KeyPools, SetKeySplitsLinesAndCleansTheLegacyKey) {
  put(legacy_account(openai), "sk-old");
  // Line breaks alone separate keys: "sk-b, sk-c" stays one key with its comma, and "sk d" keeps
  // its space. Carriage returns go with the trimming, blank lines vanish, and the second "sk-a" is
  // dropped, leaving three keys.
  ASSERT_TRUE(set_key(openai, "  sk-a\r\n\n sk-b, sk-c \r\nsk-a\n   \nsk d\n"));
  EXPECT_EQ(stored(pool_account(openai)), R"({"keys":["sk-a","sk-b, sk-c","sk d"]})");
  EXPECT_EQ(stored(legacy_account(openai)), std::nullopt);
  EXPECT_EQ(*read_key_pool(openai), (Keys{"sk-a", "sk-b, sk-c", "sk d"}));

  // Replaced whole, never merged.
  ASSERT_TRUE(set_key(openai, "sk-z"));
  EXPECT_EQ(*read_key_pool(openai), Keys{"sk-z"});

  // A text without keys clears both accounts, like clear_key.
  put(legacy_account(openai), "sk-old");
  // Stores no empty list but removes the entry, so the read below gives nullopt where {"keys":[]}
  // would give an empty pool.
  ASSERT_TRUE(set_key(openai, " \r\n \n"));
  EXPECT_EQ(stored(pool_account(openai)), std::nullopt);
  EXPECT_EQ(stored(legacy_account(openai)), std::nullopt);
  EXPECT_EQ(*read_key_pool(openai), std::nullopt);
  EXPECT_TRUE(clear_key(openai));  // nothing stored: still a success
}

TEST_F(KeyPools, ClearingABindingResetsOnlyTheLmStudioMemo) {
  put(binding_account(openai), "https://a.example");
  // The counter belongs to the whole process and earlier tests may have raised it, so the checks
  // compare with this starting value and not with zero.
  const auto generation = lmstudio::guard_pass_generation();
  ASSERT_TRUE(clear_endpoint_binding(openai));
  EXPECT_EQ(stored(binding_account(openai)), std::nullopt);
  EXPECT_EQ(lmstudio::guard_pass_generation(), generation);

  put(binding_account(lm_studio), "http://127.0.0.1:1234");
  ASSERT_TRUE(clear_endpoint_binding(lm_studio));
  EXPECT_EQ(stored(binding_account(lm_studio)), std::nullopt);
  EXPECT_EQ(lmstudio::guard_pass_generation(), generation + 1);
}

// Comparing whole error texts proves that the key functions add no prefix of their own.
TEST(KeyPoolFaults, KeychainFailuresPassThroughUnchanged) {
  auto memory = std::make_shared<keyring_backend::MemoryBackend>();
  keychain_testing::Installed installed(memory);
  testing::ScopedKeyService scoped("svc.ai-key");
  const Provider lm_studio = Provider::of(Kind::LmStudio);
  memory->fail_with("Cannot autolaunch D-Bus");
  EXPECT_EQ(read_key_pool(lm_studio).error(), "Cannot autolaunch D-Bus");
  EXPECT_EQ(get_key(lm_studio).error(), "Cannot autolaunch D-Bus");
  EXPECT_EQ(set_key(lm_studio, "k").error(), "Cannot autolaunch D-Bus");
  EXPECT_EQ(clear_key(lm_studio).error(), "Cannot autolaunch D-Bus");
  const auto generation = lmstudio::guard_pass_generation();
  EXPECT_EQ(clear_endpoint_binding(lm_studio).error(), "Cannot autolaunch D-Bus");
  EXPECT_EQ(lmstudio::guard_pass_generation(), generation);  // a failed delete leaves the memo

  // The legacy account cannot be deleted after the pool was written: a
  // warning, the new pool in force, and no key in the log.
  class DeleteFails final : public keyring_backend::Backend {
   public:
    // Reads and writes reach the inner store, so set_key can save its pool and fails only at the
    // deletion that follows.
    Result<std::optional<std::string>> get_password(std::string_view s, std::string_view a) override {
      return inner.get_password(s, a);
    }
    Result<void> set_password(std::string_view s, std::string_view a, std::string_view v) override {
      return inner.set_password(s, a, v);
    }
    Result<void> delete_password(std::string_view, std::string_view) override { return fail("locked"); }
    keyring_backend::MemoryBackend inner;
  };
  auto deleting = std::make_shared<DeleteFails>();
  keychain_testing::Installed again(deleting);
  logging::sink::ScopedCapture capture;
  ASSERT_TRUE(set_key(lm_studio, "sk-secret"));
  EXPECT_EQ(*peek_key(lm_studio), "sk-secret");
  auto entries = capture.entries();
  // Guards entries[0] below. One entry with exactly that text also shows that "sk-secret" was not
  // logged.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg, "[ai::key] 清 legacy key account 失败（新 pool 已生效，不影响使用）：locked");
  // The failure that set_key merely logs must be returned here, or the caller would take a key
  // that is still stored for gone.
  EXPECT_EQ(clear_key(lm_studio).error(), "locked");
  EXPECT_EQ(*peek_key(lm_studio), "sk-secret");  // the pool stays when the first delete fails
}

}  // namespace
}  // namespace lorvix::ai::key
