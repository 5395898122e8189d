// Tests of the handout plan: the wire readers (kinds, defaults, repeated keys)
// and the validation, which collects every failure in its fixed order.
#include "core/handout_plan.hpp"

#include <gtest/gtest.h>

namespace lorvix::handout_plan {
namespace {

using namespace lorvix::handout;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> qids(std::string_view prefix, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

HandoutPlan plan_with(std::vector<HandoutBlock> blocks) {
  return HandoutPlan{.title = "函数", .subject = "数学", .blocks = std::move(blocks)};
}

TEST(HandoutPlanValidate, CollectsFailuresInOrder) {
  struct Case {
    const char* what;
    HandoutPlan plan;
    std::vector<std::string> failures;
  };
  HandoutPlan header = plan_with({PracticeBlock{{"a"}}});
  header.title = repeat("讲", 201);
  header.subject = std::string("a\0b", 3);
  header.document_id = "Abc";
  HandoutPlan fine_title = plan_with({PracticeBlock{{"a"}}});
  fine_title.title = repeat("讲", 200);
  HandoutPlan blank_title = plan_with({PracticeBlock{{"a"}}});
  blank_title.title = " \u3000";

  const std::vector<Case> cases = {
      {"valid", plan_with({CoverBlock{}, HeadingBlock{1, "一"}, KnowledgeSummaryBlock{"要点"},
                           ExampleBlock{"e1", {"v1", "v2"}}, PageBreakBlock{}, PracticeBlock{{"p1"}}}),
       {}},
      {"title of 200 characters", fine_title, {}},
      {"header fields", header,
       {"[E_CMD_PARSE] title 必须非空且最多 200 字符", "[E_CMD_PARSE] subject 不能包含 NUL",
        "[E_CMD_PARSE] document_id \"Abc\" 非法，允许 [a-z0-9-] 长度 1..=64"}},
      {"blank title", blank_title, {"[E_CMD_PARSE] title 必须非空且最多 200 字符"}},
      {"only a page break", plan_with({PageBreakBlock{}}), {"[E_CMD_PARSE] pageBreak 不能作为第一块"}},
      {"no blocks", plan_with({}), {"[E_CMD_PARSE] handout.blocks 数量必须在 1..=100 之间"}},
      {"two covers",
       plan_with({CoverBlock{}, HeadingBlock{2, "x"}, CoverBlock{std::string(8001, 'x')}}),
       {"[E_CMD_PARSE] cover 只能作为第一块", "[E_CMD_PARSE] cover.subtitle 且最多 8000 字符",
        "[E_CMD_PARSE] handout 最多包含一个 cover 块"}},
      {"heading text and level", plan_with({HeadingBlock{3, "   "}, KnowledgeSummaryBlock{""}}),
       {"[E_CMD_PARSE] heading.text 必须非空且最多 8000 字符", "[E_CMD_PARSE] heading.level 必须为 1 或 2，实际为 3",
        "[E_CMD_PARSE] knowledgeSummary.text 必须非空且最多 8000 字符"}},
      {"repeated references", plan_with({PracticeBlock{{"a", "a"}}, ExampleBlock{"b", {}}, PracticeBlock{{"b"}}}),
       {"[E_CMD_PARSE] handout qid \"a\" 重复引用", "[E_CMD_PARSE] handout qid \"b\" 重复引用"}},
      {"bad qid is checked and counted twice", plan_with({PracticeBlock{{"Q.1", "Q.1"}}}),
       {"[E_CMD_PARSE] handout qid \"Q.1\" 非法字符集", "[E_CMD_PARSE] handout qid \"Q.1\" 非法字符集",
        "[E_CMD_PARSE] handout qid \"Q.1\" 重复引用"}},
      {"31 variation questions, each checked", plan_with({ExampleBlock{"e", [] {
         auto v = qids("v", 30);
         v.push_back("V");
         return v;
       }()}}),
       {"[E_CMD_PARSE] example.variationQids 最多 30 题", "[E_CMD_PARSE] handout qid \"V\" 非法字符集"}},
      {"practice sizes", plan_with({PracticeBlock{{}}, PracticeBlock{qids("p", 101)}}),
       {"[E_CMD_PARSE] practice.qids 数量必须在 1..=100 之间", "[E_CMD_PARSE] practice.qids 数量必须在 1..=100 之间"}},
      {"300 references pass",
       plan_with({PracticeBlock{qids("a", 100)}, PracticeBlock{qids("b", 100)}, PracticeBlock{qids("c", 100)}}), {}},
      {"301 references",
       plan_with({PracticeBlock{qids("a", 100)}, PracticeBlock{qids("b", 100)}, PracticeBlock{qids("c", 100)},
                  ExampleBlock{"d", {}}}),
       {"[E_CMD_PARSE] handout 引用题目总数不能超过 300"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.plan.validate(), c.failures) << c.what;
}

TEST(HandoutPlanTryFrom, KindFirstThenAllFailures) {
  auto wire = plan_from_text(R"({"documentKind":"exam","title":"","subject":"","answerDisplay":"inline","blocks":[]})");
  ASSERT_TRUE(wire) << wire.error();
  EXPECT_EQ(HandoutPlan::try_from(*wire).error().text(), "[E_CMD_PARSE] documentKind \"exam\" 无效，讲义命令仅接受 handout");
  wire->document_kind = "handout";
  EXPECT_EQ(HandoutPlan::try_from(*wire).error().text(),
            "[E_CMD_PARSE] [E_CMD_PARSE] title 必须非空且最多 200 字符; [E_CMD_PARSE] subject 必须非空且最多 100 字符; "
            "[E_CMD_PARSE] handout.blocks 数量必须在 1..=100 之间");
  wire->title = "t";
  wire->subject = "s";
  wire->blocks = {PracticeBlock{{"a"}}};
  auto plan = HandoutPlan::try_from(*wire);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->answer_display, AnswerDisplay::inline_);
}

TEST(HandoutWire, ReadsBlocksByKindWithDefaults) {
  const std::string text =
      R"({"documentKind":"handout","documentId":"h-1","title":"t","subject":"s","answerDisplay":"appendix","x":1,)"
      R"("blocks":[{"kind":"cover"},{"level":3,"kind":"heading","text":"h","extra":[]},{"kind":"example","qid":"a"},)"
      R"({"kind":"practice","qids":["b"]},{"kind":"pageBreak","qids":7},{"kind":"knowledgeSummary","text":"k"}]})";
  auto plan = plan_from_text(text);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(plan->show_source);
  EXPECT_EQ(plan->blocks[0], HandoutBlockWire(CoverBlock{}));
  EXPECT_EQ(plan->blocks[1], HandoutBlockWire(HeadingBlock{3, "h"}));
  EXPECT_EQ(plan->blocks[2], HandoutBlockWire(ExampleBlock{"a", {}}));
  EXPECT_EQ(to_json(*plan).dump(),
            R"({"documentKind":"handout","documentId":"h-1","title":"t","subject":"s","answerDisplay":"appendix",)"
            R"("showSource":false,"showDifficulty":false,"blocks":[{"kind":"cover","subtitle":null},)"
            R"({"kind":"heading","text":"h","level":3},{"kind":"example","qid":"a","variationQids":[]},)"
            R"({"kind":"practice","qids":["b"]},{"kind":"pageBreak"},{"kind":"knowledgeSummary","text":"k"}]})");

  const std::string head = R"({"documentKind":"handout","title":"t","subject":"s","answerDisplay":"hidden","blocks":)";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {head + R"([{"kind":"Cover"}]})",
       "unknown variant `Cover`, expected one of `cover`, `heading`, `knowledgeSummary`, `example`, `practice`, "
       "`pageBreak` at line 1 column 102"},
      {head + R"([{"text":"x"}]})", "missing field `kind` at line 1 column 99"},
      {head + R"([{"kind":"cover","kind":"cover"}]})", "duplicate field `kind` at line 1 column 109"},
      {head + R"([{"kind":"heading","text":"x","level":256}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 127"},
      {head + R"([{"kind":"practice"}]})", "missing field `qids` at line 1 column 106"},
      {R"({"documentKind":"handout","title":"t","subject":"s","answerDisplay":"shown","blocks":[]})",
       "unknown variant `shown`, expected one of `hidden`, `inline`, `appendix` at line 1 column 75"},
      {R"({"documentKind":"handout","title":"t","subject":"s","answerDisplay":"hidden","showSource":null,"blocks":[]})",
       "invalid type: null, expected a boolean at line 1 column 94"},
  };
  for (const auto& [t, message] : bad) {
    auto r = plan_from_text(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().text(), message) << t;
  }
  // A parsed value has already kept the last of a repeated key.
  auto value = nlohmann::json::parse(head + R"([{"kind":"cover","kind":"pageBreak"}]})");
  auto from_value = plan_from_value(value);
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(from_value->blocks[0], HandoutBlockWire(PageBreakBlock{}));
}

}  // namespace
}  // namespace lorvix::handout_plan
