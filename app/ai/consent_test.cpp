// The AI settings commands through the command table on real files: exact
// bytes, the consent time, the fallback migration, refusals that write
// nothing, an unset consent directory.
#include "app/ai/consent.hpp"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/testing/command_table.hpp"
#include "app/logging/sink.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ai::consent {
namespace {

using nlohmann::json;
using test_support::read_bytes;
using test_support::write_bytes;
using ::testing::HasSubstr;

// Drives the four commands through a command table against temporary library and config folders,
// then compares replies, messages and file bytes. The fixture points the consent directory at a
// subfolder that does not exist yet, so a successful save there also shows that the folder gets
// created. invoke returns a reply or an error, while refusal returns the message of a command
// expected to fail. Member order matters: scoped is built from config and is destroyed before it,
// so the override ends while its folder still exists. The last test stands outside the fixture
// because it needs the directory unset.
class AiSettingsCommands : public ::testing::Test {
 protected:
  auto invoke(std::string_view name, json args) { return table.invoke(name, std::move(args)); }
  std::string refusal(std::string_view name, json args) { return table.refusal(name, std::move(args)); }
  fs::path settings_file() const { return lib / ".index" / "ai-settings.json"; }
  std::string lib_path() const { return lib.path().string(); }

  test_support::TempDir lib;
  test_support::TempDir config;
  testing::ScopedDir scoped{config.path() / "nested"};
  ai_testing::CommandTable table{lorvix::commands::register_consent_commands};
};

TEST_F(AiSettingsCommands, FreshLibraryWritesTheSettingsFileExactly) {
  // The milm endpoint and the model are sent with padding to show them cleaned, and the ollama
  // endpoint to show it stored untouched.
  auto r = invoke("ai_update_settings", {{"libPath", lib_path()},
                                         {"defaultProvider", {{"kind", "custom"}, {"name", "My GPT"}}},
                                         {"ollamaEndpoint", " http://o:11434/ "},
                                         {"milmEndpoint", "  https://mimo.example/v1//  "},
                                         {"selectedModel", "  gpt-x "}});
  ASSERT_TRUE(r) << r.error().payload().dump();
  // Compares whole bytes, which pins key order, two-space indent, null for the unset embedding
  // model and the missing final line break.
  EXPECT_EQ(read_bytes(settings_file()),
            "{\n"
            "  \"default_provider\": {\n"
            "    \"kind\": \"custom\",\n"
            "    \"name\": \"My GPT\"\n"
            "  },\n"
            "  \"ollama_endpoint\": \" http://o:11434/ \",\n"
            "  \"lmstudio_endpoint\": \"\",\n"
            "  \"milm_endpoint\": \"https://mimo.example/v1\",\n"
            "  \"selected_model\": \"gpt-x\",\n"
            "  \"embedding_model\": null\n"
            "}");
  // The reply is the merged record, so it also holds consent and fallback_models, which the
  // library file lacks.
  EXPECT_EQ(r->dump(),
            R"({"consented":false,"default_provider":{"kind":"custom","name":"My GPT"},)"
            R"("ollama_endpoint":" http://o:11434/ ","lmstudio_endpoint":"","milm_endpoint":"https://mimo.example/v1",)"
            R"("consented_at":null,"selected_model":"gpt-x","embedding_model":null,"fallback_models":[]})");

  // Absent arguments keep their fields; the embedding model survives a save.
  write_bytes(settings_file(), R"({"default_provider":{"kind":"qwen"},"ollama_endpoint":"","embedding_model":"e1",)"
                               R"("selected_model":"m","future":1})");
  // Sends a single field. The others must come from the file just written, and the unknown key
  // "future" must be accepted on reading but gone after the save.
  auto kept = invoke("ai_update_settings", {{"libPath", lib_path()}, {"lmstudioEndpoint", "x"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["default_provider"]["kind"], "qwen");
  EXPECT_EQ((*kept)["selected_model"], "m");
  EXPECT_EQ((*kept)["embedding_model"], "e1");
  EXPECT_THAT(read_bytes(settings_file()), Not(HasSubstr("future")));
}

TEST_F(AiSettingsCommands, MimoEndpointAndSelectedModelRules) {
  write_bytes(settings_file(), R"({"default_provider":{"kind":"open_ai"},"ollama_endpoint":"",)"
                               R"("milm_endpoint":"https://old","selected_model":"old"})");
  // For a refused case the selected value is not looked at; the loop checks the message and the
  // unchanged file instead.
  struct Case {
    json args;
    std::optional<std::string> milm;  // none: refused
    json selected;
  };
  const std::string bad = "小米 MiMo endpoint 必须以 http:// 或 https:// 开头";
  for (const Case& c : std::initializer_list<Case>{
           {{{"milmEndpoint", "   "}}, "", "old"},
           {{{"milmEndpoint", " http://h:8/v1/// "}}, "http://h:8/v1", "old"},
           {{{"milmEndpoint", "http://"}}, std::nullopt, nullptr},
           {{{"milmEndpoint", "HTTPS://h"}}, std::nullopt, nullptr},
           {{{"milmEndpoint", "ftp://h"}}, std::nullopt, nullptr},
           {{{"selectedModel", " \t"}}, "https://old", nullptr},
           {{{"selectedModel", " m2 "}}, "https://old", "m2"},
           {json::object(), "https://old", "old"},
       }) {
    // Taken for every case: a refusal must leave exactly these bytes, and an accepted case puts
    // them back at the end, so no case depends on the one before.
    const std::string before = read_bytes(settings_file());
    json args = c.args;
    args["libPath"] = lib_path();
    if (!c.milm) {
      EXPECT_EQ(refusal("ai_update_settings", args), bad) << args.dump();
      EXPECT_EQ(read_bytes(settings_file()), before);
      continue;
    }
    auto r = invoke("ai_update_settings", args);
    ASSERT_TRUE(r) << args.dump();
    EXPECT_EQ((*r)["milm_endpoint"], *c.milm) << args.dump();
    EXPECT_EQ((*r)["selected_model"], c.selected) << args.dump();
    write_bytes(settings_file(), before);
  }
}

TEST_F(AiSettingsCommands, SettingsFileReading) {
  auto defaults = load(lib.path());
  ASSERT_TRUE(defaults);
  // Converting to plain json sorts the keys by name, which is why the order differs from the reply
  // in the first test.
  EXPECT_EQ(json(lorvix::commands::Reply(*defaults)).dump(),
            R"({"consented":false,"consented_at":null,"default_provider":{"kind":"open_ai"},"embedding_model":null,)"
            R"("fallback_models":[],"lmstudio_endpoint":"","milm_endpoint":"","ollama_endpoint":"","selected_model":null})");
  // Reading defaults must not create the library's folder.
  EXPECT_FALSE(fs::exists(lib / ".index"));

  // Holds just the two required keys; the rest must fall back to their defaults.
  write_bytes(settings_file(), R"({"default_provider":{"kind":"ollama"},"ollama_endpoint":"http://o"})");
  auto sparse = read_library(lib.path());
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->lmstudio_endpoint, "");
  EXPECT_EQ(sparse->selected_model, std::nullopt);

  // In order: a missing required key, an unknown provider kind, text after the end of the
  // document, and an array where an object is needed.
  for (const char* text : {R"({"default_provider":{"kind":"ollama"}})", R"({"default_provider":{"kind":"x"},"ollama_endpoint":""})",
                           R"({"default_provider":{"kind":"qwen"},"ollama_endpoint":""} x)", "[]"}) {
    write_bytes(settings_file(), text);
    auto r = read_library(lib.path());
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("解析 ai-settings.json 失败：")) << text;
  }
  // The byte 0xff never occurs in UTF-8, so the failure comes from reading the text, not parsing
  // it, and the message prefix differs from the loop above.
  write_bytes(settings_file(), "\xff");
  EXPECT_THAT(read_library(lib.path()).error().text(), ::testing::StartsWith("读取 ai-settings.json 失败："));

  // The settings view's reader falls back to the defaults with a warning.
  logging::sink::ScopedCapture capture;
  // The file still holds the bad byte, so the load fails and the default provider appears, with
  // exactly one warning logged.
  EXPECT_EQ(load_or_default(lib.path()).default_provider.kind, types::Provider::Kind::OpenAi);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_THAT(capture.entries()[0].msg, ::testing::StartsWith("[ai::consent] 读设置失败，UI 层用默认渲染：读取 ai-settings.json 失败："));
}

TEST_F(AiSettingsCommands, ConsentTimeIsSetOnceAndKeptAcrossWithdrawal) {
  const fs::path consent_file = config.path() / "nested" / "ai-consent.json";
  // Refusing before ever consenting writes the file but leaves the time null.
  auto off = invoke("ai_set_consent", {{"libPath", lib_path()}, {"consented", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ(read_bytes(consent_file), "{\n  \"consented\": false,\n  \"consented_at\": null\n}");

  auto on = invoke("ai_set_consent", {{"libPath", lib_path()}, {"consented", true}});
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["consented"], true);
  const std::string at = (*on)["consented_at"];
  // The time comes from the running clock, so its form is checked and then the same text is
  // expected in the file.
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << at;
  EXPECT_EQ(read_bytes(consent_file), "{\n  \"consented\": true,\n  \"consented_at\": \"" + at + "\"\n}");

  // Plants a known old time. A command that stamped afresh would show the current time instead, so
  // both replies below would reveal it.
  write_bytes(consent_file, R"({"consented":true,"consented_at":"2025-03-07T09:05:01Z"})");
  auto withdrawn = invoke("ai_set_consent", {{"libPath", lib_path()}, {"consented", false}});
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ((*withdrawn)["consented_at"], "2025-03-07T09:05:01Z");
  auto again = invoke("ai_set_consent", {{"libPath", lib_path()}, {"consented", true}});
  EXPECT_EQ((*again)["consented_at"], "2025-03-07T09:05:01Z");

  // A malformed library settings file: refused, consent file untouched.
  const std::string before = read_bytes(consent_file);
  // set_consent reads the library file before writing, so this broken one must stop the
  // withdrawal.
  write_bytes(settings_file(), "{");
  EXPECT_THAT(refusal("ai_set_consent", {{"libPath", lib_path()}, {"consented", false}}),
              ::testing::StartsWith("解析 ai-settings.json 失败："));
  EXPECT_EQ(read_bytes(consent_file), before);
  write_bytes(consent_file, "{\"consented\":1}");
  // The broken library file has to go first, since its error would otherwise be reported ahead of
  // the consent file's.
  fs::remove(settings_file());
  EXPECT_THAT(refusal("ai_set_consent", {{"libPath", lib_path()}, {"consented", true}}),
              ::testing::StartsWith("解析 ai-consent.json 失败："));
}

TEST_F(AiSettingsCommands, FallbackModelsAreSavedInOrderOrRefusedWhole) {
  const fs::path file = config.path() / "nested" / "ai-fallback-models.json";
  auto empty = invoke("ai_set_fallback_models", {{"models", json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_bytes(file), "[]");

  // The first two entries become identical once " qwen2 " is trimmed, and both must stay, in
  // order. The custom name " Mine " keeps its spaces.
  json models = json::array({{{"provider", {{"kind", "ollama"}}}, {"model", " qwen2 "}},
                             {{"provider", {{"kind", "ollama"}}}, {"model", "qwen2"}},
                             {{"provider", {{"kind", "custom"}, {"name", " Mine "}}}, {"model", "m"}}});
  auto saved = invoke("ai_set_fallback_models", {{"models", models}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->dump(),
            R"([{"provider":{"kind":"ollama"},"model":"qwen2"},{"provider":{"kind":"ollama"},"model":"qwen2"},)"
            R"({"provider":{"kind":"custom","name":" Mine "},"model":"m"}])");
  EXPECT_EQ(read_bytes(file),
            "[\n  {\n    \"provider\": {\n      \"kind\": \"ollama\"\n    },\n    \"model\": \"qwen2\"\n  },\n"
            "  {\n    \"provider\": {\n      \"kind\": \"ollama\"\n    },\n    \"model\": \"qwen2\"\n  },\n"
            "  {\n    \"provider\": {\n      \"kind\": \"custom\",\n      \"name\": \" Mine \"\n    },\n"
            "    \"model\": \"m\"\n  }\n]");

  const std::string before = read_bytes(file);
  json blank = models;
  // Index 2 is reported as entry 3. The two entries before it are valid, yet the file must not
  // change.
  blank[2]["model"] = "  ";
  EXPECT_EQ(refusal("ai_set_fallback_models", {{"models", blank}}), "第 3 条：备用模型的模型名不能为空");
  json nameless = models;
  // A blank name is an error for the custom kind, so the kind is switched along with it.
  nameless[0]["provider"]["name"] = " ";
  nameless[0]["provider"]["kind"] = "custom";
  EXPECT_EQ(refusal("ai_set_fallback_models", {{"models", nameless}}), "第 1 条：备用模型的自定义服务商名称不能为空");
  EXPECT_EQ(read_bytes(file), before);
  // An unknown kind is refused while the arguments are decoded, so the message names the argument
  // and carries no entry number.
  auto bad_kind = invoke("ai_set_fallback_models", {{"models", {{{"provider", {{"kind", "nope"}}}, {"model", "m"}}}}});
  ASSERT_FALSE(bad_kind);
  EXPECT_THAT(*bad_kind.error().text(), HasSubstr("invalid args `models`"));

  // Entries edited by hand come back unchanged.
  write_bytes(file, R"([{"provider":{"kind":"qwen"},"model":"  "}])");
  // Listing does not normalise: the blank model that a save would refuse is returned as it stands.
  auto listed = invoke("ai_get_fallback_models", {{"libPath", lib_path()}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(), R"([{"provider":{"kind":"qwen"},"model":"  "}])");
}

TEST_F(AiSettingsCommands, LegacyFallbackListMigratesOnlyLocalServers) {
  // Six entries: open_ai and custom are not local, the one without a provider cannot be decoded,
  // and the lm_studio one has a blank model. That leaves ollama, trimmed to "llama", and mi_lm.
  write_bytes(settings_file(),
              R"({"default_provider":{"kind":"open_ai"},"ollama_endpoint":"","fallback_models":[)"
              R"({"provider":{"kind":"open_ai"},"model":"gpt"},{"provider":{"kind":"ollama"},"model":" llama "},)"
              R"({"provider":{"kind":"custom","name":"Mine"},"model":"m"},{"model":"x"},)"
              R"({"provider":{"kind":"lm_studio"},"model":" "},{"provider":{"kind":"mi_lm"},"model":"mimo"}]})");
  logging::sink::ScopedCapture capture;
  auto listed = invoke("ai_get_fallback_models", {{"libPath", lib_path()}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(), R"([{"provider":{"kind":"ollama"},"model":"llama"},{"provider":{"kind":"mi_lm"},"model":"mimo"}])");
  std::vector<std::pair<std::string, json>> warnings;
  for (const auto& e : capture.entries()) warnings.emplace_back(e.msg, e.fields);
  const std::string non_local = "[ai::consent] 丢弃题库内旧备用模型（非本地服务商，不迁移到 app config）";
  const std::string unparsable = "[ai::consent] 丢弃题库内无法解析的旧备用模型条目";
  // Four of the six entries are dropped, one warning for each, in list order. The blank lm_studio
  // model counts as unparsable because normalising comes before the local check.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0].first, non_local);
  // The log field holds the provider's ident, which is spelled differently from the "open_ai" kind
  // in the file.
  EXPECT_EQ(warnings[0].second["provider"], "openai");
  EXPECT_EQ(warnings[1].first, non_local);
  EXPECT_EQ(warnings[1].second["provider"], "custom:mine");
  EXPECT_EQ(warnings[2].first, unparsable);
  EXPECT_EQ(warnings[3].first, unparsable);
  const fs::path file = config.path() / "nested" / "ai-fallback-models.json";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_THAT(read_bytes(settings_file()), HasSubstr("fallback_models"));  // the library file stays

  // Once the user's file exists, no library's legacy list is read again.
  test_support::TempDir other;
  write_bytes(other / ".index" / "ai-settings.json",
              R"({"default_provider":{"kind":"open_ai"},"ollama_endpoint":"","fallback_models":[{"provider":{"kind":"ollama"},"model":"z"}]})");
  auto second = load_fallback_models(other.path());
  ASSERT_TRUE(second);
  // The two entries migrated from the first library, not the single "z" of this one.
  EXPECT_EQ(second->size(), 2u);

  // An empty legacy array writes "[]"; a legacy member that is no array writes nothing.
  fs::remove(file);
  write_bytes(settings_file(), R"({"default_provider":{"kind":"open_ai"},"ollama_endpoint":"","fallback_models":[]})");
  EXPECT_TRUE(load_fallback_models(lib.path())->empty());
  EXPECT_EQ(read_bytes(file), "[]");
  // The "[]" just written would stop another migration, so it is removed before the next case.
  fs::remove(file);
  write_bytes(settings_file(), R"({"default_provider":{"kind":"open_ai"},"ollama_endpoint":"","fallback_models":{}})");
  // An object is not a list, so nothing is migrated; the user's file is then found missing, which
  // reads as empty.
  EXPECT_TRUE(load_fallback_models(lib.path())->empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AiSettingsCommands, UnwritableConsentDirectoryKeepsTheMigrationInMemory) {
  // A plain file takes the folder's place, so creating the directory fails. The check for the
  // user's file fails as well, and that sends the load into the migration.
  write_bytes(config.path() / "nested", "a file where the folder should be");
  write_bytes(settings_file(), R"({"default_provider":{"kind":"open_ai"},"ollama_endpoint":"",)"
                               R"("fallback_models":[{"provider":{"kind":"ollama"},"model":"llama"}]})");
  logging::sink::ScopedCapture capture;
  auto listed = load_fallback_models(lib.path());
  ASSERT_TRUE(listed);
  // The entry is returned although it could not be stored; the one log entry reports the failed
  // write.
  EXPECT_EQ(listed->size(), 1u);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_THAT(capture.entries()[0].msg,
              ::testing::StartsWith("[ai::consent] 备用模型迁移落盘失败，本次仅在内存生效，下次重试：创建 app config 目录失败："));
  // A save has no such fallback: the same folder error refuses the command.
  EXPECT_THAT(refusal("ai_set_fallback_models", {{"models", json::array()}}), ::testing::StartsWith("创建 app config 目录失败："));
}

TEST(AiSettingsUnsetDirectory, PerUserFilesAreRefusedAndTheViewGetsDefaults) {
  // Overrides the directory as unset, whatever the process has set before.
  testing::ScopedDir unset(std::nullopt);
  test_support::TempDir lib;
  ai_testing::CommandTable table(lorvix::commands::register_consent_commands);
  // ai_update_settings is refused too, although its own file lies in the library, because it loads
  // the merged record first.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"ai_set_consent", {{"libPath", lib.path().string()}, {"consented", true}}},
           {"ai_set_fallback_models", {{"models", json::array()}}},
           {"ai_update_settings", {{"libPath", lib.path().string()}, {"selectedModel", "m"}}}})
    EXPECT_EQ(table.refusal(name, args), "AI 同意目录未初始化") << name;
  // The refusal comes before the library folder would be created.
  EXPECT_FALSE(fs::exists(lib / ".index"));
  auto listed = table.invoke("ai_get_fallback_models", {{"libPath", lib.path().string()}});
  ASSERT_TRUE(listed);
  // The fallback list is the exception: an unset directory gives an empty list, not an error.
  EXPECT_EQ(*listed, json::array());
  EXPECT_FALSE(load_or_default(lib.path()).consented);
}

}  // namespace
}  // namespace lorvix::ai::consent
