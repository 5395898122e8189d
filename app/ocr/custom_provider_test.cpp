// The custom-provider file on real temporary libraries, read back byte for byte.
#include "app/ocr/custom_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/logging/sink.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::custom_provider {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;
using ::testing::StartsWith;
using types::OcrApiFormat;

// Gives each test its own library folder. The path is spelled out instead of built from kFileName,
// so renaming the file by accident makes the tests fail.
struct CustomFile : ::testing::Test {
  TempDir lib;
  fs::path file() const { return lib / ".index" / "ocr-custom-providers.json"; }
};

// The ident leaves out the Chinese part of the name and is in lower case. It has to be what the
// name derives to, or reading the entry back would log a warning and return another ident.
const OcrCustomProviderConfig kLocal{"本地 MinerU", "custom:mineru", "http://127.0.0.1:3000", OcrApiFormat::MineruCompatible};
const OcrCustomProviderConfig kLab{"Lab Box", "custom:lab-box", "https://ocr.lab.test", OcrApiFormat::Mathpix};

TEST_F(CustomFile, AMissingFileIsAnEmptyListAndCreatesNothing) {
  auto all = list(lib.path());
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->empty());
  // Reading must not create the folder as a side effect; that is left to the first write.
  EXPECT_FALSE(fs::exists(lib / ".index"));
}

TEST_F(CustomFile, WritesTheWholeListIndentedAndReadsItBack) {
  ASSERT_TRUE(write_all(lib.path(), {kLocal, kLab}));
  // Pins key order, the indent of two spaces, unescaped Chinese text and the missing final line
  // feed. Any change to to_json or to the dump settings shows up here.
  EXPECT_EQ(read_bytes(file()),
            "[\n  {\n    \"name\": \"本地 MinerU\",\n    \"ident\": \"custom:mineru\",\n"
            "    \"base_url\": \"http://127.0.0.1:3000\",\n    \"api_format\": \"mineru_compatible\"\n  },\n"
            "  {\n    \"name\": \"Lab Box\",\n    \"ident\": \"custom:lab-box\",\n"
            "    \"base_url\": \"https://ocr.lab.test\",\n    \"api_format\": \"mathpix\"\n  }\n]");
  auto all = list(lib.path());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector{kLocal, kLab}));
  // An empty list still writes an array, so a later load parses it as a list with no entries.
  ASSERT_TRUE(write_all(lib.path(), {}));
  EXPECT_EQ(read_bytes(file()), "[]");
}

TEST_F(CustomFile, TheLegacyProtocolIsDroppedAndTheFileRewritten) {
  // The legacy entry has no base_url, which proves that it is dropped before the required keys are
  // checked. The second entry carries an unknown key, which is ignored on reading and therefore
  // gone after the rewrite.
  write_bytes(file(), R"([{"name": "旧读光", "ident": "custom:x", "api_format": "aliyun_duguang"},
    {"name": "Lab Box", "ident": "custom:lab-box", "base_url": "https://ocr.lab.test", "api_format": "mathpix", "extra": 1}])");
  auto all = list(lib.path());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, std::vector{kLab});
  std::string rewritten;
  {
    // The expected bytes come from a plain write_all in a second library, so the test asks for the
    // same output as a normal save without repeating the text.
    TempDir scratch;
    ASSERT_TRUE(write_all(scratch.path(), {kLab}));
    rewritten = read_bytes(scratch / ".index" / "ocr-custom-providers.json");
  }
  EXPECT_EQ(read_bytes(file()), rewritten);
}

TEST_F(CustomFile, AMismatchedIdentIsRepairedInTheResultAndOnlyWarned) {
  const std::string text =
      R"([{"name": "本地 MinerU", "ident": "custom:old", "base_url": "http://127.0.0.1:3000", "api_format": "mineru_compatible"}])";
  write_bytes(file(), text);
  // The second round shows that the repair is not saved: the file still says "custom:old", so the
  // same single warning appears again.
  for (int round = 0; round < 2; ++round) {
    logging::sink::ScopedCapture capture;
    auto all = list(lib.path());
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(*all, std::vector{kLocal});
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].level, "warn");
    EXPECT_EQ(capture.entries()[0].msg,
              "[ocr::custom_provider] 配置里 ident 与 name 不一致（custom:old vs 由 name 推出的 custom:mineru），以 name 为准");
    EXPECT_EQ(read_bytes(file()), text);
  }
}

TEST_F(CustomFile, UnreadableFilesGiveTheirTextsAndStayAsTheyWere) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The columns count from 1 and point at the last character read. A missing field is noticed at
  // the object's closing brace, column 59 in that case, and an unknown variant at the closing
  // quote of its value, column 85.
  const Case cases[] = {
      {"", "解析 OCR custom provider 失败：EOF while parsing a value at line 1 column 0"},
      {"[{]", "解析 OCR custom provider 失败：key must be a string at line 1 column 3"},
      {"{}", "解析 OCR custom provider 失败：invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"name": "a", "ident": "custom:a", "base_url": "http://a"}])",
       "解析 OCR custom provider 失败：missing field `api_format` at line 1 column 59"},
      {R"([{"name": "a", "ident": "custom:a", "base_url": "http://a", "api_format": "tesseract"}])",
       "解析 OCR custom provider 失败：unknown variant `tesseract`, expected `mineru_compatible` or `mathpix` at line 1 column 85"},
      {R"([{"name": 1, "ident": "custom:a", "base_url": "http://a", "api_format": "mathpix"}])",
       "解析 OCR custom provider 失败：invalid type: integer `1`, expected a string at line 1 column 11"},
      // One bad entry fails the whole list, even beside a legacy one.
      {R"([{"api_format": "aliyun_duguang"}, 5])",
       "解析 OCR custom provider 失败：invalid type: integer `5`, expected struct OcrCustomProviderConfig at line 1 column 36"},
  };
  for (const auto& c : cases) {
    write_bytes(file(), c.text);
    auto all = list(lib.path());
    ASSERT_FALSE(all) << c.text;
    EXPECT_EQ(all.error(), c.error) << c.text;
    // A failed load must leave the user's text untouched, including the last case, where a legacy
    // entry alone would have caused a rewrite.
    EXPECT_EQ(read_bytes(file()), c.text);
  }
  // The byte 0xfe never occurs in UTF-8, so this fails while the text is read, before JSON
  // parsing, and carries the other prefix.
  write_bytes(file(), "[\"\xfe\"]");
  EXPECT_THAT(list(lib.path()).error().text(), StartsWith("读取 OCR custom provider 失败："));

  TempDir blocked;
  // A plain file named .index makes creating the folder fail, which reaches the first of the three
  // write texts.
  write_bytes(blocked / ".index", "a file where the folder belongs");
  EXPECT_THAT(write_all(blocked.path(), {kLab}).error().text(), StartsWith("建 .index 目录失败："));
}

TEST(CustomProviderWarnings, OnlyAFailedClearIsLogged) {
  logging::sink::ScopedCapture capture;
  // An empty initialiser is a successful result, so this call must log nothing and the one entry
  // below belongs to the second call.
  warn_on_clear_failure("API key", {});
  warn_on_clear_failure("endpoint 绑定", fail(CodedError::plain("locked")));
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].msg, "[ocr::custom_provider] 清 endpoint 绑定 失败：locked");
}

}  // namespace
}  // namespace lorvix::ocr::custom_provider
