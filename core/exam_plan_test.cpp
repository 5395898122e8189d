// Tests of the exam plan: rule failures collected together, the conversion's
// early failures, the text helpers, and whole exam sources against files.
#include "core/exam_plan.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/exam_template.hpp"

namespace lorvix::exam_plan {
namespace {

// Holds the exam plan to exact results: failure lists, error texts, IDs and finished LaTeX. The
// rule cases each break a fresh valid plan with one edit, so the reported list follows from that
// edit alone. The conversion test instead changes one wire record step by step, and faults from
// earlier steps stay in it. The source tests hand a plan and a preamble to the renderer, then
// compare the text with files or search it for single lines.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Scores 3 and 7 add up to the total of 10; an edit that changes scores has to keep that sum, or
// the mismatch message joins its expected list. The variant keeps its default, which the exam date
// test below sees as student.
ExamPlan valid_plan() {
  return ExamPlan{
      .name = "测验",
      .subject = "数学",
      .groups = {ExamGroup{.title = "一", .items = {{"a", 3, 0}, {"b", 7, 10}}, .instruction = std::nullopt}},
      .total_score = 10,
  };
}

exam::ExamPlanWire valid_wire() {
  return exam::ExamPlanWire{
      .name = "测验",
      .subject = "数学",
      .total_score = 10,
      .variant = "teacher",
      .groups = {exam::ExamGroupWire{.title = "一", .instruction = {}, .items = {{"a", 3, 0}, {"b", 7, 10}}}},
  };
}

TEST(ExamPlanValidate, CollectsEveryFailureInCheckOrder) {
  struct Case {
    const char* what;
    void (*edit)(ExamPlan&);
    std::vector<std::string> failures;
  };
  // The name cases repeat a character of three UTF-8 bytes: 200 of them are 600 bytes and still
  // pass, so the limit counts characters, not bytes.
  const std::vector<Case> cases = {
      {"valid", [](ExamPlan&) {}, {}},
      {"three at once",
       [](ExamPlan& p) {
         // With no groups the sum is 0 and equals this total, so the sum rule has nothing to
         // report.
         p.total_score = 0;
         p.groups.clear();
         p.template_id = "a b";
       },
       {"[E_CMD_PARSE] total_score 必须 ≥ 1", "[E_CMD_PARSE] groups 至少 1 个",
        "[E_CMD_PARSE] template \"a b\" 非法字符集,允许 [a-zA-Z0-9_-]"}},
      {"name of 200 characters", [](ExamPlan& p) { p.name = repeat("题", 200); }, {}},
      {"name of 201 characters", [](ExamPlan& p) { p.name = repeat("题", 201); },
       {"[E_CMD_PARSE] name 必须非空且 ≤ 200 字符"}},
      {"header fields",
       [](ExamPlan& p) {
         p.exam_id = "Bad/Id";
         p.name = "a\nb";
         p.notice = "x\ry";
         p.subject = "";
         p.template_id = std::string(65, 'a');
       },
       {"[E_CMD_PARSE] exam_id \"Bad/Id\" 非法，允许 [a-z0-9-] 长度 1..=64", "[E_CMD_PARSE] name 不能含换行",
        "[E_CMD_PARSE] notice 不能含换行（多行用 LaTeX `\\\\` 表达）", "[E_CMD_PARSE] subject 必须非空",
        "[E_CMD_PARSE] template 长度必须 1..=64"}},
      {"subject with a line break", [](ExamPlan& p) { p.subject = "数\n学"; },
       {"[E_CMD_PARSE] subject 不能含换行"}},
      {"duplicate qid and negative score",
       [](ExamPlan& p) {
         // 11 and -1 still sum to 10, which keeps the sum rule quiet.
         p.groups[0].items = {{"a", 11, 0}, {"a", -1, 0}};
       },
       {"[E_CMD_PARSE] qid \"a\" 在 plan 内重复出现", "[E_CMD_PARSE] item(a).score 必须 ≥ 0"}},
      {"several failures of one item, empty group skipped",
       [](ExamPlan& p) {
         p.groups.insert(p.groups.begin(), ExamGroup{.title = "空\"组", .items = {}, .instruction = {}});
         // The insert above moved the original group to index 1. The second A_1 is reported for
         // its characters and as a repeat, so a badly formed ID is remembered too. Scores -2 and
         // 12 still sum to 10.
         p.groups[1].items = {{"A_1", -2, 101}, {"A_1", 12, -1}};
       },
       {"[E_CMD_PARSE] group \"空\\\"组\" items 至少 1 项", "[E_CMD_PARSE] qid \"A_1\" 非法字符集",
        "[E_CMD_PARSE] item(A_1).score 必须 ≥ 0", "[E_CMD_PARSE] item(A_1).spacing_after_mm 必须在 0..=100 之间",
        "[E_CMD_PARSE] qid \"A_1\" 非法字符集", "[E_CMD_PARSE] qid \"A_1\" 在 plan 内重复出现",
        "[E_CMD_PARSE] item(A_1).spacing_after_mm 必须在 0..=100 之间"}},
      {"spacing 100 passes", [](ExamPlan& p) { p.groups[0].items[1].spacing_after_mm = 100; }, {}},
      {"sum saturates",
       [](ExamPlan& p) {
         // 2147483647 + 5 does not fit an int32; the sum is expected to stop at the maximum and so
         // match the total.
         p.groups[0].items = {{"a", 2147483647, 0}, {"b", 5, 0}};
         p.total_score = 2147483647;
       },
       {}},
      {"sum differs", [](ExamPlan& p) { p.total_score = 11; },
       {"[E_CMD_PARSE] 分值不一致：items sum=10 ≠ total_score=11"}},
  };
  for (const Case& c : cases) {
    ExamPlan plan = valid_plan();
    c.edit(plan);
    EXPECT_EQ(plan.validate(), c.failures) << c.what;
  }
}

TEST(ExamPlanTryFrom, LayoutAndVariantFailAloneThenRulesTogether) {
  auto wire = valid_wire();
  auto plan = ExamPlan::try_from(wire);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->variant, ExamVariant::teacher);
  EXPECT_EQ(plan->groups[0].items[1].spacing_after_mm, 10);

  // The three rule failures come back as one error joined by "; ". The code stands twice at the
  // start because the error puts its own in front of messages that already carry one.
  wire.total_score = 0;
  wire.groups.clear();
  wire.template_id = "a b";
  EXPECT_EQ(ExamPlan::try_from(wire).error(),
            "[E_CMD_PARSE] [E_CMD_PARSE] total_score 必须 ≥ 1; [E_CMD_PARSE] groups 至少 1 个; "
            "[E_CMD_PARSE] template \"a b\" 非法字符集,允许 [a-zA-Z0-9_-]");

  // This variant name is accepted, so the layout is the one early fault; the broken total and
  // groups are still in the wire but go unreported.
  wire.variant = "Answers Only";
  wire.layout = exam::ExamLayoutWire{.paper = "a4", .title_preset = "Compact", .sealline = false};
  EXPECT_EQ(ExamPlan::try_from(wire).error(), "[E_CMD_PARSE] layout.titlePreset \"Compact\" 无效");
  // The preset is still wrong here, which shows that paper is checked before it.
  wire.layout->paper = "A4";
  EXPECT_EQ(ExamPlan::try_from(wire).error(), "[E_CMD_PARSE] layout.paper \"A4\" 无效，仅支持 a4");
  wire.layout.reset();
  wire.variant = "exam paper";
  EXPECT_EQ(ExamPlan::try_from(wire).error(),
            "[E_CMD_PARSE] variant 值无效: exampaper,允许: student/teacher/answersOnly/mixed");
}

TEST(ExamPlanText, EscapeIdsAndPreamble) {
  EXPECT_EQ(latex_escape("50% & ~x_1\r\nnext"), "50\\% \\& \\textasciitilde{}x\\_1\\\\next");
  EXPECT_EQ(latex_escape("a\\b^{c}#$\tz\x01\r\x7f"), "a\\textbackslash{}b\\textasciicircum{}\\{c\\}\\#\\$\tz\x7f");

  EXPECT_TRUE(validate_id(std::string(64, 'a')));
  EXPECT_EQ(validate_id("").error(), "[E_CMD_PARSE] exam_id \"\" 非法，允许 [a-z0-9-] 长度 1..=64");
  EXPECT_FALSE(validate_id(std::string(65, 'a')));
  EXPECT_FALSE(validate_id("a.b"));

  EXPECT_EQ(generate_exam_id("期中考试", "", 0), "exam-000000");
  // The subject steps in when the name yields no usable characters. 46655 is 36^3 - 1, hence zzz
  // in base 36, padded with zeros to six digits.
  EXPECT_EQ(generate_exam_id("期中考试", "Grade 7 Math", 46655), "grade-7-math-000zzz");
  // The suffix wraps at 36^6, so 5 * 36^6 + 1 leaves 1. ULL keeps the product in 64 bits.
  EXPECT_EQ(generate_exam_id("Final -- Exam!", "x", 36ULL * 36 * 36 * 36 * 36 * 36 * 5 + 1), "final-exam-000001");
  // A hyphen and six digits leave 57 of the 64 characters for the stem. Cut there, it would end in
  // the hyphen after the 56 letters, and the expected ID has just one hyphen before the suffix.
  const std::string long_id = generate_exam_id(std::string(56, 'a') + " b c", "", 7);
  EXPECT_EQ(long_id, std::string(56, 'a') + "-000007");
  EXPECT_TRUE(validate_id(generate_exam_id(std::string(300, 'x'), "", 99)));

  using exam_template::Paper;
  using exam_template::TemplateConfig;
  EXPECT_EQ(exam_template::render_preamble(TemplateConfig{}),
            "\\documentclass[a4paper, zihao=-4]{exam-zh}\n\\usepackage{lorvix-macros}\n");
  EXPECT_EQ(exam_template::render_preamble(TemplateConfig{.zihao = "5", .paper = Paper::A3, .sealline = true}),
            "\\documentclass[zihao=5]{exam-zh}\n\\usepackage{lorvix-macros}\n\\examsetup{\n  page/size=a3paper,\n"
            "  sealline/show=true,\n}\n");
  EXPECT_EQ(exam_template::render_preamble(TemplateConfig{.sealline = true}),
            "\\documentclass[a4paper, zihao=-4]{exam-zh}\n\\usepackage{lorvix-macros}\n\\examsetup{\n"
            "  sealline/show=true,\n}\n");
  // An empty raw preamble is still a present one: it replaces the default and gains the line feed.
  EXPECT_EQ(exam_template::render_preamble(TemplateConfig{.raw_preamble = ""}), "\n");
  EXPECT_EQ(exam_template::render_preamble(TemplateConfig{.raw_preamble = "x\n"}), "x\n");
}

std::string read_file(const std::string& path) {
  // Binary mode keeps line endings as stored, which a byte comparison needs. A file that cannot be
  // opened reads as empty text and so surfaces later as a parse failure or a mismatch.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExamSource, MatchesExpectedFilesByteForByte) {
  using exam_template::Paper;
  using exam_template::TemplateConfig;
  const std::vector<std::pair<std::string, TemplateConfig>> cases = {
      {"basic", TemplateConfig{}},
      {"full", TemplateConfig{.zihao = "5", .paper = Paper::A3, .sealline = true}},
      {"mixed", TemplateConfig{.raw_preamble = "\\documentclass{article}\n\\usepackage{ctex}"}},
  };
  const std::string dir = std::string(LORVIX_SOURCE_DIR) + "/tests/fixtures/exam/";
  for (const auto& [name, config] : cases) {
    auto wire = exam::plan_from_text(read_file(dir + name + ".plan.json"));
    ASSERT_TRUE(wire) << name << ": " << wire.error();
    // The renderer takes the preset as a separate argument, so it is read from the wire, with
    // standard when there is no layout.
    const std::string preset = wire->layout ? wire->layout->title_preset : "standard";
    auto plan = ExamPlan::try_from(*wire);
    ASSERT_TRUE(plan) << name << ": " << plan.error();
    // A fixed time text keeps the output the same from run to run.
    const std::string source = render_exam_source_with_title_preset(*plan, exam_template::render_preamble(config),
                                                                    "2026-12-18T09:00:00Z", preset);
    EXPECT_EQ(source, read_file(dir + name + ".tex")) << name;
  }
}

TEST(ExamSource, PlanTextsKeepTheirLatexButNotWhatWouldBreakThePaper) {
  // Backslashes are read in pairs: \% is already escaped, but in \\% the two backslashes belong
  // together and the percent sign still needs its own. Underscores stay bare inside math, and an
  // unpaired brace or dollar is escaped while paired ones are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"及格率 50% 卷", "及格率 50\\% 卷"},
      {"已转义 50\\% 与 \\\\% 后", "已转义 50\\% 与 \\\\\\% 后"},
      {"A#1 & B", "A\\#1 \\& B"},
      {"x_1 与 $x_1^2$ 和 \\(a_b\\) 与 $$c_d$$ 2^3", "x\\_1 与 $x_1^2$ 和 \\(a_b\\) 与 $$c_d$$ 2\\textasciicircum{}3"},
      {"\\textbf{期中} {考试", "\\textbf{期中} \\{考试"},
      {"多了} 一个", "多了\\} 一个"},
      {"价格 $5 与 $x$", "价格 $5 与 $x\\$"},
      {"\\write18{x} 照旧", "\\write18{x} 照旧"},
  };
  for (const auto& [written, escaped] : cases) EXPECT_EQ(escape_breaking_tex(written), escaped) << written;

  ExamPlan plan = valid_plan();
  plan.name = "及格率 50% 卷";
  plan.notice = "满分 100%";
  plan.groups.front().title = "一、选择题（每题 5%）";
  plan.groups.front().instruction = "共 #3 题";
  const std::string source = render_exam_source_with_title_preset(plan, "", "t", "standard");
  EXPECT_NE(source.find("\\lorvixname{及格率 50\\% 卷}\n"), std::string::npos) << source;
  EXPECT_NE(source.find("\\lorvixnotice{满分 100\\%}\n"), std::string::npos) << source;
  EXPECT_NE(source.find("{一、选择题（每题 5\\%）}[共 \\#3 题]\n"), std::string::npos) << source;
  // A percent sign has no effect inside a LaTeX comment, so the header can show the plan's own
  // text.
  EXPECT_NE(source.find("%% name: \"及格率 50% 卷\"\n"), std::string::npos) << "the header keeps the text as written";
}

TEST(ExamSource, DateWithALineBreakStaysInsideTheHeaderComment) {
  ExamPlan plan = valid_plan();
  // A backslash followed by a real line feed. In the header the feed must become a space, or the
  // rest of the date would leave the comment and be typeset; the body command keeps it.
  plan.exam_date = "12月\\\n18日";
  const std::string source = render_exam_source_with_title_preset(plan, "", "t", "standard");
  EXPECT_NE(source.find("%% exam_date: 12月\\ 18日\n%% variant: student\n"), std::string::npos);
  EXPECT_NE(source.find("\\lorvixexamdate{12月\\\n18日}\n"), std::string::npos);
}

}  // namespace
}  // namespace lorvix::exam_plan
