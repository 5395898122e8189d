#include "render/preview_source.hpp"

#include <gtest/gtest.h>

namespace lorvix::preview {
namespace {

TEST(Zihao, MapsTheGradesOfTheTableOnly) {
  const std::pair<const char*, double> sizes[] = {{"5", 10.5}, {"-4", 12}, {"0", 42}, {"-0", 36}, {"6", 7.5}};
  for (auto [grade, pt] : sizes) EXPECT_EQ(layout::zihao_to_pt(grade), pt) << grade;
  for (const char* bad : {"-6", "7", "8", " 5", "5 ", ""}) EXPECT_FALSE(layout::zihao_to_pt(bad)) << bad;
}

TEST(StringLiteral, EscapesDropsAndCopies) {
  EXPECT_EQ(typst_string_literal("a\"b\\c\td\ne\rf"), "\"a\\\"b\\\\c\\td\\ne\\rf\"");
  EXPECT_EQ(typst_string_literal("x\f\x01y\u0085z\x7f"), "\"xyz\"");
  EXPECT_EQ(typst_string_literal("数学·期中"), "\"数学·期中\"");
  EXPECT_EQ(typst_string_literal(""), "\"\"");
}

TypstPageLayout a4(bool sealline, std::string zihao = "5") { return {"a4", std::move(zihao), sealline}; }

std::string fill(std::string_view title, const TypstPageLayout& layout) {
  auto r = fill_exam_template_with_layout(title, "[数学]", "\"100\"", "\"120\"", "Q-BODY", "GRID", layout);
  EXPECT_TRUE(r);
  return r ? *r : std::string();
}

TEST(TemplateFill, PutsEachValueInItsSlotOnce) {
  std::string out = fill("[期中]", a4(false));
  EXPECT_NE(out.find("paper: \"a4\","), std::string::npos);
  EXPECT_NE(out.find("#set text(size: 10.5pt)"), std::string::npos);
  EXPECT_NE(out.find("#let lorvix-title = [期中]\n"), std::string::npos);
  EXPECT_NE(out.find("#let lorvix-subject = [数学]\n"), std::string::npos);
  EXPECT_NE(out.find("#let lorvix-total-score = \"100\"\n"), std::string::npos);
  EXPECT_NE(out.find("#let lorvix-duration-min = \"120\"\n"), std::string::npos);
  EXPECT_NE(out.find("#let lorvix-questions = [\nQ-BODY\n]"), std::string::npos);
  EXPECT_NE(out.find("#let lorvix-answer-sheet = [\nGRID\n]"), std::string::npos);
  EXPECT_EQ(out.find("__LORVIX_"), std::string::npos);
  EXPECT_NE(fill("[x]", a4(false, "-4")).find("#set text(size: 12pt)"), std::string::npos);
}

TEST(TemplateFill, SeallineSectionIsKeptOrDroppedWhole) {
  std::string off = fill("[t]", a4(false));
  EXPECT_EQ(off.find("密封线内不得答题"), std::string::npos);
  EXPECT_EQ(off.find("装订线"), std::string::npos);
  std::string on = fill("[t]", a4(true));
  EXPECT_NE(on.find("密封线内不得答题"), std::string::npos);
  EXPECT_NE(on.find("装订线"), std::string::npos);
  EXPECT_EQ(on.find("SEALLINE"), std::string::npos);
}

TEST(TemplateFill, ValuesAreNeverScannedForSlots) {
  std::string out = fill("[__LORVIX_SUBJECT__]", a4(false));
  EXPECT_NE(out.find("#let lorvix-title = [__LORVIX_SUBJECT__]\n"), std::string::npos);
  EXPECT_NE(out.find("#let lorvix-subject = [数学]\n"), std::string::npos);
}

TEST(TemplateFill, UnmappedZihaoIsRefused) {
  auto r = fill_exam_template_with_layout("[]", "[]", "\"1\"", "\"0\"", "", "", a4(false, "-6"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PreviewError::Kind::UnmappedZihao);
  EXPECT_EQ(r.error().to_string(), "字号档位 \"-6\" 不在常用中文字号映射表内，无法确定正文字号");
}

TEST(PreviewErrors, DisplayTexts) {
  const std::pair<PreviewError, const char*> cases[] = {
      {PreviewError::no_groups(), "预览试卷至少需要一个大题"},
      {PreviewError::empty_group("一、\"选择\""), "预览大题 \"一、\\\"选择\\\"\" 至少需要一道题"},
      {PreviewError::invalid_question_id("Q", "m"), "题目 \"Q\" 的预览 ID 非法：m"},
      {PreviewError::projection_failed("q1", "m"), "题目 q1 的答案投影失败：m"},
      {PreviewError::translation_failed("q1", "t"), "题目 q1 无法转换为 Typst：t"},
      {PreviewError::passthrough_failed("t"), "卷头/分组透传字段无法转换为 Typst（与 XeLaTeX 编译失败同语义）：t"},
      {PreviewError::compile_failed("d"), "Typst 预览编译失败：d"},
      {PreviewError::worker_aborted("compile", "p"), "Typst 预览 compile 阶段发生内部 panic（已隔离）：p"},
      {PreviewError::budget_exceeded("fragment-render", 120000),
       "Typst 片段 fragment-render 阶段（编译/光栅化）超出 120000ms 执行预算（题面脚本可能存在失控循环，已放弃等待）"},
      {PreviewError::empty_fragment(), "片段预览输入为空"},
      {PreviewError::empty_pdf_input(), "PDF 导出输入为空"},
      {PreviewError::pdf_export_failed("d"), "Typst PDF 导出失败：d"},
      {PreviewError::no_pages(), "Typst 预览未生成页面"},
      {PreviewError::png_encode_failed(0, "m"), "预览第 1 页 PNG 编码失败：m"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(PanicPayload, TextOrFixedNote) {
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(std::string("owned"))), "owned");
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(42)), "非字符串 panic payload");
}

}  // namespace
}  // namespace lorvix::preview
