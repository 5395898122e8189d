/*
 * Checks the LaTeX text of a handout without running TeX. The fixture converts a wire plan, opens
 * the library index and calls render_handout_tex directly, skipping the compose step; its output
 * is compared with golden files or searched for single commands. The other tests call the shared
 * helpers for reading sources, metadata lines, headings and macro staging on their own, including
 * the exact error texts.
 */
#include "app/handout/handout_tex.hpp"

#include <gtest/gtest.h>

#include "app/handout/handout_fixture.hpp"

namespace lorvix::handout {
namespace {

class HandoutTex : public HandoutFixture {
 protected:
  // Opens the index afresh for each call. The error is returned rather than asserted, so tests can
  // also examine a render that is meant to fail.
  Result<std::string, CodedError> render(const HandoutPlanWire& wire) {
    auto plan = handout_plan::HandoutPlan::try_from(wire);
    EXPECT_TRUE(plan) << plan.error();
    auto index = index::Index::open(root);
    EXPECT_TRUE(index);
    return render_handout_tex(*plan, *index, root);
  }
  // Gives an empty string after recording a failure, so the caller's own comparisons go on without
  // touching a missing value.
  std::string rendered(const HandoutPlanWire& wire) {
    auto tex = render(wire);
    EXPECT_TRUE(tex) << tex.error();
    return tex ? *tex : std::string();
  }
};

TEST_F(HandoutTex, GoldenUnderEachAnswerPlacement) {
  expect_golden(rendered(full_plan(HandoutAnswerDisplayWire::hidden)), "handout-hidden.tex");
  expect_golden(rendered(full_plan(HandoutAnswerDisplayWire::inline_)), "handout-inline.tex");
  auto appendix = full_plan(HandoutAnswerDisplayWire::appendix);
  // Only the appendix golden covers the metadata lines; the other two use the flags as full_plan
  // sets them.
  appendix.show_source = appendix.show_difficulty = true;
  expect_golden(rendered(appendix), "handout-appendix.tex");
}

TEST_F(HandoutTex, HeaderCoverAndNumbering) {
  // No document_id is given, which leaves the id line of the header blank, and the cover has no
  // subtitle, which gives the empty third argument.
  HandoutPlanWire plan{.document_kind = "handout",
                       .title = "T_1",
                       .subject = "S",
                       .answer_display = HandoutAnswerDisplayWire::appendix,
                       .blocks = {CoverBlock{}, ExampleBlock{"q-a", {"q-b", "q-c"}}, ExampleBlock{"q-d", {}},
                                  PracticeBlock{{"q-quad"}}}};
  const std::string tex = rendered(plan);
  EXPECT_NE(tex.find("%% documentId: \n"), std::string::npos);
  EXPECT_NE(tex.find("\\lorvixhandoutcover{T\\_1}{S}{}\n"), std::string::npos);
  std::vector<std::string> labels;
  // 28 is the length of the searched command with its opening brace, so each label runs from there
  // to the next closing brace. Stepping on by one keeps the search from finding the same place
  // again.
  for (std::size_t at = 0; (at = tex.find("\\lorvixhandoutquestionlabel{", at)) != std::string::npos; ++at)
    labels.push_back(tex.substr(at + 28, tex.find('}', at) - at - 28));
  EXPECT_EQ(labels, (std::vector<std::string>{"例题 1", "变式 1.1", "变式 1.2", "例题 2", "练习 1"}));
  // Two examples, two variations and one practice question make five, so the running index is 5
  // where the label says 练习 1.
  EXPECT_NE(tex.find("question/index=5}"), std::string::npos);

  plan.blocks = {HeadingBlock{1, "只有标题"}};
  EXPECT_EQ(rendered(plan).find("参考答案与解析"), std::string::npos) << "no question, no appendix";
}

TEST_F(HandoutTex, ReadingQuestionSources) {
  auto index = index::Index::open(root);
  ASSERT_TRUE(index);
  const std::string plain = source_of("q-a", "已知 $x+1=3$，求 $x$ 的值。", "$x=2$。");
  std::string crlf;
  // Builds the CR LF form from the LF text, so the expected result is the original string plus the
  // lone CR added below.
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  test_support::write_bytes(item("q-a"), "\xEF\xBB\xBF" + crlf + "\r");
  auto read = load_question_source(*index, root, "q-a");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->text, plain + "\r") << "BOM dropped, CR LF made LF, a lone CR kept";
  EXPECT_EQ(read->path, item("q-a"));

  // Returns the error text, or an empty string when the source loads after all, which then fails
  // the comparison as well.
  const auto refused = [&](std::string_view qid) {
    auto r = load_question_source(*index, root, qid);
    EXPECT_FALSE(r) << qid;
    return r ? std::string() : r.error().text();
  };
  test_support::write_bytes(item("q-b"), source_of("q-b", "\\input{/etc/passwd}"));
  EXPECT_EQ(refused("q-b"),
            "E-RENDER-UNSAFE-TEX: 题目 q-b 的源码 含文件读写原语 \\input，出于安全拒绝装配。"
            "题目内容只应包含排版内容，不应读写外部文件；请移除该原语或改用受管资源。");
  add_question("q-new");  // on disk, not in the index
  EXPECT_EQ(refused("q-new"), "[E_CMD_MISSING_QID] qid q-new 在题库中不存在");

  // A linked question folder would let the handout typeset files from outside the library.
  const fs::path outside = root.parent_path() / "outside.q";
  // The folder is moved out and linked back under its old name, so the indexed path still leads to
  // a real file and the refusal can come only from the link check.
  fs::rename(item("q-c").parent_path(), outside);
  fs::create_symlink(outside, item("q-c").parent_path());
  EXPECT_TRUE(refused("q-c").starts_with("[E_CMD_IO] 读题源 " + item("q-c").string() + " 失败: 路径包含符号链接"))
      << refused("q-c");

  // Nothing but blank lines after the metadata. The whole render is run, because the check for
  // empty content sits in render_question and not in load_question_source.
  test_support::write_bytes(item("q-d"), "%%LORVIX-META v=0.1\n%% id: q-d\n%%END-META\n\n  \n\n");
  HandoutPlanWire plan{.document_kind = "handout", .title = "t", .subject = "s", .blocks = {PracticeBlock{{"q-d"}}}};
  auto empty = render(plan);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "[E_CMD_PARSE] 题目 q-d 没有题目内容");
}

TEST(HandoutSourceLine, FlagsAndValues) {
  const std::string meta =
      "%%LORVIX-META v=0.1\n%% id: q\n%% source: 2024 期中\n%% difficulty: 0.6\n%% tags: [a, b]\n%%END-META\nx";
  // A list has no scalar form, so the wanted source is skipped; with no difficulty either, the
  // result is no line at all.
  const std::string list_source = "%%LORVIX-META v=0.1\n%% id: q\n%% source: [a, b]\n%%END-META\nx";
  struct Case {
    std::string text;
    bool source, difficulty;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {meta, true, true, "来源：2024 期中；难度：0.6"},
      {meta, false, true, "难度：0.6"},
      {meta, false, false, std::nullopt},
      {list_source, true, true, std::nullopt},
      {"no meta at all", true, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(source_metadata_line(c.text, c.source, c.difficulty), c.line) << c.text;
}

TEST(HandoutHeading, NormalisedLines) {
  EXPECT_EQ(normalize_heading("  第一节\r\n\n\t  二次函数 \n"), "第一节 二次函数");
  // The ideographic space U+3000 is trimmed like an ordinary blank, so a heading made of such
  // lines comes out empty.
  EXPECT_EQ(normalize_heading(" \n\u3000"), "");
}

TEST(HandoutMacros, StagedFromTheResourceFolder) {
  test_support::TempDir dir;
  const fs::path resources = fs::path(LORVIX_SOURCE_DIR) / "resources" / "handout";
  ASSERT_TRUE(stage_handout_macros(dir.path(), resources));
  EXPECT_EQ(test_support::read_bytes(dir.path() / kHandoutMacrosFile),
            test_support::read_bytes(resources / "default" / kHandoutMacrosFile));
  // The first call put its copy directly in this folder, not in a default subfolder, so as a
  // resource folder it has no macro file to offer.
  auto missing = stage_handout_macros(dir.path(), dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "[E_CMD_NO_TEMPLATE] 讲义宏资源不存在: " +
                                 (dir.path() / "default" / kHandoutMacrosFile).string());
}

}  // namespace
}  // namespace lorvix::handout
