/*
 * Runs the Typst handout builder on the fixture's library and inspects the source it makes,
 * without compiling a PDF. Wire plans are first converted to plans; each build then opens the
 * index anew and joins the main source and the question files into one text. The tests compare
 * this text with golden files, search it, or check how the failure message starts.
 */
#include "app/handout/handout_typst.hpp"

#include <gtest/gtest.h>

#include "app/handout/handout_fixture.hpp"

namespace lorvix::handout {
namespace {

class HandoutTypst : public HandoutFixture {
 protected:
  // The builder's main source and files as one text, or its failure.
  Result<std::string, CodedError> build(const handout_plan::HandoutPlan& plan) {
    auto index = index::Index::open(root);
    EXPECT_TRUE(index);
    // The builder keeps references to the index and the root, so both must outlive it.
    TypstHandoutBuilder builder(*index, root, plan);
    TRY(builder.build(plan));
    std::string out = builder.main_source();
    for (const auto& file : builder.question_files())
      out += fmt::format("--- {} (assets {})\n{}\n", file.id, file.assets_dir ? file.assets_dir->string() : "none",
                         file.text);
    return folders_named(out);
  }
  Result<std::string, CodedError> build(const HandoutPlanWire& wire) {
    // Conversion does not run HandoutPlan::validate, so a plan the loader would refuse can still
    // reach the builder.
    auto plan = handout_plan::HandoutPlan::try_from(wire);
    EXPECT_TRUE(plan) << plan.error();
    return build(*plan);
  }
  std::string built(const HandoutPlanWire& wire) {
    auto text = build(wire);
    EXPECT_TRUE(text) << text.error();
    // A failed build is reported above and yields an empty text, so later checks in the test still
    // run.
    return text ? *text : std::string();
  }
};

TEST_F(HandoutTypst, GoldenMainSourceAndFiles) {
  expect_golden(built(full_plan(HandoutAnswerDisplayWire::hidden)), "handout-hidden.typ");
  expect_golden(built(full_plan(HandoutAnswerDisplayWire::inline_)), "handout-inline.typ");
  auto appendix = full_plan(HandoutAnswerDisplayWire::appendix);
  appendix.show_difficulty = true;
  expect_golden(built(appendix), "handout-appendix.typ");
}

TEST_F(HandoutTypst, AnswersAreTranslatedOnlyWhenShown) {
  write_question("q-c", "解方程 $2x=8$。", "由题意（\\quad）");  // an answer the translator refuses
  auto plan = full_plan(HandoutAnswerDisplayWire::hidden);
  EXPECT_TRUE(build(plan)) << "hidden answers are never translated";
  plan.answer_display = HandoutAnswerDisplayWire::inline_;
  auto shown = build(plan);
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().text().starts_with("[E_CMD_RENDER] 题目 q-c 答案转译失败: ")) << shown.error();

  // Here the body itself is refused, so the message lacks 答案 and blames the question, not its
  // answer.
  plan.blocks = {PracticeBlock{{"q-quad"}}};
  auto refused = build(plan);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("[E_CMD_RENDER] 题目 q-quad 转译失败: ")) << refused.error();
}

// Levels are clamped to 1..3: 0 becomes 1, 3 stays and 9 becomes 3.
TEST_F(HandoutTypst, LevelsOutsideTheRuleAreClamped) {
  handout_plan::HandoutPlan plan{.title = "t",
                                 .subject = "s",
                                 .blocks = {HeadingBlock{0, "零"}, HeadingBlock{3, "三"}, HeadingBlock{9, "九"},
                                            CoverBlock{""}}};
  auto text = build(plan);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("#heading(level: 1)[#\"零\"]\n#heading(level: 3)[#\"三\"]\n#heading(level: 3)[#\"九\"]\n"),
            std::string::npos);
  EXPECT_EQ(text->find("#text(size: 12pt)["), std::string::npos) << "an empty subtitle writes no line";
}

// The file id derived from a 64-character question id is refused, and the failure must still name
// the question.
TEST_F(HandoutTypst, QuestionIdTooLongForItsFileId) {
  const std::string qid(64, 'q');
  write_question(qid, "求 $1+1$。");
  index();
  handout_plan::HandoutPlan plan{.title = "t", .subject = "s", .blocks = {PracticeBlock{{qid}}}};
  auto text = build(plan);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text().starts_with("[E_CMD_RENDER] 题目 " + qid)) << text.error();
}

}  // namespace
}  // namespace lorvix::handout
