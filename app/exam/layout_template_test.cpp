// The template file format: the strict reader, the check into a layout with
// its exact messages, the id rule and the written form.
#include "app/exam/layout_template.hpp"

#include <gtest/gtest.h>

namespace lorvix::exam {
namespace {

using exam_template::Paper;

TemplateConfigWire parsed(std::string_view text) {
  auto wire = template_from_text(text);
  EXPECT_TRUE(wire) << text << ": " << (wire ? "" : wire.error());
  return wire ? *wire : TemplateConfigWire{};
}

TEST(TemplateConfig, ChecksScenarioPaperAndZihaoInThatOrder) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: valid
    Paper paper = Paper::A4;
    std::string_view zihao = "-4";
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"paper":"  A4Paper \t","zihao":" -4 "})", ""},
      {R"({"paper":"a3PAPER","zihao":"5"})", "", Paper::A3, "5"},
      {R"({"paper":null,"zihao":null,"sealline":null})", ""},
      {R"({"paper":"A5"})", R"([E_CMD_PARSE] 模板 paper 非法: "a5"（允许 a4/a3）)"},
      {R"({"paper":" Letter "})", R"([E_CMD_PARSE] 模板 paper 非法: "letter"（允许 a4/a3）)"},
      {R"({"zihao":"小四"})", R"([E_CMD_PARSE] 模板 zihao 非法: "小四"（允许 [0-9-] 长度 1..=8）)"},
      {R"({"zihao":" 123456789"})", R"([E_CMD_PARSE] 模板 zihao 非法: " 123456789"（允许 [0-9-] 长度 1..=8）)"},
      {R"({"zihao":""})", R"([E_CMD_PARSE] 模板 zihao 非法: ""（允许 [0-9-] 长度 1..=8）)"},
      {R"({"zihao":"4.5"})", R"([E_CMD_PARSE] 模板 zihao 非法: "4.5"（允许 [0-9-] 长度 1..=8）)"},
      {R"({"scenario":"workbook","defaultVariant":"mixed","paper":"A5"})",
       "[E_CMD_PARSE] 场景模板必须同时提供 defaultVariant 与 titlePreset"},
      {R"({"defaultVariant":"teacher"})", ""},
      {R"({"titlePreset":"minimal"})", ""},
  };
  for (const auto& c : cases) {
    auto config = parsed(c.text).to_config();
    if (c.error.empty()) {
      ASSERT_TRUE(config) << c.text << ": " << config.error();
      EXPECT_EQ(config->paper, c.paper) << c.text;
      EXPECT_EQ(config->zihao, c.zihao) << c.text;
    } else {
      ASSERT_FALSE(config) << c.text;
      EXPECT_EQ(config.error(), c.error) << c.text;
    }
  }
}

TEST(TemplateConfig, ReaderRefusesDuplicatesWrongTypesAndUnknownPresets) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"zihao":"5","zihao":"4"})", "duplicate field `zihao` at line 1 column 20"},
      {R"({"sealline":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
      {R"({"paper":4})", "invalid type: integer `4`, expected a string at line 1 column 10"},
      {R"({"scenario":"Workbook"})",
       "unknown variant `Workbook`, expected one of `gaokao-standard`, `school-standard`, `daily-practice`, "
       "`workbook`, `mistake-collection` at line 1 column 22"},
      {R"("a4")", "invalid type: string \"a4\", expected struct TemplateConfigWire at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto wire = template_from_text(c.text);
    ASSERT_FALSE(wire) << c.text;
    EXPECT_EQ(wire.error(), c.error) << c.text;
  }
}

TEST(TemplateConfig, ArrayFormTakesTheValuesInKeyOrder) {
  auto wire = parsed(R"(["名", "a3", "5", true])");
  EXPECT_EQ(wire.name, "名");
  EXPECT_EQ(wire.paper, "a3");
  EXPECT_EQ(wire.zihao, "5");
  EXPECT_TRUE(wire.sealline);
  EXPECT_FALSE(wire.raw_preamble);
  EXPECT_FALSE(wire.scenario);
}

TEST(TemplateConfig, WrittenFormHasAllKeysAndReadsBack) {
  auto wire = parsed(R"({"paper":" A3 ","scenario":"gaokao-standard","defaultVariant":"answersOnly",)"
                     R"("titlePreset":"compact","rawPreamble":"\\documentclass{x}\n","extra":1})");
  auto bytes = write_template(wire);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"name\": null,\n"
            "  \"paper\": \" A3 \",\n"
            "  \"zihao\": \"-4\",\n"
            "  \"sealline\": false,\n"
            "  \"rawPreamble\": \"\\\\documentclass{x}\\n\",\n"
            "  \"scenario\": \"gaokao-standard\",\n"
            "  \"defaultVariant\": \"answersOnly\",\n"
            "  \"titlePreset\": \"compact\"\n"
            "}");
  auto again = parsed(*bytes);
  EXPECT_EQ(to_json(again), to_json(wire));
}

TEST(TemplateId, FollowsTheIdRule) {
  for (std::string_view id : {"default-2", "my_layout", "lpt10", "con1", "com", "a"})
    EXPECT_TRUE(validate_template_id(id)) << id;
  const std::string long_id(65, 'a');
  for (std::string_view id : {std::string_view("-a"), std::string_view(""), std::string_view(long_id),
                              std::string_view("Upper"), std::string_view("lpt9"), std::string_view("nul"),
                              std::string_view("Lpt9"), std::string_view("CON"), std::string_view("a.b")})
    EXPECT_FALSE(validate_template_id(id)) << id;
  EXPECT_TRUE(validate_template_id(std::string(64, 'a')));
  EXPECT_EQ(validate_template_id("a\"b\n").error(),
            "[E_CMD_PARSE] 排版模板 id \"a\\\"b\\n\" 非法：允许 [a-z0-9_-]，长度 1..=64，不能以 - 开头，不能是 Windows "
            "保留名（con/prn/aux/nul/com1-9/lpt1-9）");
}

TEST(TemplateRows, PresetsAppearOnlyWhenSet) {
  auto plain = parsed(R"({"rawPreamble":"  \n"})");
  auto row = TemplateInfo::of("mine", "user", plain, *plain.to_config(), false);
  EXPECT_EQ(to_json(row).dump(),
            R"({"id":"mine","name":"mine","source":"user","paper":"a4","sealline":false,"badOverride":false,)"
            R"("hasRawPreamble":false})");
  auto set = parsed(R"({"name":"考","paper":"a3","sealline":true,"scenario":"workbook","defaultVariant":"mixed",)"
                    R"("titlePreset":"minimal","rawPreamble":"x"})");
  row = TemplateInfo::of("w", "builtin", set, *set.to_config(), true);
  EXPECT_EQ(to_json(row).dump(),
            R"({"id":"w","name":"考","source":"builtin","paper":"a3","sealline":true,"badOverride":true,)"
            R"("scenario":"workbook","defaultVariant":"mixed","titlePreset":"minimal","hasRawPreamble":true})");
}

}  // namespace
}  // namespace lorvix::exam
