/*
 * Checks the template fill, the error texts and the assembly of whole papers by searching the
 * produced Typst for exact pieces. The first half calls the small functions directly with
 * ready-made values. The second half builds a paper of four questions in two groups from tiny
 * question sources and runs it through build_preview_source, so the parser, the projection and the
 * translator take part as well. A change of spacing or line breaks in the generated text can
 * therefore fail a test here even when the page would look the same.
 */
#include "render/preview_source.hpp"

#include <gtest/gtest.h>

namespace lorvix::preview {
namespace {

TEST(Zihao, MapsTheGradesOfTheTableOnly) {
  const std::pair<const char*, double> sizes[] = {{"5", 10.5}, {"-4", 12}, {"0", 42}, {"-0", 36}, {"6", 7.5}};
  for (auto [grade, pt] : sizes) EXPECT_EQ(layout::zihao_to_pt(grade), pt) << grade;
  // The near misses with a blank before or behind show that the grade is not trimmed.
  for (const char* bad : {"-6", "7", "8", " 5", "5 ", ""}) EXPECT_FALSE(layout::zihao_to_pt(bad)) << bad;
}

TEST(StringLiteral, EscapesDropsAndCopies) {
  EXPECT_EQ(typst_string_literal("a\"b\\c\td\ne\rf"), "\"a\\\"b\\\\c\\td\\ne\\rf\"");
  // The hex escape \x01 ends at y because y is not a hex digit; a letter from a to f there would
  // be swallowed into the escape. U+0085 takes two bytes, and both must go.
  EXPECT_EQ(typst_string_literal("x\f\x01y\u0085z\x7f"), "\"xyz\"");
  EXPECT_EQ(typst_string_literal("数学·期中"), "\"数学·期中\"");
  EXPECT_EQ(typst_string_literal(""), "\"\"");
}

// The default grade is in the table, so a test that does not care about the size gets 10.5pt.
TypstPageLayout a4(bool sealline, std::string zihao = "5") { return {"a4", std::move(zihao), sealline}; }

// Every value but the title is fixed. A failed fill is recorded and gives an empty text, so the
// searches of the caller fail normally instead of reading a value that is not there.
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
  // No slot or marker name may be left over. This holds with the sealing lines off, too, since the
  // marker lines are cut out in both cases.
  EXPECT_EQ(out.find("__LORVIX_"), std::string::npos);
  // A whole number of points is written without a decimal part: grade "-4" gives 12pt, not 12.0pt.
  EXPECT_NE(fill("[x]", a4(false, "-4")).find("#set text(size: 12pt)"), std::string::npos);
}

TEST(TemplateFill, SeallineSectionIsKeptOrDroppedWhole) {
  std::string off = fill("[t]", a4(false));
  EXPECT_EQ(off.find("密封线内不得答题"), std::string::npos);
  EXPECT_EQ(off.find("装订线"), std::string::npos);
  std::string on = fill("[t]", a4(true));
  EXPECT_NE(on.find("密封线内不得答题"), std::string::npos);
  EXPECT_NE(on.find("装订线"), std::string::npos);
  // With the section kept, its two marker lines must still be gone.
  EXPECT_EQ(on.find("SEALLINE"), std::string::npos);
}

TEST(TemplateFill, ValuesAreNeverScannedForSlots) {
  // The title holds the name of the slot that is filled right after it. If the fill searched its
  // own output, the subject would land inside the title and the second check would fail.
  std::string out = fill("[__LORVIX_SUBJECT__]", a4(false));
  EXPECT_NE(out.find("#let lorvix-title = [__LORVIX_SUBJECT__]\n"), std::string::npos);
  EXPECT_NE(out.find("#let lorvix-subject = [数学]\n"), std::string::npos);
}

TEST(TemplateFill, UnmappedZihaoIsRefused) {
  // The other values are valid, so the grade is the one thing that can be refused.
  auto r = fill_exam_template_with_layout("[]", "[]", "\"1\"", "\"0\"", "", "", a4(false, "-6"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PreviewError::Kind::UnmappedZihao);
  EXPECT_EQ(r.error().to_string(), "字号档位 \"-6\" 不在常用中文字号映射表内，无法确定正文字号");
}

TEST(PreviewErrors, DisplayTexts) {
  // Group titles and invalid ids are shown in quotes with inner quotes escaped, while the other
  // question ids stand bare. The translator's own text is taken from display(), so rewording it
  // there does not break this table.
  const std::pair<PreviewError, std::string> cases[] = {
      {PreviewError::no_groups(), "预览试卷至少需要一个大题"},
      {PreviewError::empty_group("一、\"选择\""), "预览大题 \"一、\\\"选择\\\"\" 至少需要一道题"},
      {PreviewError::invalid_question_id("Q", "m"), "题目 \"Q\" 的预览 ID 非法：m"},
      {PreviewError::projection_failed("q1", "m"), "题目 q1 的答案投影失败：m"},
      {PreviewError::translation_failed("q1", translator::TranslationError::unsupported("\\foo")),
       "题目 q1 无法转换为 Typst：" + translator::TranslationError::unsupported("\\foo").display()},
      {PreviewError::passthrough_failed(translator::TranslationError::unsupported("x")),
       "卷头/分组透传字段无法转换为 Typst（与 XeLaTeX 编译失败同语义）：" +
           translator::TranslationError::unsupported("x").display()},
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
  // An integer payload carries no text, so the fixed note stands in for it.
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(42)), "非字符串 panic payload");
}

}  // namespace
}  // namespace lorvix::preview

namespace lorvix::preview {
namespace {

// The star marks the second item as the answer. The stem and the solution use different words, so
// a search can tell which of the two a paper shows.
std::string choice_source(std::string_view id) {
  return "%%LORVIX-META v=0.1\n%% id: " + std::string(id) +
         "\n%% type: 单选题\n%%END-META\n\n\\begin{question}\n集合题干\n\\begin{choices}\n\\item 甲\n\\item* 乙\n\\end{choices}\n"
         "\\end{question}\n\n\\begin{solution}\n解答文字\n\\end{solution}\n";
}

// Has no choices, so it takes a question number but adds no cell to the answer grid.
std::string solve_source(std::string_view id) {
  return "%%LORVIX-META v=0.1\n%% id: " + std::string(id) +
         "\n%% type: 解答题\n%%END-META\n\n\\begin{question}\n解答题干\n\\end{question}\n\n\\begin{solution}\n过程文字\n"
         "\\end{solution}\n";
}

// No assets folder and a score of 5, which is where the "5 分" in the expected headings comes from.
PreviewQuestion question(std::string qid, std::string source, std::int32_t spacing = 0) {
  return PreviewQuestion{std::move(qid), std::move(source), std::nullopt, 5, spacing};
}

// The choice questions are numbers 1 and 4, with two others between them, so a count that restarts
// per group or skips a question shows up. Only the second group has an instruction, and only its
// question has space after it.
PreviewDocument paper(PreviewVariant variant) {
  PreviewDocument d;
  d.title = "期中考试";
  d.subject = "数学";
  d.total_score = 100;
  d.variant = variant;
  d.groups.push_back(PreviewGroup{"一、选择题",
                                  {question("c-1", choice_source("c-1")), question("s-1", solve_source("s-1")),
                                   question("s-2", solve_source("s-2"))},
                                  std::nullopt});
  d.groups.push_back(PreviewGroup{"二、解答题", {question("c-2", choice_source("c-2"), 5)}, "写出过程"});
  return d;
}

TEST(PreviewSource, VariantsShowTheirParts) {
  // stem and answers speak of the first question's own file, grid and appendix of the main
  // document.
  struct Case {
    PreviewVariant variant;
    bool stem, answers, grid, appendix;
  };
  // Mixed has no answers in the question file because they move to the appendix. AnswersOnly has
  // no grid because its question bodies are not translated.
  const Case cases[] = {
      {PreviewVariant::Student, true, false, true, false},
      {PreviewVariant::Teacher, true, true, true, false},
      {PreviewVariant::AnswersOnly, false, true, false, false},
      {PreviewVariant::Mixed, true, false, true, true},
  };
  for (const auto& c : cases) {
    auto built = build_preview_source(paper(c.variant));
    ASSERT_TRUE(built) << built.error().to_string();
    const auto& [main, files] = *built;
    ASSERT_EQ(files.size(), 4u);
    const std::string& first = files[0].text;
    EXPECT_TRUE(first.starts_with("#v(9pt)\n#text(weight: \"bold\")[第 1 题 · 5 分]\n")) << first;
    EXPECT_EQ(first.find("集合题干") != std::string::npos, c.stem) << int(c.variant);
    EXPECT_EQ(first.find("解答文字") != std::string::npos, c.answers) << int(c.variant);
    EXPECT_EQ(main.find("[#text(size: 8pt)[第 1 题] #box(stroke: 0.35pt, inset: (x: 3pt, y: 1pt))[ A ] ") !=
                  std::string::npos,
              c.grid);
    // The note and the grid cells exclude each other, so one flag covers both.
    EXPECT_EQ(main.find("本页没有选择题") != std::string::npos, !c.grid);
    EXPECT_EQ(main.find("#pagebreak()\n#heading(level: 1)[参考答案与解答]\n#v(9pt)\n#text(weight: \"bold\")[第 1 题]\n") !=
                  std::string::npos,
              c.appendix);
    if (c.appendix) {
      // The solution text is missing from the question file in this variant, so it must turn up in
      // the main document instead.
      EXPECT_NE(main.find("解答文字"), std::string::npos);
    }
  }
}

TEST(PreviewSource, NumbersRunAcrossGroupsAndIncludesFollowTheQuestions) {
  auto built = build_preview_source(paper(PreviewVariant::Student));
  ASSERT_TRUE(built);
  const auto& [main, files] = *built;
  EXPECT_TRUE(files[3].text.starts_with("#v(9pt)\n#text(weight: \"bold\")[第 4 题 · 5 分]\n"));
  EXPECT_NE(main.find("[#text(size: 8pt)[第 4 题] "), std::string::npos);
  // This question asks for 5 mm behind it; files[2] asks for 0 and must not end in a spacing line.
  EXPECT_TRUE(files[3].text.ends_with("\n#v(5mm)\n"));
  EXPECT_FALSE(files[2].text.ends_with("mm)\n"));
  EXPECT_NE(main.find("#let lorvix-preview-group-0-title = [一、选择题]\n"), std::string::npos);
  EXPECT_NE(main.find("#let lorvix-preview-group-1-instruction = [写出过程]\n"), std::string::npos);
  // One long search string pins the order as well: heading, instruction, include, closing space,
  // with nothing in between.
  EXPECT_NE(main.find("#heading(level: 2)[#lorvix-preview-group-1-title]\n#text(size: 9pt)[#lorvix-preview-group-1-instruction]\n"
                      "#v(5pt)\n#include \"/lorvix-spike/questions/632d32/body.typ\"\n#v(8pt)\n"),
            std::string::npos);
  // The paper sets no duration, which is shown as 0.
  EXPECT_NE(main.find("#let lorvix-duration-min = \"0\""), std::string::npos);
  EXPECT_NE(main.find("#let lorvix-total-score = \"100\""), std::string::npos);
  EXPECT_NE(main.find("#set text(size: 10.5pt)"), std::string::npos);
  EXPECT_NE(main.find("密封线内不得答题"), std::string::npos);
  EXPECT_EQ(main.find("lorvix-preview-exam-date"), std::string::npos);
  EXPECT_EQ(main.find("lorvix-preview-notice"), std::string::npos);
}

TEST(PreviewSource, DateAndNoticeOnlyWhenGiven) {
  PreviewDocument d = paper(PreviewVariant::Student);
  // Given but empty must behave like not given.
  d.exam_date = "";
  d.notice = "";
  auto empty = build_preview_source(d);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first.find("lorvix-preview-exam-date"), std::string::npos);
  d.exam_date = "2026-06-07";
  d.notice = "请用\\textbf{黑色}笔作答";
  d.duration_min = 120;
  auto full = build_preview_source(d);
  ASSERT_TRUE(full) << full.error().to_string();
  // The date is bound as a quoted string, while the notice opens a content block because it is
  // markup.
  EXPECT_NE(full->first.find("#let lorvix-preview-exam-date = \"2026-06-07\"\n"), std::string::npos);
  EXPECT_NE(full->first.find("#let lorvix-preview-notice = ["), std::string::npos);
  EXPECT_NE(full->first.find("#block(fill: luma(245))[#text(size: 9pt)[注意事项：#lorvix-preview-notice]]\n#v(6pt)\n"),
            std::string::npos);
  EXPECT_NE(full->first.find("#let lorvix-duration-min = \"120\""), std::string::npos);
}

TEST(PreviewSource, FirstFailureInDocumentOrder) {
  PreviewDocument none = paper(PreviewVariant::Student);
  none.groups.clear();
  EXPECT_EQ(build_preview_source(none).error(), PreviewError::no_groups());

  PreviewDocument empty = paper(PreviewVariant::Student);
  // Two faults in one paper: the group is met during the walk and the title after it, so the
  // group's error must win.
  empty.title = "\\nosuchmacro";  // would fail later
  empty.groups[0].questions.clear();
  EXPECT_EQ(build_preview_source(empty).error().to_string(), "预览大题 \"一、选择题\" 至少需要一道题");

  PreviewDocument bad_title = paper(PreviewVariant::Student);
  bad_title.title = "\\nosuchmacro";
  EXPECT_EQ(build_preview_source(bad_title).error().kind, PreviewError::Kind::PassthroughFailed);

  PreviewDocument bad_id = paper(PreviewVariant::Student);
  // The bad id sits in the last group, so three good questions are handled before it is refused.
  bad_id.groups[1].questions[0].qid = "Bad_Id";
  auto r = build_preview_source(bad_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PreviewError::Kind::InvalidQuestionId);
  EXPECT_TRUE(r.error().to_string().starts_with("题目 \"Bad_Id\" 的预览 ID 非法：非法题目 ID")) << r.error().to_string();

  PreviewDocument bad_body = paper(PreviewVariant::Student);
  // The extra question block may be refused by the projection or by the translation, so both kinds
  // are accepted.
  bad_body.groups[0].questions[1].source = solve_source("s-1") + "\\begin{question}\\nosuchmacro\\end{question}";
  auto t = build_preview_source(bad_body);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().kind == PreviewError::Kind::TranslationFailed ||
              t.error().kind == PreviewError::Kind::ProjectionFailed)
      << t.error().to_string();
}

TEST(PassthroughContent, ContentBlockOrTranslationError) {
  EXPECT_EQ(latex_passthrough_content(""), "[]");
  // Covers the trim on both sides, including the blank in front of the removed comment.
  EXPECT_EQ(latex_passthrough_content("  一、选择题 % 注释\n"), "[一、选择题]");
  // Passed-through fields have no assets folder, so a picture command is refused, and the error
  // carries the translator's own error with it.
  auto bad = latex_passthrough_content("\\includegraphics{assets/a.png}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, PreviewError::Kind::PassthroughFailed);
  ASSERT_TRUE(bad.error().translation);
}

}  // namespace
}  // namespace lorvix::preview
