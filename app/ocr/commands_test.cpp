// The nine OCR settings commands through the command table with JSON
// arguments, on real temporary libraries and the real test keyring (read
// back with secret-tool; the in-memory keychain only for failures).
#include "app/ocr/commands.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/testing/command_table.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/logging/sink.hpp"
#include "app/ocr/key.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/secret_tool.hpp"

namespace lorvix::ocr::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_bytes;
using test_support::secret_tool_lookup;
using test_support::TempDir;
using test_support::write_bytes;
using ::testing::HasSubstr;

const json kMathpix = {{"kind", "mathpix"}};
const json kMineru = {{"kind", "mineru_saas"}};

// The ident sent is the same for each config and belongs to none of the names, so a derived ident
// in a reply cannot have come from the request.
json config(std::string name, std::string base_url, std::string format = "mineru_compatible") {
  return json{{"name", std::move(name)}, {"ident", "custom:whatever"}, {"base_url", std::move(base_url)}, {"api_format", format}};
}

// Base of the tests that need no keychain: presets, settings and custom providers touch only files
// or constants here. Each test gets a fresh library and a table filled by the production
// registration function.
struct OcrCommands : ::testing::Test {
  TempDir lib;
  ai_testing::CommandTable table{lorvix::commands::register_ocr_settings_commands};
  std::string lib_path() const { return lib.path().string(); }
  fs::path settings_file() const { return lib / ".index" / "ocr-settings.json"; }
  fs::path custom_file() const { return lib / ".index" / "ocr-custom-providers.json"; }
  // For calls that must succeed. A refusal is recorded with its payload and answered with a null
  // value, so the test goes on instead of dereferencing a failed result. Dumping and parsing again
  // turns the reply into plain `json`, which compares objects without regard to key order.
  json invoke(std::string_view name, json args) {
    auto r = table.invoke(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().payload().dump());
    return r ? json::parse(r->dump()) : json();
  }
};

TEST_F(OcrCommands, PresetsAreTheThreeInOrder) {
  const json presets = invoke("ocr_list_presets", json::object());
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0]["ident"], "mineru_saas");
  EXPECT_EQ(presets[1]["ident"], "mathpix");
  EXPECT_EQ(presets[2]["ident"], "custom:custom");
  // Asks the table directly, because the parse in `invoke` would lose the key order. The raw text
  // shows that `provider` comes before `ident`.
  EXPECT_EQ(table.invoke("ocr_list_presets", json::object()).value().dump().substr(0, 40),
            R"([{"provider":{"kind":"mineru_saas"},"ide)");
}

TEST_F(OcrCommands, ActivationWritesTheFileAndReportsADroppedKind) {
  EXPECT_EQ(invoke("ocr_settings_get", {{"libPath", lib_path()}}), json({{"active_provider", nullptr}}));
  // Reading the defaults must leave no trace, not even the index folder.
  EXPECT_FALSE(fs::exists(lib / ".index"));

  EXPECT_EQ(invoke("ocr_settings_set_active_provider", {{"libPath", lib_path()}, {"provider", kMathpix}}),
            json({{"active_provider", kMathpix}}));
  EXPECT_EQ(read_bytes(settings_file()), "{\n  \"active_provider\": {\n    \"kind\": \"mathpix\"\n  }\n}");
  EXPECT_EQ(invoke("ocr_settings_get", {{"libPath", lib_path()}}), json({{"active_provider", kMathpix}}));

  // A kind that settings::load drops. The setter's reply names it in `removed_provider_notice`,
  // but the file written afterwards holds only the new provider, so the notice is given once.
  write_bytes(settings_file(), R"({"active_provider": {"kind": "apple_vision"}})");
  const json custom = {{"kind", "custom"}, {"name", "本地 MinerU"}};
  EXPECT_EQ(invoke("ocr_settings_set_active_provider", {{"libPath", lib_path()}, {"provider", custom}}),
            json({{"active_provider", custom}, {"removed_provider_notice", "apple_vision"}}));
  EXPECT_EQ(json::parse(read_bytes(settings_file())), json({{"active_provider", custom}}));

  // A file that does not read: the setter refuses and writes nothing, the getter degrades with a warning.
  write_bytes(settings_file(), "{not json");
  EXPECT_THAT(table.refusal("ocr_settings_set_active_provider", {{"libPath", lib_path()}, {"provider", kMineru}}),
              HasSubstr("解析 ocr-settings.json 失败："));
  EXPECT_EQ(read_bytes(settings_file()), "{not json");
  // Opened after the refused setter, so the single entry counted below belongs to the getter.
  logging::sink::ScopedCapture capture;
  EXPECT_EQ(invoke("ocr_settings_get", {{"libPath", lib_path()}}), json({{"active_provider", nullptr}}));
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_THAT(capture.entries()[0].msg, ::testing::StartsWith("[ocr::settings] 读设置失败，UI 层用默认渲染：解析 ocr-settings.json 失败："));
  EXPECT_EQ(read_bytes(settings_file()), "{not json");
}

TEST_F(OcrCommands, UpsertTrimsNormalisesAndReplacesInPlace) {
  EXPECT_EQ(invoke("ocr_custom_list", {{"libPath", lib_path()}}), json::array());
  // Covers both cleanings at once: the name loses its outer blanks and the tab but keeps the inner
  // space, and the URL loses its blanks and both trailing slashes.
  const json stored = invoke("ocr_custom_upsert", {{"libPath", lib_path()}, {"config", config("  Lab Box \t", " https://ocr.lab.test// ")}});
  EXPECT_EQ(stored, json({{"name", "Lab Box"}, {"ident", "custom:lab-box"}, {"base_url", "https://ocr.lab.test"},
                          {"api_format", "mineru_compatible"}}));
  invoke("ocr_custom_upsert", {{"libPath", lib_path()}, {"config", config("本地 MinerU", "http://127.0.0.1:3000")}});
  // Same name as the first entry, with another URL and format: the list must stay at two entries,
  // with this one still in front of the one added in between.
  invoke("ocr_custom_upsert", {{"libPath", lib_path()}, {"config", config("Lab Box", "http://10.0.0.2:8000", "mathpix")}});
  const json all = invoke("ocr_custom_list", {{"libPath", lib_path()}});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], json({{"name", "Lab Box"}, {"ident", "custom:lab-box"}, {"base_url", "http://10.0.0.2:8000"},
                          {"api_format", "mathpix"}}));
  EXPECT_EQ(all[1]["ident"], "custom:mineru");
  // The file holds the same array that the list command returns, with no wrapper around it.
  EXPECT_EQ(json::parse(read_bytes(custom_file())), all);

  // A name with non-ASCII letters gets the hashed identifier.
  EXPECT_EQ(invoke("ocr_custom_upsert", {{"libPath", lib_path()}, {"config", config("物理 OCR", "http://127.0.0.1:9000")}})["ident"],
            "custom:ocr-8e14c517");
}

TEST_F(OcrCommands, UpsertRefusalsInTheirOrderWriteNothing) {
  invoke("ocr_custom_upsert", {{"libPath", lib_path()}, {"config", config("Lab Box", "https://ocr.lab.test")}});
  // The bytes to compare with after each refusal; a rewrite with other content or layout would
  // show.
  const std::string before = read_bytes(custom_file());
  struct Case {
    json config;
    std::string refusal;
  };
  // Several cases break two rules at once, and the text they expect fixes which check comes first.
  // A blank name with an empty URL is refused for the name, and "custom" with an ftp URL for the
  // scheme, before the reserved name is looked at. The last case passes the config's own checks
  // and is stopped by the stored "Lab Box", which has the same ident in other letter case.
  const Case cases[] = {
      {config("  ", ""), "OCR custom provider name 不能为空"},
      {config("x", " /// "), "OCR custom provider baseURL 不能为空"},
      {config("x", "HTTPS://ocr.test"), "OCR custom provider baseURL 必须以 http:// 或 https:// 开头"},
      {config("x", "ftp://ocr.test"), "OCR custom provider baseURL 必须以 http:// 或 https:// 开头"},
      {config("custom", "ftp://ocr.test"), "OCR custom provider baseURL 必须以 http:// 或 https:// 开头"},
      {config("custom", "http://ocr.test"), "OCR custom provider name `Custom` 是保留名称"},
      {config(" CUSTOM ", "http://ocr.test"), "OCR custom provider name `Custom` 是保留名称"},
      {config("lab box", "http://ocr.test"), "OCR custom provider ident=custom:lab-box 已被 `Lab Box` 使用"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.refusal("ocr_custom_upsert", {{"libPath", lib_path()}, {"config", c.config}}), c.refusal) << c.config.dump();
    EXPECT_EQ(read_bytes(custom_file()), before);
  }
  // The dispatcher refuses a config without all four keys before the body runs.
  json partial = config("y", "http://y");
  // The ident must be sent although its value is ignored, since the config is parsed with all its
  // fields required.
  partial.erase("ident");
  EXPECT_THAT(table.refusal("ocr_custom_upsert", {{"libPath", lib_path()}, {"config", partial}}),
              HasSubstr("missing field `ident`"));
  EXPECT_EQ(read_bytes(custom_file()), before);

  // A file that does not read is not overwritten.
  write_bytes(custom_file(), "[{");
  // The config is valid, so the refusal can only come from reading the stored list.
  EXPECT_THAT(table.refusal("ocr_custom_upsert", {{"libPath", lib_path()}, {"config", config("z", "http://z")}}),
              HasSubstr("解析 OCR custom provider 失败："));
  EXPECT_THAT(table.refusal("ocr_custom_list", {{"libPath", lib_path()}}), HasSubstr("解析 OCR custom provider 失败："));
  EXPECT_EQ(read_bytes(custom_file()), "[{");
}

// Base of the tests on the real keychain. The commands take their service name from
// key::key_service(), which the scoped override points at a name of this process, so that runs
// side by side do not see each other's entries.
class OcrKeyCommands : public keychain_testing::RealKeychainTest {
 protected:
  // Keychain entries outlive the process, so they are deleted by name, before the base class takes
  // its own state down. A test that stores under a further account has to add it to this list. The
  // results are ignored because an account may already be empty.
  void TearDown() override {
    if (ready())
      for (const char* account : {"mathpix", "mathpix.endpoint", "custom:lab-box", "custom:lab-box.endpoint"})
        (void)keyring_backend::delete_password(service, account);
    RealKeychainTest::TearDown();
  }
  // Reads through the external tool and not through keyring_backend, so a mistake shared by its
  // writing and reading code would still show.
  std::optional<std::string> lookup(const std::string& account) { return secret_tool_lookup(service, account); }

  TempDir lib;
  // Has to be declared before `scoped`, which is built from it; members are initialised in the
  // order of their declaration.
  const std::string service = "app.lorvix.test.ocrcmd." + std::to_string(::getpid()) + ".ocr-key";
  testing::ScopedKeyService scoped{service};
  ai_testing::CommandTable table{lorvix::commands::register_ocr_settings_commands};
};

TEST_F(OcrKeyCommands, SetClearAndMaskedReadNeverShowTheKey) {
  auto masked = [&] { return table.invoke("ocr_key_get_masked", {{"provider", kMathpix}}).value(); };
  EXPECT_EQ(masked(), false);
  // Planted by hand, because no command here writes a binding; that it is gone afterwards shows
  // that ocr_key_set cleared it.
  ASSERT_TRUE(keyring_backend::set_password(service, "mathpix.endpoint", "https://old"));
  // A command without a result replies with JSON null. Only the outer whitespace of the key goes;
  // the colon inside stays.
  EXPECT_EQ(table.invoke("ocr_key_set", {{"provider", kMathpix}, {"key", "  app:key \n"}}).value(), nullptr);
  EXPECT_EQ(lookup("mathpix"), "app:key");
  EXPECT_EQ(lookup("mathpix.endpoint"), std::nullopt);
  EXPECT_EQ(masked(), true);

  // A key of spaces deletes it, and clears the binding too.
  ASSERT_TRUE(keyring_backend::set_password(service, "mathpix.endpoint", "https://old"));
  EXPECT_TRUE(table.invoke("ocr_key_set", {{"provider", kMathpix}, {"key", "   "}}));
  EXPECT_EQ(lookup("mathpix"), std::nullopt);
  EXPECT_EQ(lookup("mathpix.endpoint"), std::nullopt);
  EXPECT_EQ(masked(), false);

  // The blank key above emptied both accounts, so key and binding are set up again before
  // ocr_key_clear is tried.
  ASSERT_TRUE(table.invoke("ocr_key_set", {{"provider", kMathpix}, {"key", "k2"}}));
  ASSERT_TRUE(keyring_backend::set_password(service, "mathpix.endpoint", "https://old"));
  EXPECT_EQ(table.invoke("ocr_key_clear", {{"provider", kMathpix}}).value(), nullptr);
  EXPECT_EQ(lookup("mathpix"), std::nullopt);
  EXPECT_EQ(lookup("mathpix.endpoint"), std::nullopt);
  // Clearing what was never there succeeds.
  EXPECT_EQ(table.invoke("ocr_key_clear", {{"provider", kMineru}}).value(), nullptr);
}

TEST_F(OcrKeyCommands, DeleteRemovesTheEntryItsKeyAndItsBinding) {
  const json lab = {{"kind", "custom"}, {"name", "Lab Box"}};
  ASSERT_TRUE(table.invoke("ocr_custom_upsert", {{"libPath", lib.path().string()}, {"config", config("Lab Box", "https://ocr.lab.test")}}));
  // A second provider that must survive the delete below, to show that only the named ident is
  // removed.
  ASSERT_TRUE(table.invoke("ocr_custom_upsert", {{"libPath", lib.path().string()}, {"config", config("本地 MinerU", "http://127.0.0.1:3000")}}));
  ASSERT_TRUE(table.invoke("ocr_key_set", {{"provider", lab}, {"key", "lab-key"}}));
  // Planted after the key, since ocr_key_set would have cleared it.
  ASSERT_TRUE(keyring_backend::set_password(service, "custom:lab-box.endpoint", "https://ocr.lab.test"));
  ASSERT_EQ(lookup("custom:lab-box"), "lab-key");

  // Exactly the stored identifier: padding is not trimmed.
  EXPECT_EQ(table.refusal("ocr_custom_delete", {{"libPath", lib.path().string()}, {"ident", " custom:lab-box "}}),
            "未找到 ident= custom:lab-box  的 OCR custom provider");
  // An unknown ident returns before the keychain is touched.
  EXPECT_EQ(lookup("custom:lab-box"), "lab-key");

  EXPECT_EQ(table.invoke("ocr_custom_delete", {{"libPath", lib.path().string()}, {"ident", "custom:lab-box"}}).value(), nullptr);
  const json left = json::parse(read_bytes(lib / ".index" / "ocr-custom-providers.json"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["ident"], "custom:mineru");
  EXPECT_EQ(lookup("custom:lab-box"), std::nullopt);
  EXPECT_EQ(lookup("custom:lab-box.endpoint"), std::nullopt);
}

// A keychain whose deletes fail: the refusal of a key change, and the
// warnings of a delete that still succeeds.
TEST(OcrKeyCommandFaults, KeychainFailuresAreErrorsOrOnlyWarnings) {
  // Reads and writes go to the memory backend and only deletes fail. The error names the account,
  // so the texts below tell a key ("mathpix") from its binding ("mathpix.endpoint").
  class DeletesFail final : public keyring_backend::Backend {
   public:
    Result<std::optional<std::string>> get_password(std::string_view s, std::string_view a) override {
      return inner.get_password(s, a);
    }
    Result<void> set_password(std::string_view s, std::string_view a, std::string_view v) override {
      return inner.set_password(s, a, v);
    }
    Result<void> delete_password(std::string_view, std::string_view a) override {
      return fail(std::string("locked: ") + std::string(a));
    }
    keyring_backend::MemoryBackend inner;
  };
  // Held here as well as by the installation, so that the test can still look into `inner`.
  auto backend = std::make_shared<DeletesFail>();
  keychain_testing::Installed installed(backend);
  testing::ScopedKeyService scoped("svc.ocr-key");
  TempDir lib;
  ai_testing::CommandTable table{lorvix::commands::register_ocr_settings_commands};

  // Opened before the first command: the warnings of the whole test are gathered and compared in
  // order at the end.
  logging::sink::ScopedCapture capture;
  // The key is stored; the binding that cannot be cleared is only warned about.
  ASSERT_TRUE(table.invoke("ocr_key_set", {{"provider", kMathpix}, {"key", "k"}}));
  // The first dereference opens the result, the second the optional; the key got through although
  // the binding did not clear.
  EXPECT_EQ(**backend->inner.get_password("svc.ocr-key", "mathpix"), "k");
  // Deleting the key itself fails the command.
  EXPECT_EQ(table.refusal("ocr_key_clear", {{"provider", kMathpix}}), "locked: mathpix");
  // A blank key takes the delete branch and so fails like ocr_key_clear. Both return before the
  // binding is tried, so neither adds a warning.
  EXPECT_EQ(table.refusal("ocr_key_set", {{"provider", kMathpix}, {"key", " "}}), "locked: mathpix");

  ASSERT_TRUE(table.invoke("ocr_custom_upsert", {{"libPath", lib.path().string()}, {"config", config("Lab Box", "https://ocr.lab.test")}}));
  // Succeeds although both deletes fail, because the list has already been written without the
  // entry.
  EXPECT_TRUE(table.invoke("ocr_custom_delete", {{"libPath", lib.path().string()}, {"ident", "custom:lab-box"}}));
  EXPECT_EQ(read_bytes(lib / ".index" / "ocr-custom-providers.json"), "[]");
  std::vector<std::string> warnings;
  for (const auto& e : capture.entries()) warnings.push_back(e.msg);
  // The first warning comes from ocr_key_set, the other two from ocr_custom_delete. That there are
  // two shows that a key which cannot be deleted does not stop the attempt on the binding.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[ocr::commands] 清 endpoint 绑定失败，下次调用可能被旧绑定拦下：locked: mathpix.endpoint",
                          "[ocr::custom_provider] 清 API key 失败：locked: custom:lab-box",
                          "[ocr::custom_provider] 清 endpoint 绑定 失败：locked: custom:lab-box.endpoint",
                      }));

  // From here on reads fail too. The masked query must pass the error on, because false would
  // claim that no key is stored.
  backend->inner.fail_with("Cannot autolaunch D-Bus");
  EXPECT_EQ(table.refusal("ocr_key_get_masked", {{"provider", kMathpix}}), "Cannot autolaunch D-Bus");
}

}  // namespace
}  // namespace lorvix::ocr::commands
