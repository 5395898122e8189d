// Rule tables for the lint: each rule's message, line and severity, its
// boundary cases, the fixed order of findings and the file-system rules.
#include "core/lint.hpp"

#include <gtest/gtest.h>

#include "tests/support/sample_library.hpp"
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace lorvix::lint {
namespace {

namespace fs = std::filesystem;

// The files beside a source as the application shows them to the lint.
struct DiskFiles final : Files {
  bool exists(const fs::path& p) const override {
    // The error_code overload is used so that a failed lookup comes back as false instead of an
    // exception; the code in ec is dropped, so an unreadable path and an absent one look alike to
    // the lint.
    std::error_code ec;
    return fs::exists(p, ec);
  }
  bool is_directory(const fs::path& p) const override {
    std::error_code ec;
    return fs::is_directory(p, ec);
  }
  std::vector<std::string> names(const fs::path& dir) const override {
    std::vector<std::string> out;
    std::error_code ec;
    // When the folder cannot be opened, the constructor sets ec and yields an end iterator, so the
    // loop runs zero times and the result is empty. Only the last path component is kept, and
    // subfolders are listed like files.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
  }
};
// Holds no state, so the tests can share one instance. Passing its address turns the file checks
// on, passing nullptr turns them off.
const DiskFiles kDisk;


// Flattens a finding to code|line|severity|message, with |kind added only when a kind is set, as
// in "V-ID|0|E|...|dup". The expected rows in the tables are compared with this text exactly, so a
// change of field order or separator here breaks them all.
std::string show(const Finding& f) {
  const char sev = f.severity == FindingSeverity::Error ? 'E' : f.severity == FindingSeverity::Warning ? 'W' : 'I';
  std::string s = std::string(f.code) + "|" + std::to_string(f.line) + "|" + sev + "|" + f.message;
  if (f.kind) s += "|" + std::string(*f.kind);
  return s;
}

// Keeps the order of the findings, so that comparing the result with a row list also checks the
// order in which the rules report.
std::vector<std::string> show(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(show(f));
  return out;
}

// A clean source with extra META lines and a body; the question tag is on
// line 6 + the number of extra lines.
std::string source(std::string_view extra_meta, std::string_view body, std::string_view type = "解答题") {
  std::string s = "%%LORVIX-META v=0.1\n%% id: q-1\n%% type: " + std::string(type) + "\n%% subject: 数学\n";
  // Extra metadata must bring its own newline after each line; without it the end marker would be
  // glued to the last value.
  s += extra_meta;
  s += "%%END-META\n\\begin{question}\n";
  s += body;
  s += "\n\\end{question}\n";
  return s;
}

using Rows = std::vector<std::string>;

// One row of a rule table. The expected list is complete and ordered, so an empty list means that
// the text must give no finding at all.
struct Case {
  std::string name;
  std::string text;
  Rows expected;
};

// Runs each text through lint_snippet, so tables used with it can't cover duplicate ids or the
// existence of media; those need lint_with_flag with a Files object.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the case name to a failure message. The check below is an EXPECT, so one failing row
    // does not keep the later ones from running.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(lint_snippet(c.text)), c.expected);
  }
}

// In each source the answer agrees with the body: [b] matches the star on the second item despite
// its lower case, and the empty second entry of the fill answer stands for the bare \fillin,
// giving two entries for two blanks.
TEST(Lint, CleanSourcesGiveNothing) {
  run_cases({
      {"solve", source("", "求 $x$。"), {}},
      {"choice", source("%% answer: [b]\n", "选\n\\begin{choices}\n\\item a\n\\item* b\n\\end{choices}", "单选题"), {}},
      {"judge", source("%% answer: true\n", "对吗\\paren[\\true]", "判断题"), {}},
      {"fill", source("%% answer: [x, \"\"]\n", "填 \\fillin[x] 与 \\fillin", "填空题"), {}},
  });
}

TEST(Lint, EmptyTextGivesMetaRequiredAndStructureInOrder) {
  EXPECT_EQ(show(lint_snippet("")), (Rows{
                                        "V-META|0|E|缺少 `%%LORVIX-META` 元数据块",
                                        "V-REQ|0|E|缺少必填字段：`id`",
                                        "V-REQ|0|E|缺少必填字段：`type`",
                                        "V-REQ|0|E|缺少必填字段：`subject`",
                                        "V-STRUCT|0|E|缺少 \\begin{question} 题干",
                                    }));
}

TEST(Lint, ReaderFindingsComeBetweenPreambleAndSchema) {
  // The line "%% note" has no colon and is reported with its own line, 3. Neither that nor the
  // unsupported version ends the run: the required keys and the structure are still checked after
  // them.
  EXPECT_EQ(show(lint_snippet("\\usepackage{x}\n%%LORVIX-META v=0.2\n%% note\n%%END-META\n")),
            (Rows{
                "V-PREAMBLE|1|E|题文件不应包含导言区命令 `\\usepackage`：文档类与宏包由排版模板集中管理，题文件只写正文",
                "V-META|3|E|元数据行无法解析为 `key: value`：note",
                "V-SCHEMA|0|E|不支持的 schema 版本 v=0.2（当前支持：0.1）",
                "V-REQ|0|E|缺少必填字段：`id`",
                "V-REQ|0|E|缺少必填字段：`type`",
                "V-REQ|0|E|缺少必填字段：`subject`",
                "V-STRUCT|0|E|缺少 \\begin{question} 题干",
            }));
}

TEST(Lint, LineEndsAreReportedAndFixed) {
  IdRegistry reg;
  std::string crlf = source("", "a");
  std::string with_cr;
  // Doubles each line end into CR LF. Both branches build a std::string because the conditional
  // operator needs a common type for the pair and the single character.
  for (char c : crlf) with_cr += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto out = lint_with_flag("<x>", with_cr, reg, nullptr, false);
  // The text holds many carriage returns but gives a single warning for the whole text, and no
  // other rule is upset by them.
  EXPECT_EQ(show(out.findings), (Rows{"V-ENC|0|W|含 CR/CRLF 换行，应为 LF（可自动修复）"}));
  EXPECT_EQ(out.fixed_text, crlf);

  // Mixes a lone CR with a CR LF pair. Each must become exactly one LF; replacing every CR by
  // itself would turn the pair into two and give "a\nb\n\nc".
  out = lint_with_flag("<x>", "a\rb\r\nc", reg, nullptr, false);
  EXPECT_EQ(out.fixed_text, "a\nb\nc");
  // Text that already uses LF leaves fixed_text unset, so a caller can tell that there is nothing
  // to rewrite.
  EXPECT_FALSE(lint_with_flag("<x>", crlf, reg, nullptr, false).fixed_text);
}

TEST(Lint, SingleQuestionAndAnalysisTags) {
  // The body closes the question opened by source() and opens another, which source() then closes,
  // so the tags stay balanced while the text holds two questions.
  const std::string two = source("", "a\n\\end{question}\n\\begin{question}\nb");
  run_cases({
      {"two meta lines", source("", "a\n  %%LORVIX-META v=0.1"),
       {"V-SINGLE-Q|0|E|多题文件格式已移除，请手动拆分为单题文件"}},
      {"old marker", "%%LORVIX-Q\n" + source("", "a"), {"V-SINGLE-Q|0|E|多题文件格式已移除，请手动拆分为单题文件"}},
      {"commented second question", source("", "a\n% \\begin{question}"), {}},
  });
  auto two_q = show(lint_snippet(two));
  // Stops the test here when there are no rows, because indexing an empty vector below would be
  // undefined behaviour. Only the first row is compared, as a second question can also bring
  // structure findings.
  ASSERT_FALSE(two_q.empty());
  EXPECT_EQ(two_q[0], "V-SINGLE-Q|0|E|多题文件格式已移除，请手动拆分为单题文件");

  const std::string tags = source("",
                                  "a\n%%ANALYSIS:audio:a1\n%%ANALYSIS:audio:a1\n%%ANALYSIS:video\n%%ANALYSIS:audio:a1\n"
                                  "%%ANALYSIS:video\n%%ANALYSIS:audio:a2");
  EXPECT_EQ(show(lint_snippet(tags)),
            (Rows{
                "V-ANALYSIS-DUP|9|E|解析块 audio:a1 与第 8 行重复，同一题内 type:label 组合不可重复",
                "V-ANALYSIS-DUP|11|E|解析块 audio:a1 与第 8 行重复，同一题内 type:label 组合不可重复",
                "V-ANALYSIS-DUP|12|E|解析块 video:（无标签） 与第 10 行重复，同一题内 type:label 组合不可重复",
            }));
}

TEST(Lint, PreambleCommandsOutsideCommentsAndIffalse) {
  const std::string msg = "题文件不应包含导言区命令 `\\usepackage`：文档类与宏包由排版模板集中管理，题文件只写正文";
  run_cases({
      {"after percent", source("", "% \\usepackage{x}"), {}},
      {"in iffalse", source("", "\\iffalse\n\\usepackage{x}\n\\fi"), {}},
      {"in else part", source("", "\\iffalse\na\n\\else\n\\usepackage{x}\n\\fi"), {"V-PREAMBLE|10|E|" + msg}},
      {"escaped", source("", "\\\\usepackage{x}"), {}},
      {"longer name", source("", "\\usepackagex{x}"), {}},
      {"unterminated iffalse hides nothing", source("", "\\iffalse\n\\usepackage{x}"), {"V-PREAMBLE|8|E|" + msg}},
  });
  const std::string doc = "%%LORVIX-META v=0.1\n%% id: q\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
                          "\\begin{document}\n\n\\documentclass{article}\n\\end{document}\n";
  auto rows = show(lint_snippet(doc));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0],
            "V-PREAMBLE|7|E|题文件不应包含导言区命令 `\\begin{document}`：文档类与宏包由排版模板集中管理，题文件只写正文");
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.starts_with("V-PREAMBLE"); }), 1);
}

TEST(Lint, FindCommandRules) {
  // The match inside \fill at 0 is rejected because a letter follows the name, so the search goes
  // on to the real command at 6. A digit, as in \fi1, does end a command name.
  EXPECT_EQ(find_command("\\fill \\fi}", "\\fi", 0), 6u);
  EXPECT_EQ(find_command("\\fillin", "\\fi", 0), std::nullopt);
  EXPECT_EQ(find_command("\\fi1", "\\fi", 0), 0u);
  // Backslashes pair up from the left. After two of them the letters are plain text, so the hit is
  // the later command at 10; with three, the first two form a pair and the third starts the
  // command at 2.
  EXPECT_EQ(find_command("\\\\iffalse \\iffalse", "\\iffalse", 0), 10u);
  EXPECT_EQ(find_command("\\\\\\iffalse", "\\iffalse", 0), 2u);
  // A name ending in a brace is already complete, so the letter after it does not matter.
  EXPECT_EQ(find_command("\\begin{document}x", "\\begin{document}", 0), 0u);
}

TEST(Lint, SchemaVersions) {
  auto with_version = [](std::string_view v) {
    std::string s = source("", "a");
    // Swaps the first line for the given one. The substring starts at the newline itself, so the
    // new first line stays separate from the id line.
    return std::string(v) + s.substr(s.find('\n'));
  };
  const std::string none = "V-SCHEMA|0|E|`%%LORVIX-META` 行缺少版本声明（应为 `%%LORVIX-META v=0.1`）";
  run_cases({
      {"no v=", with_version("%%LORVIX-META"), {none}},
      {"00.01", with_version("%%LORVIX-META v=00.01"), {}},
      {"+0.1", with_version("%%LORVIX-META v=+0.1"), {}},
  });
  // The two parts are compared as numbers and not as text: 00.01 passes above since it reads as 0
  // and 1, while 0.10 fails because 10 is not 1. Exactly two parts are needed, and an empty value
  // after v= counts as unsupported, not as missing.
  for (std::string v : {"0.2", "0.1.0", "0", "1.0", "0.10", "0. 1", ""}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(show(lint_snippet(with_version("%%LORVIX-META v=" + v))),
              (Rows{"V-SCHEMA|0|E|不支持的 schema 版本 v=" + v + "（当前支持：0.1）"}));
  }
}

TEST(Lint, RequiredKeysAndIds) {
  // Unlike source(), this leaves the whole metadata block to the case, so that required keys can
  // be malformed or left out.
  auto meta = [](std::string_view lines) {
    return "%%LORVIX-META v=0.1\n" + std::string(lines) + "%%END-META\n\\begin{question}\na\n\\end{question}\n";
  };
  // One character over the limit of 64. Dropping one with substr(1) gives the longest id that is
  // still allowed, so both sides of the boundary are covered.
  const std::string long_id(65, 'a');
  // A required key that fails its own check gives just that finding: the list as id brings no V-ID
  // row and the empty type no V-TYPE row. The digits of the reserved names start at 1, so com0
  // passes.
  run_cases({
      {"list and empty", meta("%% id: [a, b]\n%% type: \"\"\n%% subject: 3\n"),
       {"V-REQ|0|E|必填字段必须是标量（不能是数组）：`id`", "V-REQ|0|E|必填字段为空：`type`"}},
      {"charset", meta("%% id: Q-1\n%% type: 解答题\n%% subject: 数学\n"), {"V-ID|0|E|id 仅允许 [a-z0-9-]：`Q-1`|charset"}},
      {"length", meta("%% id: " + long_id + "\n%% type: 解答题\n%% subject: 数学\n"),
       {"V-ID|0|E|id 长度上限 64（实际 65）：`" + long_id + "`|len"}},
      {"64 is fine", meta("%% id: " + long_id.substr(1) + "\n%% type: 解答题\n%% subject: 数学\n"), {}},
      {"reserved", meta("%% id: nul\n%% type: 解答题\n%% subject: 数学\n"),
       {"V-ID|0|E|id 不能是 Windows 保留设备名（con/prn/aux/nul/com1-9/lpt1-9）：`nul`|reserved"}},
      {"com0 and console are allowed", meta("%% id: com0\n%% type: 解答题\n%% subject: 数学\n"), {}},
      {"lpt9", meta("%% id: lpt9\n%% type: 解答题\n%% subject: 数学\n"),
       {"V-ID|0|E|id 不能是 Windows 保留设备名（con/prn/aux/nul/com1-9/lpt1-9）：`lpt9`|reserved"}},
  });
}

TEST(Lint, DuplicateIdsOnlyWithFileChecks) {
  IdRegistry reg;
  const std::string text = source("", "a");
  EXPECT_TRUE(lint_with_flag("a/source.lrq", text, reg, &kDisk, false).findings.empty());
  EXPECT_EQ(show(lint_with_flag("b/source.lrq", text, reg, &kDisk, false).findings),
            (Rows{"V-ID|0|E|id 重复：`q-1`（另见 a/source.lrq）|dup"}));
  // The third file is told about b and not a, because the registry entry is overwritten by each
  // file that uses the id, even when that use was itself a duplicate.
  EXPECT_EQ(show(lint_with_flag("c/source.lrq", text, reg, &kDisk, false).findings),
            (Rows{"V-ID|0|E|id 重复：`q-1`（另见 b/source.lrq）|dup"}));
  // Without a Files object the registry is neither consulted nor filled, so linting unsaved text
  // can't make a later file look like a duplicate.
  IdRegistry off;
  lint_with_flag("a/source.lrq", text, off, nullptr, false);
  EXPECT_TRUE(lint_with_flag("b/source.lrq", text, off, nullptr, false).findings.empty());
  EXPECT_TRUE(off.empty());
}

TEST(Lint, VocabularyDifficultyAndStatistics) {
  auto one = [](std::string line) { return source(line + "\n", "a"); };
  // Quoted numbers are accepted where they parse, but difficulty must be a whole number: 80.0 is
  // read as floating, shown as 80 and still refused. NaN needs its own rows because ordered
  // comparisons with it are false, so a plain "below minimum or above maximum" test would let it
  // through. Unparsable text is reported for p_value but ignored for attempts.
  run_cases({
      {"unknown type", source("", "a", "选做题"), {"V-TYPE|0|W|type `选做题` 不在推荐词表内"}},
      {"difficulty 80 as text", one("%% difficulty: \"80\""), {}},
      {"difficulty +80", one("%% difficulty: +80"), {}},
      {"difficulty 101", one("%% difficulty: 101"), {"V-DIFF|0|W|difficulty=101，应在 0–100 范围内"}},
      {"difficulty -1", one("%% difficulty: -1"), {"V-DIFF|0|W|difficulty=-1，应在 0–100 范围内"}},
      {"difficulty 80.0", one("%% difficulty: 80.0"), {"V-DIFF|0|W|difficulty 应为整数 0–100，当前值 `80` 无法解析"}},
      {"difficulty list", one("%% difficulty: [1]"), {"V-DIFF|0|W|difficulty 应为整数 0–100，当前值 `` 无法解析"}},
      {"p_value 1", one("%% p_value: 1"), {}},
      {"p_value 1.01", one("%% p_value: 1.01"), {"V-STAT|0|W|p_value=1.01，应在 [0, 1] 范围内"}},
      {"p_value abc", one("%% p_value: abc"), {"V-STAT|0|W|p_value 应为数值，当前值 `abc` 无法解析"}},
      {"p_value quoted", one("%% p_value: \"0.5\""), {}},
      {"p_value nan", one("%% p_value: nan"), {"V-STAT|0|W|p_value=NaN，应在 [0, 1] 范围内"}},
      {"p_value true", one("%% p_value: true"), {}},
      {"discrimination -2", one("%% discrimination: -2"), {"V-STAT|0|W|discrimination=-2，应在 [-1, 1] 范围内"}},
      {"discrimination -1", one("%% discrimination: -1"), {}},
      {"attempts -3", one("%% attempts: -3"), {"V-STAT|0|W|attempts=-3，不应为负"}},
      {"attempts text", one("%% attempts: many"), {}},
      {"ci95 order", one("%% ci95: [0.2, 0.1]"), {"V-STAT|0|W|ci95 下界应 ≤ 上界，当前 [0.2, 0.1]"}},
      {"ci95 bad upper", one("%% ci95: [0.1, x]"), {"V-STAT|0|W|ci95 上界 `x` 无法解析为数值"}},
      {"ci95 both bad", one("%% ci95: [y, x]"),
       {"V-STAT|0|W|ci95 下界 `y` 无法解析为数值", "V-STAT|0|W|ci95 上界 `x` 无法解析为数值"}},
      {"ci95 nan", one("%% ci95: [nan, 0.5]"), {"V-STAT|0|W|ci95 含 NaN，下界=`nan` 上界=`0.5`"}},
      {"ci95 range", one("%% ci95: [0, 2]"), {"V-STAT|0|W|ci95 两值应在 [0, 1] 范围内，当前 [0, 2]"}},
      {"ci95 length", one("%% ci95: [0.1]"), {"V-STAT|0|W|ci95 应为两值数组 [下界, 上界]，当前长度 1"}},
      {"ci95 scalar", one("%% ci95: 0.1"), {"V-STAT|0|W|ci95 应为 [下界, 上界] 两值数组"}},
      {"sources alone", one("%% answer_sources_name: [a]"),
       {"V-ANS-SRC|0|W|answer_sources_name 与 answer_sources_answer 须同时存在、均为数组，且长度相等"}},
      {"sources unequal", source("%% answer_sources_name: [a, b]\n%% answer_sources_answer: [a, b, c]\n", "a"),
       {"V-ANS-SRC|0|W|answer_sources_name 与 answer_sources_answer 须同时存在、均为数组，且长度相等"}},
      {"sources equal", source("%% answer_sources_name: [a, b]\n%% answer_sources_answer: [a, b]\n", "a"), {}},
  });
}

TEST(Lint, MetaAsI64) {
  EXPECT_EQ(meta_as_i64(MetaValue::integer(-4)), -4);
  EXPECT_EQ(meta_as_i64(MetaValue::str("+80")), 80);
  // The two limits of the range: the smallest 64-bit value must parse, and one past the largest
  // must give nullopt instead of wrapping round or being clamped.
  EXPECT_EQ(meta_as_i64(MetaValue::str("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(meta_as_i64(MetaValue::str("9223372036854775808")), std::nullopt);
  EXPECT_EQ(meta_as_i64(MetaValue::str("-")), std::nullopt);
  EXPECT_EQ(meta_as_i64(MetaValue::str(" 1")), std::nullopt);
  // A floating value is refused even when it is whole, in line with the "difficulty 80.0" row
  // above.
  EXPECT_EQ(meta_as_i64(MetaValue::floating(1.0)), std::nullopt);
}

TEST(Lint, EnvironmentAndMathBalance) {
  // The wrapper from source() adds one balanced pair, so the first case counts 3 begins (question
  // and two choices) against 2 ends. Its unclosed outer choices also means that no complete
  // environment is found, which brings the structure row as well. For dollars and brackets, an
  // even run of backslashes in front escapes nothing, so "\\$" still counts as a dollar.
  run_cases({
      {"choices twice, one end", source("%% answer: [A]\n", "\\begin{choices}\\begin{choices}\\item* a\\end{choices}", "单选题"),
       {"V-ENV|0|E|\\begin 与 \\end 数量不匹配：3 vs 2", "V-ENV|0|E|\\begin{choices} 与 \\end{choices} 数量不匹配：2 vs 1",
        "V-STRUCT|7|E|type `单选题` 为选择型，但正文无 choices 环境"}},
      {"escaped dollar", source("", "$a$ \\$5"), {}},
      {"dollar after double backslash", source("", "$x$ \\\\$ y"),
       {"V-MATH|0|W|未转义的 $ 数量为奇数（3），行内公式可能未配对"}},
      {"paren math", source("", "\\(x"), {"V-MATH|0|W|\\( 与 \\) 数量不匹配：1 vs 0"}},
      {"bracket math", source("", "\\[x\\]\\]"), {"V-MATH|0|W|\\[ 与 \\] 数量不匹配：1 vs 2"}},
      // A row break with its space is no display: only a backslash that is
      // not itself escaped opens or closes one.
      {"row break with space", source("", "\\begin{aligned}a&=1\\\\[1ex]b&=2\\end{aligned} \\[x\\]"), {}},
      {"display after a row break", source("", "a\\\\\\[x\\]"), {}},
      {"row break then a bracket", source("", "$\\begin{array}{c}a\\\\[2pt]b\\\\(c)\\end{array}$"), {}},
      {"escaped backslash before paren", source("", "\\\\(x"), {}},
      {"commented dollar", source("", "a % $"), {}},
  });
}

TEST(Lint, QuestionStructure) {
  const std::string no_question = "%%LORVIX-META v=0.1\n%% id: q\n%% type: 单选题\n%% subject: 数学\n%%END-META\n"
                                  "\\begin{choices}\\item* a\\end{choices}\n";
  auto rows = show(lint_snippet(no_question));
  ASSERT_FALSE(rows.empty());
  // The missing question is reported last. The rows before it are left open here, since a choice
  // type without a question can trigger other rules too.
  EXPECT_EQ(rows.back(), "V-STRUCT|0|E|缺少 \\begin{question} 题干");

  const std::string top = "顶层不允许出现 \\begin{center}，仅允许 question/solution（其余需嵌套其内）";
  std::string before = source("", "a");
  before.insert(before.find("\\begin{question}"), "\\begin{center}x\\end{center}\n");
  run_cases({
      {"center before question", before, {"V-STRUCT|6|E|" + top}},
      {"center inside question", source("", "\\begin{center}x\\end{center}"), {}},
      {"center inside solution", source("", "a") + "\\begin{solution}\\begin{center}x\\end{center}\\end{solution}\n", {}},
      {"solution inside question", source("", "a\\begin{solution}s\\end{solution}"), {}},
      {"second question",
       source("", "a") + "\\begin{question}b\\end{question}\n",
       {"V-SINGLE-Q|0|E|多题文件格式已移除，请手动拆分为单题文件",
        "V-STRUCT|9|E|顶层不允许出现 \\begin{question}，仅允许 question/solution（其余需嵌套其内）"}},
  });
}

TEST(Lint, TypeAgainstBody) {
  run_cases({
      {"choice type without choices", source("", "a", "多选题"),
       {"V-STRUCT|6|E|type `多选题` 为选择型，但正文无 choices 环境"}},
      {"judge type without paren", source("", "a", "判断题"),
       {"V-TYPE|6|W|type `判断题` 为判断型，但正文无 \\paren[\\true/\\false]"}},
      {"fill type without blank", source("", "a", "填空题"), {"V-TYPE|6|W|type `填空题` 为填空型，但正文无 \\fillin"}},
      {"compound type without problem", source("", "a", "阅读理解"),
       {"V-TYPE|6|W|type `阅读理解` 为复合型，但正文无 \\begin{problem}"}},
      {"two parens", source("%% answer: true\n", "\\paren[\\true] \\paren[\\true]", "判断题"),
       {"V-STRUCT|7|E|判断题只能含 1 个 \\paren，实际 2 个"}},
      {"problem silences the type rules", source("", "\\begin{problem}p\\end{problem}", "多选题"), {}},
  });
}

TEST(Lint, ChoiceAnswers) {
  // Puts the items inside a choices environment in the question. Findings about them still carry
  // the line of the question tag, 7 with one metadata line, not the line of the environment.
  auto choice = [](std::string_view meta, std::string_view items, std::string_view type = "单选题") {
    return source(meta, "选\n\\begin{choices}" + std::string(items) + "\\end{choices}", type);
  };
  // Stars are turned into letters by position, so a star on the second item gives B. The answer is
  // upper-cased and compared without regard to order: [b, a] equals A and B. The mapping is the
  // full Unicode one, so ß becomes SS and a full-width ｂ stays full-width and does not match B. A
  // matching pair of answer source lists waives both the answer and the star.
  run_cases({
      {"two stars on single", choice("%% answer: [A, B]\n", "\\item* a \\item* b"),
       {"V-CHOICE|7|E|单选/选择题须恰好 1 个 \\item*，实际 2 个"}},
      {"one star on multi", choice("%% answer: [A]\n", "\\item* a \\item b", "多选题"),
       {"V-CHOICE|7|E|多选题须 ≥2 个 \\item*，实际 1 个"}},
      {"no count rule for solve type", choice("%% answer: [A]\n", "\\item* a \\item b", "解答题"), {}},
      {"answer lower case and unsorted", choice("%% answer: [b, a]\n", "\\item* a \\item* b", "多选题"), {}},
      {"answer differs", choice("%% answer: [A]\n", "\\item a \\item* b"),
       {"V-ANS|7|E|answer=[\"A\"] 与正文 \\item* 推导 [\"B\"] 不一致"}},
      {"answer upper-cased by full mapping", choice("%% answer: [ß, ｂ]\n", "\\item* a \\item* b", "多选题"),
       {"V-ANS|7|E|answer=[\"SS\", \"Ｂ\"] 与正文 \\item* 推导 [\"A\", \"B\"] 不一致"}},
      {"no stars", choice("%% answer: [A]\n", "\\item a \\item b"), {"V-CHOICE|7|E|选择题没有用 \\item* 标记正确选项"}},
      {"no items", choice("%% answer: [A]\n", "a"), {"V-CHOICE|7|E|choices 内没有 \\item"}},
      {"preamble text", choice("%% answer: [A]\n", "说明 \\item* a"),
       {"V-CHOICE|7|W|choices 首个 \\item 之前存在非空白内容，首个选项可能缺 \\item 标记"}},
      {"missing answer", choice("", "\\item* a"), {"V-REQ|0|E|选择题缺少 answer（字母数组，如 [B]）"}},
      {"answer sources waive", choice("%% answer_sources_name: [x]\n%% answer_sources_answer: [B]\n", "\\item a"), {}},
  });
}

TEST(Lint, JudgeAndFillAnswers) {
  // The message counts blanks from 1 but answer entries from 0, so blank 1 goes with answer[0]. An
  // empty bracket states no content and is not compared. A judge answer has to be a boolean: yes
  // counts as no answer. answer_alt needs one entry per blank, so a scalar and a two-entry list
  // both fail for one blank.
  run_cases({
      {"judge differs", source("%% answer: false\n", "\\paren[\\true]", "判断题"),
       {"V-ANS|7|E|answer=false 与正文 \\paren[\\true] 不一致"}},
      {"judge text answer", source("%% answer: yes\n", "\\paren[\\true]", "判断题"),
       {"V-REQ|0|E|判断题缺少 answer（true/false）"}},
      {"fill count", source("%% answer: [a]\n", "\\fillin 与 \\fillin", "填空题"),
       {"V-FILL|7|E|填空数 2 与 answer 项数 1 不一致"}},
      {"fill bracket", source("%% answer: [y]\n", "\\fillin[x]", "填空题"),
       {"V-ANS|7|E|第 1 空 \\fillin 方括号内容 `x` 与 answer[0]=`y` 不一致"}},
      {"fill empty bracket", source("%% answer: [y]\n", "\\fillin[]", "填空题"), {}},
      {"fill starred", source("%% answer: [x]\n", "\\fillin*[x]", "填空题"), {}},
      {"fill missing answer", source("", "\\fillin", "填空题"), {"V-REQ|0|E|填空题缺少 answer（每空一项的数组）"}},
      {"fill answer_alt", source("%% answer: [x]\n%% answer_alt: x\n", "\\fillin[x]", "填空题"),
       {"V-ANS-ALT|8|W|answer_alt 须是长度 1 的数组（对应每个空），实际：Str(\"x\")"}},
      {"fill answer_alt list", source("%% answer: [x]\n%% answer_alt: [a, b]\n", "\\fillin[x]", "填空题"),
       {"V-ANS-ALT|8|W|answer_alt 须是长度 1 的数组（对应每个空），实际：List([\"a\", \"b\"])"}},
  });
}

TEST(Lint, MaterialQuestionsCheckTheirProblems) {
  const std::string body = "材料\n\\begin{problem}\n(1)\n\\begin{choices}\\item a\\end{choices}\n\\end{problem}\n"
                           "\\begin{problem}\n(2)\n\\begin{choices}\\end{choices}\n\\end{problem}\n"
                           "\\begin{problem}\n\\begin{choices}说明\\item* a\\end{choices}\n\\end{problem}";
  // The answer Z matches no option, yet it is not reported: for this type the choices are checked
  // inside each problem and not against the answer of the whole question.
  EXPECT_EQ(show(lint_snippet(source("%% answer: [Z]\n", body, "材料题"))),
            (Rows{
                "V-CHOICE|9|E|problem 内选择题没有用 \\item* 标记正确选项",
                "V-CHOICE|13|E|problem 内 choices 没有 \\item",
                "V-CHOICE|17|W|problem 内 choices 首个 \\item 之前存在非空白内容，首个选项可能缺 \\item 标记",
            }));
}

// A question folder in a fresh temporary directory.
class LintFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests that run in parallel out of each other's folders.
    root_ = fs::temp_directory_path() / ("lint-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; a stale asset would
    // otherwise change the orphan and existence results.
    fs::remove_all(root_);
    fs::create_directories(root_ / "x.q" / "assets");
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before a lint looks for it. The tests depend only on its presence, not on its content.
    std::ofstream(root_ / rel) << "x";
  }
  Rows lint(const std::string& text, bool check_assets = false) {
    // A new registry for each call, because source() always uses the id q-1 and a second call in
    // one test would otherwise report a duplicate.
    IdRegistry reg;
    return show(lint_with_flag((root_ / "x.q" / "source.lrq").string(), text, reg, &kDisk, check_assets).findings);
  }
  fs::path root_;
};

TEST_F(LintFiles, AssetNamesAreCheckedEvenForSnippets) {
  // One finding gathers all the reasons for a name: here non-ASCII characters, a space and
  // upper-case letters.
  EXPECT_EQ(show(lint_snippet(source("%% media: [图 1.PNG, img/ok.png, dir/]\n", "a"))),
            (Rows{"V-ASSET-NAME|0|W|文件名 \"图 1.PNG\" 不符合命名约定（含非 ASCII 字符（如中文）、含空格或控制字符、含大写字母）"}));
  // A snippet has no files beside it, so neither the missing file nor the path with dots is
  // reported.
  EXPECT_EQ(show(lint_snippet(source("%% media: [missing.png, ../x.png]\n", "a"))), Rows{});
}

TEST_F(LintFiles, MediaMustExistBesideTheQuestion) {
  touch("x.q/assets/a.png.mediaref");
  touch("x.q/assets/b.png");
  touch("x.q/top.png");
  // Four entries pass or fail by lookup: a.png exists only through its .mediaref companion,
  // assets\b.png is found although it is written with a backslash, top.png lies directly in the
  // question folder, and missing.png is nowhere. The other three are refused for their form alone,
  // including the leading "./".
  EXPECT_EQ(lint(source("%% media: [missing.png, ../x.png, a.png, assets\\b.png, top.png, /abs.png, ./c.png]\n", "a")),
            (Rows{
                "V-ASSET-EXIST|0|W|media 声明的文件缺失：`missing.png`（应在题目目录或 assets/ 下）",
                "V-ASSET-EXIST|0|W|media 声明的路径含 `..` / 绝对路径 / NUL：`../x.png`",
                "V-ASSET-EXIST|0|W|media 声明的路径含 `..` / 绝对路径 / NUL：`/abs.png`",
                "V-ASSET-EXIST|0|W|media 声明的路径含 `..` / 绝对路径 / NUL：`./c.png`",
            }));
  // A scalar media value is one entry; a label without a directory checks nothing.
  EXPECT_EQ(lint(source("%% media: gone.png\n", "a")),
            (Rows{"V-ASSET-EXIST|0|W|media 声明的文件缺失：`gone.png`（应在题目目录或 assets/ 下）"}));
  IdRegistry reg;
  EXPECT_TRUE(lint_with_flag("source.lrq", source("%% media: [gone.png]\n", "a"), reg, &kDisk, false).findings.empty());
}

TEST_F(LintFiles, OrphanAssetsOnlyWithCheckAssets) {
  for (auto name : {"a.png", "a.png.mediaref", "b.png", ".DS_Store", "c.png.mediaref", "fig1.png"}) touch(fs::path("x.q/assets") / name);
  fs::create_directories(root_ / "x.q/assets/sub");
  // Keeps a.png through the media list, and c.png and fig1.png through \includegraphics, with
  // options, a space before the brace, or another folder in the path. A .mediaref file counts as
  // used when the file it is named after is. The mention of b.png is in a comment and does not
  // count.
  const std::string text = source("%% media: [a.png]\n",
                                  "\\includegraphics[width=3cm]{assets/c.png}\n\\includegraphics {img\\fig1.png}\n"
                                  "% \\includegraphics{b.png}");
  auto rows = lint(text, true);
  // A directory iterator gives its entries in no specified order, so the rows are sorted before
  // they are compared.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (Rows{
                      "V-ASSET-ORPHAN|0|I|assets/ 下未被引用的文件：`.DS_Store`",
                      "V-ASSET-ORPHAN|0|I|assets/ 下未被引用的文件：`b.png`",
                      "V-ASSET-ORPHAN|0|I|assets/ 下未被引用的文件：`sub`",
                  }));
  EXPECT_TRUE(lint(text, false).empty());
}

// The bundled sample library is the default library of demos and end-to-end
// tests: it must stay clean under the strictest lint.
TEST(LintSampleLibrary, EveryQuestionIsClean) {
  // Shared by the whole loop, so an id used by two sample questions shows up as a duplicate.
  IdRegistry reg;
  const auto sources = test_support::sample_sources();
  for (const auto& [path, text] : sources) {
    SCOPED_TRACE(path.string());
    // Orphan checks are on and the expected list is empty, so even an info-level finding fails the
    // test.
    EXPECT_EQ(show(lint_with_flag(path.string(), text, reg, &kDisk, true).findings), Rows{});
  }
  // Without a lower bound, a loader that found no sources would let the loop pass without checking
  // anything.
  EXPECT_GE(sources.size(), 40u);
}

}  // namespace
}  // namespace lorvix::lint
