// The settings file on real temporary libraries, read back byte for byte.
#include "app/ocr/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/os/file.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::settings {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;
using ::testing::StartsWith;
using types::OcrProvider;

// GoogleTest builds a new fixture for each test, so each starts with its own empty library.
struct SettingsFile : ::testing::Test {
  TempDir lib;
  fs::path file() const { return lib / ".index" / "ocr-settings.json"; }
};

TEST_F(SettingsFile, AMissingFileIsTheDefaultAndCreatesNothing) {
  auto s = load(lib.path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->active_provider);
  EXPECT_FALSE(s->removed_provider_notice);
  // Reading must not leave the index folder behind either.
  EXPECT_FALSE(fs::exists(lib / ".index"));
}

TEST_F(SettingsFile, SavesOnlyTheProviderIndentedAndReadsItBack) {
  // The notice is set on purpose, to show that save leaves it out of the file.
  OcrSettings s{OcrProvider::custom("本地 MinerU"), "legacy_engine"};
  ASSERT_TRUE(save(lib.path(), s));
  // Pins the stored form to the byte: two-space indent, "kind" before "name", non-ASCII text
  // written as it is, and no newline at the end.
  EXPECT_EQ(read_bytes(file()), "{\n  \"active_provider\": {\n    \"kind\": \"custom\",\n    \"name\": \"本地 MinerU\"\n  }\n}");
  auto back = load(lib.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->active_provider, OcrProvider::custom("本地 MinerU"));
  EXPECT_FALSE(back->removed_provider_notice);

  // Saving the default replaces the earlier provider with an explicit null instead of dropping the
  // key or the file.
  ASSERT_TRUE(save(lib.path(), OcrSettings{}));
  EXPECT_EQ(read_bytes(file()), "{\n  \"active_provider\": null\n}");
}

TEST_F(SettingsFile, ARemovedKindIsReportedOnceAndTheFileRewritten) {
  // "model" and "extra" are there to be lost: the rewrite goes through save, which writes the
  // active provider and nothing else.
  write_bytes(file(), R"({"active_provider": {"kind": "legacy_engine", "model": "v2"}, "extra": true})");
  auto first = load(lib.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->active_provider);
  EXPECT_EQ(first->removed_provider_notice, "legacy_engine");
  EXPECT_EQ(read_bytes(file()), "{\n  \"active_provider\": null\n}");
  // The file now holds null, so there is no kind left to take out and nothing to report.
  auto second = load(lib.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->active_provider);
  EXPECT_FALSE(second->removed_provider_notice);
}

// What each stored text reads as; a failure leaves the file as it was.
TEST_F(SettingsFile, StoredTextsAndTheirReadings) {
  struct Case {
    const char* text;
    const char* error;  // null: reads; else the exact error
    std::optional<OcrProvider> provider;
  };
  // None of these holds an object with an unlisted string kind, so nothing is taken out and the
  // strict reader has the last word. That is why a kind of 7 or a bare "mathpix" is an error and
  // not a removed provider. The columns count the characters read: the last text breaks off after
  // 20, the empty one after 0.
  const Case cases[] = {
      {R"({"active_provider": {"kind": "mathpix"}})", nullptr, OcrProvider{OcrProvider::Kind::Mathpix, {}}},
      {R"({"active_provider": null})", nullptr, std::nullopt},
      {"{}", nullptr, std::nullopt},
      // A stored notice is read and ignored; unknown keys too.
      {R"({"removed_provider_notice": "x", "active_provider": {"name": "A", "kind": "custom"}, "v": 2})", nullptr,
       OcrProvider::custom("A")},
      // A known kind that does not read is no removed kind.
      {R"({"active_provider": {"kind": "custom"}})", "解析 ocr-settings.json 失败：missing field `name`", std::nullopt},
      {R"({"active_provider": {"kind": 7}})", "解析 ocr-settings.json 失败：invalid type: number `7`, expected a string",
       std::nullopt},
      {R"({"active_provider": "mathpix"})",
       "解析 ocr-settings.json 失败：invalid type: string \"mathpix\", expected an OCR provider object", std::nullopt},
      {R"({"removed_provider_notice": 5})",
       "解析 ocr-settings.json 失败：invalid type: integer `5`, expected a string", std::nullopt},
      {"5", "解析 ocr-settings.json 失败：invalid type: integer `5`, expected struct OcrSettings", std::nullopt},
      {R"("mathpix")", "解析 ocr-settings.json 失败：invalid type: string \"mathpix\", expected struct OcrSettings",
       std::nullopt},
      {"", "解析 ocr-settings.json 失败：EOF while parsing a value at line 1 column 0", std::nullopt},
      {"{\"active_provider\": ", "解析 ocr-settings.json 失败：EOF while parsing a value at line 1 column 20", std::nullopt},
  };
  for (const auto& c : cases) {
    write_bytes(file(), c.text);
    auto s = load(lib.path());
    if (!c.error) {
      ASSERT_TRUE(s) << c.text << ": " << s.error();
      EXPECT_EQ(s->active_provider, c.provider) << c.text;
      EXPECT_FALSE(s->removed_provider_notice) << c.text;
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error(), c.error) << c.text;
    }
    // Holds for the readings that succeed as well: load rewrites the file only when it took a kind
    // out, so the stored notice and the unknown key stay in place.
    EXPECT_EQ(read_bytes(file()), c.text);
  }
}

TEST_F(SettingsFile, ReadAndWriteFailuresGiveTheirTexts) {
  // The byte 0xFF never occurs in UTF-8. The failure carries the prefix for reading, not the one
  // for parsing, so the text is turned down before the JSON parser sees it.
  write_bytes(file(), "{\"active_provider\": \"\xff\"}");
  EXPECT_THAT(load(lib.path()).error().text(), StartsWith("读取 ocr-settings.json 失败："));

  // The target is a folder: the new file cannot take its name.
  fs::remove(file());
  // The folder also gets an entry of its own, so it is not empty and a rename cannot replace it.
  // Reading it as a file fails too, which the second check uses.
  fs::create_directories(file() / "x");
  EXPECT_THAT(save(lib.path(), OcrSettings{}).error().text(), StartsWith("原子写设置失败："));
  EXPECT_THAT(load(lib.path()).error().text(), StartsWith("读取 ocr-settings.json 失败："));

  TempDir other;
  // With a plain file under the folder's name, save fails at its first step, before any settings
  // are written.
  write_bytes(other / ".index", "a file where the folder belongs");
  EXPECT_THAT(save(other.path(), OcrSettings{}).error().text(), StartsWith("创建 .index 目录失败："));
  // A removed kind whose rewrite fails: the save's error, and the file unchanged.
  TempDir third;
  const fs::path settings_file = third / ".index" / "ocr-settings.json";
  write_bytes(settings_file, R"({"active_provider": {"kind": "tesseract"}})");
  // Deletes the finished temporary file just before it would be renamed, so the write fails at its
  // last step, after load has already taken the kind out in memory.
  os::test_hooks::set_before_rename([](const fs::path& tmp) { fs::remove(tmp); });
  auto blocked = load(third.path());
  // The hook outlasts the call, so it is cleared before the checks: a failed ASSERT leaves the
  // test at once and would otherwise leave the hook set for later writes.
  os::test_hooks::set_before_rename(nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().text(), StartsWith("原子写设置失败："));
  // The old kind is still stored, so a later load can find it and try the rewrite again.
  EXPECT_EQ(read_bytes(settings_file), R"({"active_provider": {"kind": "tesseract"}})");
}

TEST(SettingsJson, TheInterfaceFormCarriesTheNoticeOnlyWhenSet) {
  EXPECT_EQ(nlohmann::ordered_json(OcrSettings{}).dump(), R"({"active_provider":null})");
  // The interface form carries the notice that save omits. It comes after the provider, since
  // ordered_json keeps the order in which to_json adds the keys.
  EXPECT_EQ(nlohmann::ordered_json(OcrSettings{OcrProvider{OcrProvider::Kind::Mathpix, {}}, "legacy_engine"}).dump(),
            R"({"active_provider":{"kind":"mathpix"},"removed_provider_notice":"legacy_engine"})");
}

}  // namespace
}  // namespace lorvix::ocr::settings
