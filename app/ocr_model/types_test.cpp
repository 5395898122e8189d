/*
 * Pins the exact JSON, identifiers and debug text of providers, the preset list and the names of
 * the API formats. Most checks compare whole strings, so a changed key order, hash or label fails
 * here. The expected identifiers are literals rather than recomputed values, which makes this the
 * place where an accidental change to the slug or hash rules shows up.
 */
#include "app/ocr_model/types.hpp"

#include <gtest/gtest.h>

#include <set>

namespace lorvix::ocr::types {
namespace {

using nlohmann::json;

TEST(OcrProvider, ReadsTheThreeKindsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* written;  // when ok: the compact form written back
  };
  // The accepted rows also show what is lost on the way back: a null name and unknown keys
  // disappear, while the spaces in " x " survive because the name is not trimmed on reading.
  const Case cases[] = {
      {R"({"kind":"mineru_saas"})", true, R"({"kind":"mineru_saas"})"},
      {R"({"name":null,"kind":"mathpix","extra":1})", true, R"({"kind":"mathpix"})"},
      {R"({"name":"本地 MinerU","kind":"custom"})", true, R"({"kind":"custom","name":"本地 MinerU"})"},
      {R"({"kind":"custom","name":" x "})", true, R"({"kind":"custom","name":" x "})"},
      {R"({"kind":"custom"})", false, ""},
      {R"({"kind":"custom","name":5})", false, ""},
      {R"({"kind":"mathpix","name":"x"})", false, ""},
      {R"({"kind":"tesseract"})", false, ""},
      {R"({"name":"x"})", false, ""},
      {R"("mathpix")", false, ""},
  };
  for (const auto& c : cases) {
    auto r = read_provider(json::parse(c.text));
    // An ASSERT, because the next lines take the value or the error according to `ok` and must not
    // touch the wrong one.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // Dumped through ordered_json, which keeps insertion order, so "kind" comes before "name"
    // whatever the input order was.
    if (c.ok) EXPECT_EQ(nlohmann::ordered_json(*r).dump(), c.written) << c.text;
    else EXPECT_FALSE(r.error().empty());
  }
  EXPECT_NE(read_provider(json::parse(R"({"kind":"tesseract"})")).error().find("tesseract"), std::string::npos);
}

TEST(OcrProvider, IdentOfEveryKindAndOfCustomNames) {
  EXPECT_EQ((OcrProvider{OcrProvider::Kind::MineruSaas, {}}).ident(), "mineru_saas");
  EXPECT_EQ((OcrProvider{OcrProvider::Kind::Mathpix, {}}).ident(), "mathpix");
  struct Case {
    const char* name;
    const char* ident;
  };
  const Case cases[] = {
      // The reserved name in any case and with padding.
      {"Custom", "custom:custom"},
      {"custom", "custom:custom"},
      {" CUSTOM ", "custom:custom"},
      // The local MinerU server: short only with its inner space; Unicode padding is trimmed for the test.
      {"本地 MinerU", "custom:mineru"},
      {"  本地 MinerU  ", "custom:mineru"},
      {"\u3000本地 MinerU\u00a0", "custom:mineru"},
      {"本地MinerU", "custom:mineru-8a6f3212"},
      {"远程 MinerU", "custom:mineru-cb9a094a"},
      // Names that reduce to nothing: the hash of the whole name.
      {"", "custom:unnamed-811c9dc5"},
      {"矿", "custom:mineru-97bf87ec"},
      {"---", "custom:unnamed-c4e4dc86"},
      // Non-ASCII letters are dropped and hashed (untrimmed name), ASCII ones kept.
      {"我的 OCR", "custom:ocr-76aa51d9"},
      {"物理 OCR", "custom:ocr-8e14c517"},
      {"My OCR", "custom:my-ocr"},
      {"My Server_2", "custom:my-server_2"},
      {"  -Lab Box-  ", "custom:lab-box"},
      // Each ASCII white space is one '-'; a vertical tab is dropped; other
      // ASCII punctuation too; a no-break space marks the name non-ASCII.
      {"a b", "custom:a-b"},
      {"a\tb\nc\fd\re", "custom:a-b-c-d-e"},
      {"a  b", "custom:a--b"},
      {"a\vb", "custom:ab"},
      {"a.b/c", "custom:abc"},
      {"a\u00a0b", "custom:ab-fd296054"},
  };
  for (const auto& c : cases) EXPECT_EQ(OcrProvider::custom(c.name).ident(), c.ident) << c.name;
}

TEST(OcrProvider, DebugText) {
  EXPECT_EQ((OcrProvider{OcrProvider::Kind::MineruSaas, {}}).debug_text(), "MineruSaas");
  EXPECT_EQ((OcrProvider{OcrProvider::Kind::Mathpix, {}}).debug_text(), "Mathpix");
  EXPECT_EQ(OcrProvider::custom("本地 MinerU").debug_text(), "Custom(\"本地 MinerU\")");
  EXPECT_EQ(OcrProvider::custom("a\"b\\c\nd\x01").debug_text(), R"(Custom("a\"b\\c\nd\u{1}"))");
}

TEST(OcrPresets, TheThreeInOrderWithOneDefault) {
  const auto all = presets();
  // Stops the test before the fixed indexes below could run past the end.
  ASSERT_EQ(all.size(), 3u);
  const nlohmann::ordered_json mineru = all[0];
  // Comparing the whole dump pins the key order and the nested provider object as well as the
  // values.
  EXPECT_EQ(mineru.dump(),
            R"({"provider":{"kind":"mineru_saas"},"ident":"mineru_saas","label":"MinerU SaaS","region":"国内",)"
            R"("execution":"cloud","api_format":"mineru_compatible","needs_api_key":true,"is_default":true,)"
            R"("supports_math":true,"supports_tables":true,"cost_hint":"约 ¥0.005-0.01/页",)"
            R"("note":"默认 OCR 引擎，数学公式和版面还原优先。"})");
  const nlohmann::ordered_json mathpix = all[1];
  EXPECT_EQ(mathpix.dump(),
            R"({"provider":{"kind":"mathpix"},"ident":"mathpix","label":"Mathpix","region":"国际",)"
            R"("execution":"cloud","api_format":"mathpix","needs_api_key":true,"is_default":false,)"
            R"("supports_math":true,"supports_tables":false,"cost_hint":"约 $0.005/张",)"
            R"("note":"数学公式和 LaTeX 输出最准，国际服务。"})");
  const nlohmann::ordered_json custom = all[2];
  EXPECT_EQ(custom.dump(),
            R"({"provider":{"kind":"custom","name":"Custom"},"ident":"custom:custom","label":"自定义","region":"用户配置",)"
            R"("execution":"custom","api_format":"mineru_compatible","needs_api_key":false,"is_default":false,)"
            R"("supports_math":true,"supports_tables":true,"cost_hint":"用户负责",)"
            R"("note":"含用户本地 MinerU：填 baseURL 后直连本机或自管服务。"})");
  int defaults = 0;
  for (const auto& p : all) {
    // A bool adds 0 or 1, so the sum is the number of presets marked as default.
    defaults += p.is_default;
    EXPECT_EQ(p.ident, p.provider.ident());
  }
  EXPECT_EQ(defaults, 1);
}

TEST(OcrApiFormat, ReadsOnlyItsTwoNames) {
  for (auto [text, want] : {std::pair{"mineru_compatible", OcrApiFormat::MineruCompatible}, std::pair{"mathpix", OcrApiFormat::Mathpix}}) {
    // Reads through read_value and then compares with json_value, so the two spellings of each
    // format cannot drift apart unnoticed.
    auto r = json_strict::from_value<OcrApiFormat>(json(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, want);
    EXPECT_EQ(json_value(want), text);
  }
  // An unlisted name, a wrong letter case, a number and null: matching is exact, and nothing falls
  // back to a default format.
  for (const json& bad : {json("aliyun_duguang"), json("Mathpix"), json(1), json(nullptr)})
    EXPECT_FALSE(json_strict::from_value<OcrApiFormat>(bad)) << bad.dump();
}

}  // namespace
}  // namespace lorvix::ocr::types
