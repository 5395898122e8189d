// Provider resolution on real temporary libraries and the real test keyring
// (the in-memory keychain only for a keychain that fails).
#include "app/ocr_pipeline/provider.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/testing/counting_keychain.hpp"
#include "app/ocr/custom_provider.hpp"
#include "app/ocr/key.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/secret_tool.hpp"

namespace lorvix::ocr::pipeline::provider {
namespace {

using custom_provider::OcrCustomProviderConfig;
using error::OcrError;
using providers::OcrAdapter;
using test_support::secret_tool_lookup;
using test_support::TempDir;
using test_support::write_bytes;
using ::testing::HasSubstr;
using types::OcrApiFormat;
using types::OcrExecution;
using types::OcrProvider;
using Kind = OcrProvider::Kind;

const OcrProvider kMineru{Kind::MineruSaas, {}};
const OcrProvider kMathpix{Kind::Mathpix, {}};
// Its identifier is "custom:mineru", not one formed from the Chinese name; the configurations
// below must carry that identifier to be found.
const OcrProvider kLocal = OcrProvider::custom("本地 MinerU");

// Walks one library through three states: no configurations, two valid ones, then a damaged file.
// The order matters, because the not-found error is checked before anything is written.
TEST(Adapters, TheBuiltInPresetsAndTheLibrarysOwnProviders) {
  TempDir lib;
  EXPECT_EQ(build_adapter(lib.path(), kMineru).value(),
            (OcrAdapter{"mineru_saas", std::nullopt, OcrApiFormat::MineruCompatible, OcrExecution::Cloud}));
  EXPECT_EQ(build_adapter(lib.path(), kMathpix).value(),
            (OcrAdapter{"mathpix", std::nullopt, OcrApiFormat::Mathpix, OcrExecution::Cloud}));
  // adapter_for knows only the presets, the reserved custom one included.
  EXPECT_EQ(providers::adapter_for(OcrProvider::custom("Custom")).value(),
            (OcrAdapter{"custom:custom", std::nullopt, OcrApiFormat::MineruCompatible, OcrExecution::Custom}));
  // The presets do not cover this provider, which is why build_adapter takes Custom ones from the
  // library instead.
  EXPECT_FALSE(providers::adapter_for(kLocal));

  auto missing = build_adapter(lib.path(), kLocal);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "E-CMD-OCR-PROVIDER: OCR provider 错误：自定义 OCR provider 未找到配置");

  // The two entries differ in address and format, so picking the wrong one would show in the
  // comparisons that follow.
  ASSERT_TRUE(custom_provider::write_all(
      lib.path(), {OcrCustomProviderConfig{"Lab", "custom:lab", "https://lab.test", OcrApiFormat::Mathpix},
                   OcrCustomProviderConfig{"本地 MinerU", "custom:mineru", "http://127.0.0.1:3000", OcrApiFormat::MineruCompatible}}));
  EXPECT_EQ(build_adapter(lib.path(), kLocal).value(),
            (OcrAdapter{"custom:mineru", "http://127.0.0.1:3000", OcrApiFormat::MineruCompatible, OcrExecution::Custom}));
  EXPECT_EQ(build_adapter(lib.path(), OcrProvider::custom("Lab")).value(),
            (OcrAdapter{"custom:lab", "https://lab.test", OcrApiFormat::Mathpix, OcrExecution::Custom}));

  // A lone brace is truncated JSON, so listing itself fails. The expected detail is the parser's
  // message passed through, which tells this case apart from a provider that is merely not
  // configured.
  write_bytes(lib / ".index" / "ocr-custom-providers.json", "{");
  auto unreadable = build_adapter(lib.path(), kLocal);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, OcrError::Kind::Provider);
  EXPECT_EQ(unreadable.error().detail, "解析 OCR custom provider 失败：EOF while parsing an object at line 1 column 1");
  // The built-in ones never read the file.
  EXPECT_TRUE(build_adapter(lib.path(), kMathpix));
}

// Runs a table over three libraries: one without configurations, one with the local provider and
// one whose configuration file is not valid JSON.
TEST(AutoPick, TheFirstProviderNotYetTried) {
  TempDir plain, with_local, unreadable;
  // The spaces around the name check that it is trimmed before comparison. The pick still equals
  // kLocal, because the candidate is built from the constant and not from the configured name.
  ASSERT_TRUE(custom_provider::write_all(
      with_local.path(), {OcrCustomProviderConfig{" 本地 MinerU ", "custom:mineru", "http://127.0.0.1:3000", OcrApiFormat::MineruCompatible}}));
  write_bytes(unreadable / ".index" / "ocr-custom-providers.json", "not json");
  const std::string all_tried = "E-CMD-OCR-PROVIDER: OCR provider 错误：已尝试所有可用 OCR provider，请直接编辑或改用重新拆分";
  // Holds a pointer to one of the directories above, which must outlive the table.
  struct Case {
    const TempDir* lib;
    std::vector<OcrProvider> tried;
    const char* fallback;
    std::optional<OcrProvider> picked;  // none: all tried
  };
  // With nothing tried, the fallback stands in: "mathpix" leaves MinerU as the first free
  // candidate, and "" rules out nothing. In the unreadable library the local provider is never
  // offered, so trying both built-in ones exhausts the list.
  const Case cases[] = {
      {&plain, {kMineru}, "", kMathpix},
      {&plain, {}, "mineru_saas", kMathpix},
      {&plain, {}, "", kMineru},
      {&plain, {}, "mathpix", kMineru},
      // The tried list wins over the fallback.
      {&plain, {kMathpix}, "mineru_saas", kMineru},
      {&plain, {kMineru, kMathpix}, "", std::nullopt},
      {&with_local, {kMineru, kMathpix}, "", kLocal},
      {&with_local, {kMathpix, kMineru, kLocal}, "", std::nullopt},
      // Tried by identifier: another name of the same identifier counts.
      {&with_local, {kMineru, kMathpix, OcrProvider::custom("  本地 MinerU")}, "", std::nullopt},
      {&unreadable, {kMineru, kMathpix}, "", std::nullopt},
      {&unreadable, {kMineru}, "", kMathpix},
  };
  for (const auto& c : cases) {
    auto r = auto_pick_ocr_provider(c.lib->path(), c.tried, c.fallback);
    // A failed ASSERT leaves the whole test, so the remaining rows would not run after it.
    if (c.picked) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.picked);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), all_tried);
    }
  }
}

// Runs against the real keychain, under a service name of its own so that entries stay apart from
// those of other services.
class KeysAndBindings : public keychain_testing::RealKeychainTest {
 protected:
  // Removes both the key and its address binding for the providers these tests write to, before
  // the base class tears down. A test that stores something for another provider must add it to
  // this list, or the entry stays in the keychain.
  void TearDown() override {
    if (ready())
      for (const auto& p : {kMathpix, kLocal}) {
        (void)keyring_backend::delete_password(service, p.ident());
        (void)keyring_backend::delete_password(service, key::binding_account(p));
      }
    RealKeychainTest::TearDown();
  }
  // The process id keeps test processes running at the same time from sharing entries. It is
  // declared before the scoped override, which is constructed from it.
  const std::string service = "app.lorvix.test.ocrprov." + std::to_string(::getpid()) + ".ocr-key";
  testing::ScopedKeyService scoped{service};
};

TEST_F(KeysAndBindings, AnExplicitKeyIsUsedUnchangedElseTheStoredOne) {
  EXPECT_EQ(resolve_ocr_key(kMathpix, std::nullopt), std::nullopt);
  ASSERT_TRUE(keyring_backend::set_password(service, "mathpix", "app:secret"));
  EXPECT_EQ(resolve_ocr_key(kMathpix, std::nullopt), "app:secret");
  // An engaged but empty optional counts as an explicit key, so the stored "app:secret" is not
  // used.
  EXPECT_EQ(resolve_ocr_key(kMathpix, std::string()), "");
  EXPECT_EQ(resolve_ocr_key(kMathpix, std::string(" typed ")), " typed ");
  // Entries are separate for each identifier, so the Mathpix key is not offered to MinerU.
  EXPECT_EQ(resolve_ocr_key(kMineru, std::nullopt), std::nullopt);
}

// Follows one key through first use, reuse and a changed address; each step relies on the binding
// left by the one before.
TEST_F(KeysAndBindings, AKeyBindsToItsFirstAddressAndIsRefusedElsewhere) {
  TempDir lib;
  const OcrAdapter first{"custom:mineru", "http://127.0.0.1:3000/", OcrApiFormat::MineruCompatible, OcrExecution::Custom};
  // No key (or a blank one): nothing to protect, nothing bound.
  EXPECT_TRUE(guard_custom_endpoint(kLocal, first, std::nullopt));
  EXPECT_TRUE(guard_custom_endpoint(kLocal, first, " "));
  // Looks the entry up directly, since a successful guard alone would not show whether a binding
  // had been written.
  EXPECT_EQ(secret_tool_lookup(service, "custom:mineru.endpoint"), std::nullopt);

  ASSERT_TRUE(guard_custom_endpoint(kLocal, first, "k1"));
  // The binding is stored without the trailing slash of the configured address, and the repeated
  // call with the slash still matches it.
  EXPECT_EQ(secret_tool_lookup(service, "custom:mineru.endpoint"), "http://127.0.0.1:3000");
  EXPECT_TRUE(guard_custom_endpoint(kLocal, first, "k1"));

  // Keeps the identifier and the key, so the address is the only thing that can cause the refusal.
  OcrAdapter moved = first;
  moved.base_url = "http://10.0.0.9:3000";
  auto refused = guard_custom_endpoint(kLocal, moved, "k1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "该 provider 的服务地址已变更，为避免 API key 被发往非预期的服务器，本次调用已中止。配置 key 时绑定的地址："
            "http://127.0.0.1:3000；当前配置的地址：http://10.0.0.9:3000。如果这是你自己改的，请到设置里重新保存一次该 "
            "provider 的 API key 以确认新地址。");

  // Built-in providers and adapters without an address are not guarded.
  const OcrAdapter cloud{"mathpix", std::nullopt, OcrApiFormat::Mathpix, OcrExecution::Cloud};
  // The provider's kind decides, not the adapter: a built-in provider passes even when its adapter
  // carries an address.
  EXPECT_TRUE(guard_custom_endpoint(kMathpix, OcrAdapter{"mathpix", "http://elsewhere", OcrApiFormat::Mathpix, OcrExecution::Cloud}, "k"));
  EXPECT_TRUE(guard_custom_endpoint(kLocal, OcrAdapter{"custom:mineru", std::nullopt, OcrApiFormat::MineruCompatible, OcrExecution::Custom}, "k"));
  EXPECT_TRUE(guard_custom_endpoint(kMathpix, cloud, "k"));
  EXPECT_EQ(secret_tool_lookup(service, "mathpix.endpoint"), std::nullopt);
}

// The same keychain failure has two results: key lookup treats it as no key, while the guard
// refuses because it cannot tell which address the key belongs to.
TEST(KeychainFaults, AnUnreadableKeychainGivesNoKeyAndRefusesTheGuard) {
  auto memory = std::make_shared<keyring_backend::MemoryBackend>();
  keychain_testing::Installed installed(memory);
  testing::ScopedKeyService scoped("svc.ocr-key");
  // Stored before the failure is switched on, so the missing key below comes from the failure and
  // not from an absent entry.
  ASSERT_TRUE(keyring_backend::set_password("svc.ocr-key", "mathpix", "stored"));
  memory->fail_with("Cannot autolaunch D-Bus");
  EXPECT_EQ(resolve_ocr_key(kMathpix, std::nullopt), std::nullopt);
  // A typed key is returned before the keyring is read, so the failure does not touch it.
  EXPECT_EQ(resolve_ocr_key(kMathpix, std::string("typed")), "typed");
  const OcrAdapter local{"custom:mineru", "http://127.0.0.1:3000", OcrApiFormat::MineruCompatible, OcrExecution::Custom};
  auto refused = guard_custom_endpoint(kLocal, local, "k");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, HasSubstr("读 keychain 失败：Cannot autolaunch D-Bus"));
  EXPECT_EQ(refused.error().kind, endpoint_binding::Refusal::Kind::BindingUnreadable);
}

}  // namespace
}  // namespace lorvix::ocr::pipeline::provider
