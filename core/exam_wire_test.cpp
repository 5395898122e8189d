// Tests of the exam plan wire readers: presence, JSON types, integer ranges,
// repeated keys, defaults, and the fixed key order of the writer.
#include "core/exam_wire.hpp"

#include <gtest/gtest.h>

namespace lorvix::exam {
namespace {

// Feeds JSON to the wire readers and compares values and error texts word for word, positions
// included. Many text cases come from with(), which adds keys to this one valid plan, so the
// column in an error follows from the added part. Already parsed values take the other entry
// points, whose errors have no position. The writer is checked on a plan that was itself read from
// text.
constexpr std::string_view kMinimal =
    R"({"name":"n","subject":"s","totalScore":5,"variant":"student","groups":[{"title":"t","items":[{"qid":"a","score":5}]}]})";

// Position 1 is just after the opening brace, so extra must end with its own comma, and its keys
// come before the minimal ones.
std::string with(std::string_view extra) {
  std::string text(kMinimal);
  text.insert(1, extra);
  return text;
}

TEST(ExamWire, ReadsDefaultsAndRefusesWrongTypes) {
  auto plan = plan_from_text(kMinimal);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(plan->allow_missing);
  EXPECT_FALSE(plan->duration_min);
  EXPECT_FALSE(plan->layout);
  EXPECT_EQ(plan->groups[0].items[0].spacing_after_mm, 0);

  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Columns count from 1 and point at the last character read: in {"durationMin":90.0 the number
  // fills columns 16 to 19. 90.0 and 9e1 are whole in value but written as floating point, so both
  // are refused, and 3000000000 is past the int32 maximum of 2147483647. Paper A4 and spacing -4
  // read without error, as value rules do not apply here, and the unknown key extra may even be
  // repeated.
  const std::vector<Case> cases = {
      {with(R"("allowMissing":null,)"), "invalid type: null, expected a boolean at line 1 column 20"},
      {with(R"("durationMin":null,"examId":null,"layout":null,)"), ""},
      {with(R"("durationMin":90,)"), ""},
      {with(R"("durationMin":90.0,)"), "invalid type: floating point `90.0`, expected i32 at line 1 column 19"},
      {with(R"("durationMin":9e1,)"), "invalid type: floating point `90.0`, expected i32 at line 1 column 18"},
      {with(R"("durationMin":3000000000,)"),
       "invalid value: integer `3000000000`, expected i32 at line 1 column 25"},
      {with(R"("durationMin":"90",)"), "invalid type: string \"90\", expected i32 at line 1 column 19"},
      {with(R"("layout":{},)"), "missing field `paper` at line 1 column 12"},
      {with(R"("layout":{"paper":"A4","titlePreset":"x","sealline":false},)"), ""},
      {with(R"("layout":{"paper":"a4","titlePreset":"x"},)"), "missing field `sealline` at line 1 column 42"},
      {with(R"("TotalScore":1,"extra":[1,{"x":2}],"extra":3,)"), ""},
      {with(R"("name":"again",)"), "duplicate field `name` at line 1 column 22"},
      {R"({"name":"n","subject":"s","totalscore":5,"variant":"student","groups":[]})",
       "missing field `totalScore` at line 1 column 73"},
      {R"({"name":"n","subject":"s","totalScore":5,"variant":"student","groups":[]})", ""},
      {R"({"name":"n","subject":"s","totalScore":5,"variant":"student","groups":[{"title":"t","items":[{"qid":"a","score":1,"spacingAfterMm":null}]}]})",
       "invalid type: null, expected i32 at line 1 column 135"},
      {R"({"name":"n","subject":"s","totalScore":5,"variant":"student","groups":[{"title":"t","items":[{"qid":"a","score":1,"spacingAfterMm":-4}]}]})",
       ""},
      {R"([1])", "invalid type: sequence, expected struct ExamPlanWire at line 1 column 0"},
      {R"({"name":"n","subject":"s","totalScore":5,"variant":"student","groups":[7]})",
       "invalid type: integer `7`, expected struct ExamGroupWire at line 1 column 72"},
  };
  for (const Case& c : cases) {
    auto r = plan_from_text(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not asked of a
      // good result.
      EXPECT_TRUE(r) << c.text << "\n" << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST(ExamWire, ValueReadersKeepTheLastKeyAndGiveNoPosition) {
  auto j = nlohmann::json::parse(with(R"("allowMissing":true,)"));
  auto plan = plan_from_value(j);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->allow_missing);
  // A parsed value no longer knows where it stood in the text, so the type error comes without
  // line and column.
  j["totalScore"] = "5";
  EXPECT_EQ(plan_from_value(j).error().text(), "invalid type: string \"5\", expected i32");

  auto groups = groups_from_value(nlohmann::json::parse(R"([{"title":"x","items":[]}])"));
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups_from_value(nlohmann::json::parse(R"({"title":"x"})")).error().text(),
            "invalid type: map, expected a sequence");

  for (const char* text : {"null", "{}"}) {
    const auto value = nlohmann::json::parse(text);
    auto opts = render_opts_from_value(&value);
    ASSERT_TRUE(opts) << text;
    // One check covers the three fields, as an optional counts as true when it holds a value.
    EXPECT_FALSE(opts->allow_missing || opts->keep_intermediates || opts->variant_override);
  }
  EXPECT_TRUE(render_opts_from_value(nullptr));
  const auto bad = nlohmann::json::parse(R"("x")");
  EXPECT_EQ(render_opts_from_value(&bad).error().text(), "invalid type: string \"x\", expected struct RenderOpts");
  // Null for the whole options means the defaults; null for a single flag is a type error.
  const auto null_flag = nlohmann::json::parse(R"({"keepIntermediates":null})");
  EXPECT_FALSE(render_opts_from_value(&null_flag));
}

TEST(ExamWire, WriterEmitsEveryKeyInOrder) {
  // The layout keys are given in reverse, so the expected output shows that the writer follows its
  // own order and not the input's.
  auto plan = plan_from_text(with(R"("layout":{"sealline":true,"titlePreset":"compact","paper":"a4"},)"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(to_json(*plan).dump(),
            R"({"examId":null,"name":"n","subject":"s","totalScore":5,"examDate":null,"durationMin":null,)"
            R"("notice":null,"variant":"student","template":null,"groups":[{"title":"t","instruction":null,)"
            R"("items":[{"qid":"a","score":5,"spacingAfterMm":0}]}],)"
            R"("layout":{"paper":"a4","titlePreset":"compact","sealline":true},"allowMissing":false})");
}

TEST(ExamWire, ParseVariantNormalises) {
  const std::vector<std::pair<std::string_view, ExamVariant>> ok = {
      {"student", ExamVariant::student},         {" Teacher ", ExamVariant::teacher},
      {"answers_only", ExamVariant::answersOnly}, {"answersOnly", ExamVariant::answersOnly},
      {"ANSWERS-ONLY", ExamVariant::answersOnly}, {"Answers\u3000Only", ExamVariant::answersOnly},
      {"MIXED", ExamVariant::mixed},
  };
  for (const auto& [text, variant] : ok) {
    auto r = parse_variant(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, variant) << text;
  }
  // The capital Ä must be lowered too, which an ASCII-only conversion would miss.
  EXPECT_EQ(parse_variant("Ä-Paper").error().text(),
            "[E_CMD_PARSE] variant 值无效: äpaper,允许: student/teacher/answersOnly/mixed");
}

}  // namespace
}  // namespace lorvix::exam
