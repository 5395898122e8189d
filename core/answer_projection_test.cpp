// Tests of the answer projection: what each kind of question yields as
// student body and answer sections, the macro closure, and every refusal.
#include "core/answer_projection.hpp"

#include <gtest/gtest.h>

#include "tests/support/sample_library.hpp"

namespace lorvix::answer_projection {
namespace {

// Each entry in meta_lines has to bring its own "%% " prefix and end with a newline, since the
// closing marker is joined straight on. Without the newline the marker would run into the last
// entry.
std::string with_meta(std::string_view meta_lines, std::string_view body) {
  return "%%LORVIX-META v=0.1\n" + std::string(meta_lines) + "%%END-META\n" + std::string(body);
}

// Adds no line breaks, so expected student bodies can be compared byte for byte. An inner text
// that ends in a "%" comment must carry its own newline, or the comment would run over the closing
// \end{question}.
std::string q(std::string_view inner) { return "\\begin{question}" + std::string(inner) + "\\end{question}"; }

using Sections = std::vector<AnswerSection>;

// The last member may be left out of a row's braces, which leaves it empty.
struct Case {
  const char* what;
  std::string source;
  Sections sections;
  std::string student;  // empty: not checked
};

// Sections are compared as a whole list, so order and count matter as much as wording. ASSERT_TRUE
// returns from this helper alone: a source that fails to project skips the remaining rows, while a
// wrong section or body is reported and the loop goes on.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = project_question_answers(c.source);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->answer_sections, c.sections) << c.what;
    if (!c.student.empty()) {
      EXPECT_EQ(r->student_body, c.student) << c.what;
    }
  }
}

TEST(AnswerProjection, ChoiceQuestions) {
  // Four options without a star, so a meta answer from A to D is in range and nothing in the body
  // competes with it.
  const std::string items = "\\begin{choices}\\item a \\item b \\item c \\item d\\end{choices}";
  // Letters come out sorted and joined with "、": "DB" over four options gives "B、D". A meta answer
  // serves one choices block only, so with two blocks the second reports that no answer was given.
  // Stars are also removed from the student body, because a remaining \item* would show the
  // answer.
  check({
      {"bare question", q("题干"), {{"答案", "未提供答案"}}, q("题干")},
      {"starred items", q("\\begin{choices}\\item a \\item* b \\item* c\\end{choices}"), {{"答案", "B、C"}},
       q("\\begin{choices}\\item a \\item b \\item c\\end{choices}")},
      {"meta list, sorted, duplicates dropped", with_meta("%% answer: [C, A, A]\n", q(items)), {{"答案", "A、C"}}},
      {"meta text of several letters", with_meta("%% answer: DB\n", q(items)), {{"答案", "B、D"}}},
      {"only the first top-level choices takes the meta answer",
       with_meta("%% answer: B\n", q(items + items)), {{"答案", "B"}, {"答案", "未提供答案"}}},
      {"starred items win over meta and still use it up",
       with_meta("%% answer: A\n", q("\\begin{choices}\\item* x\\end{choices}" + items)),
       {{"答案", "A"}, {"答案", "未提供答案"}}},
      {"choices inside a solution are not an answer",
       q("x") + "\\begin{solution}\\begin{choices}\\item* y\\end{choices}\\end{solution}",
       {{"参考解答", "\\begin{choices}\\item* y\\end{choices}"}}, q("x")},
  });
}

TEST(AnswerProjection, FillInAndJudgement) {
  // A blank's answer is trimmed, and wrapped in "$" when the blank stands in math: "[ x^2 ]"
  // inside "$1+...$" gives "$x^2$". Inside \text the surroundings are text again, so no "$" is
  // added. Brackets stay in the student body but are emptied, while a bare \fillin stays bare. The
  // emptying also applies to a \paren whose text is neither true nor false, although it yields no
  // answer.
  check({
      {"fill-in in math", q("$1+\\fillin[ x^2 ]$"), {{"填空答案", "$x^2$"}}, q("$1+\\fillin[]$")},
      {"fill-in in a text box inside math", q("$\\text{\\fillin[甲]}$"), {{"填空答案", "甲"}}},
      {"fill-in in an equation", q("\\begin{equation}\\fillin*[y]\\end{equation}"), {{"填空答案", "$y$"}}},
      {"fill-ins from the meta list", with_meta("%% answer: [甲, 乙]\n", q("\\fillin[] 和 \\fillin")),
       {{"填空答案", "甲"}, {"填空答案", "乙"}}, q("\\fillin[] 和 \\fillin")},
      {"no meta list inside problems",
       with_meta("%% answer: [甲, 乙]\n", q("\\begin{problem}\\fillin[]\\end{problem}\\begin{problem}\\fillin[]"
                                            "\\end{problem}")),
       {{"(1) 填空答案", "未提供答案"}, {"(2) 填空答案", "未提供答案"}}},
      {"paren true", q("\\paren[\\true]"), {{"答案", "正确"}}, q("\\paren[]")},
      {"paren from a boolean meta answer", with_meta("%% answer: false\n", q("对吗\\paren")), {{"答案", "错误"}}},
      {"paren with other text adds nothing", q("\\paren[是]"), {{"答案", "未提供答案"}}, q("\\paren[]")},
      {"answers outside the question are none of it and leave the student body", q("a") + "\\fillin[x]\\paren[A]",
       {{"答案", "未提供答案"}}, q("a") + "\\fillin[]\\paren[]"},
  });
}

TEST(AnswerProjection, ProblemsSolutionsAndAnalysis) {
  // The second problem holds two inner ones and has no answer of its own. The expected titles run
  // (1), (2.1), (2.2), without an entry for (2) itself.
  const std::string nested =
      q("\\begin{problem}\\fillin[1]\\end{problem}"
        "\\begin{problem}材料\\begin{problem}\\paren[\\false]\\end{problem}\\begin{problem}空\\end{problem}"
        "\\end{problem}");
  // The analysis text has a zero-width space between the backslash and "fi", because a plain \fi
  // would end the \iffalse block early. It is taken out again in the section, which reads "\fi".
  // With two brackets after \fillin the first holds options and survives in the student body, and
  // only the second is emptied. In the last row the inner "$" pair opens math of its own within
  // the box instead of closing the outer one.
  check({
      {"numbered problems", nested,
       {{"(1) 填空答案", "1"}, {"(2.1) 答案", "错误"}, {"(2.2) 答案", "未提供答案"}}},
      {"an answer right after a problem is not that problem's answer",
       q("\\begin{problem}空\\end{problem}\\fillin[x]"), {{"(1) 答案", "未提供答案"}, {"填空答案", "x"}}},
      {"solution with an analysis block",
       q("题") + "\n\\begin{solution}\n 解答\n\\iffalse %%ANALYSIS:text:难点\n  注意\\\u200Bfi 这里\n\\fi\n"
                 "\\end{solution}",
       {{"参考解答", "解答"}, {"解析 [难点]", "注意\\fi 这里"}}, q("题") + "\n"},
      {"analysis without label, hidden block without tag",
       q("题\\iffalse %%ANALYSIS:text\nA\n\\fi\\iffalse 旧\\fi"), {{"解析", "A"}}, q("题")},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + q("x\\fillin[y]"), {{"填空答案", "y"}}, q("x\\fillin[]")},
      // The student body is a paper's text: another question's TeX may make
      // "%" a plain character, so a comment keeps only its "%" (lines join
      // as before) and no answer stays there for a key to show.
      {"a comment leaves only its percent sign", q("a % \\fillin[x] 注释\nb 50\\% %\nc"), {{"答案", "未提供答案"}},
       q("a %\nb 50\\% %\nc")},
      {"a passthrough block keeps its percent signs",
       q("\\begin{lrqtypst}#rect(width: 50%)\n\\end{lrqtypst} % 注释\n"), {{"答案", "未提供答案"}},
       q("\\begin{lrqtypst}#rect(width: 50%)\n\\end{lrqtypst} %\n")},
      {"a blank with options has its answer second", q("\\fillin[width=3em][ 甲 ]\\fillin*[][乙]"),
       {{"填空答案", "甲"}, {"填空答案", "乙"}}, q("\\fillin[width=3em][]\\fillin*[][]")},
      {"text boxes reset math", q("$a\\text{ and $b$ }c$"), {{"答案", "未提供答案"}}},
  });
}

TEST(AnswerProjection, MacroDefinitionsTravelWithTheAnswer) {
  // \pair uses \vect in its body, so an answer that names only \pair needs both definitions.
  const std::string defs = "\\newcommand{\\vect}[1]{\\mathbf{#1}}\n\\def\\pair#1{(\\vect{#1})}\n";
  auto r = project_question_answers(defs + q("求") + "\\begin{solution}$\\pair{a}$\\end{solution}");
  ASSERT_TRUE(r) << r.error();
  // The definitions keep their source order and stand within \begingroup and \endgroup, so they
  // end with the answer and cannot change the text that follows it.
  EXPECT_EQ(r->answer_sections,
            (Sections{{"参考解答", "\\begingroup\n\\newcommand{\\vect}[1]{\\mathbf{#1}}\n\\def\\pair#1{(\\vect{#1})}\n"
                                   "$\\pair{a}$\n\\endgroup"}}));
  // The student copy keeps the definitions even though the solution that used them is gone.
  EXPECT_EQ(r->student_body, defs + q("求"));

  // A definition inside another problem, or a closed group, is not visible.
  r = project_question_answers(
      q("\\begin{problem}\\newcommand\\x{1}\\end{problem}\\begin{problem}{\\def\\y{2}}\\fillin[$\\x\\y$]"
        "\\end{problem}"));
  ASSERT_TRUE(r) << r.error();
  // \x ended with the first problem and \y with its brace group, both before the blank. The answer
  // therefore comes without definitions and without a \begingroup wrapper.
  EXPECT_EQ(r->answer_sections, (Sections{{"(1) 答案", "未提供答案"}, {"(2) 填空答案", "$\\x\\y$"}}));

  r = project_question_answers("\\graphicspath{{img/}}\\providecommand*{\\u}{x}" +
                               q("\\fillin[\\includegraphics{a.png}]"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->answer_sections,
            (Sections{{"填空答案", "\\begingroup\n\\graphicspath{{img/}}\n\\includegraphics{a.png}\n\\endgroup"}}));
}

TEST(AnswerProjection, Refusals) {
  // Each row pairs a source with the exact reason expected, and an empty reason marks a source
  // that must project. That is the \ifnum row: its \else belongs to the inner conditional, so the
  // hidden block has no branch of its own, unlike the row before it.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"%%LORVIX-META v=0.1\n%% id: a\n" + q("x"), "META 未闭合"},
      {q("\\iffalse x"), "iffalse 条件块未闭合"},
      {q("\\iffalse a\\else b\\fi"), "暂不支持含可执行 else/or 分支的条件块"},
      {q("\\iffalse \\ifnum1=1 \\else\\fi\\fi"), ""},
      {q("\\ifmmode a\\fi"), "不配对或暂不支持的可执行条件命令"},
      {q("a\\fi"), "不配对或暂不支持的可执行条件命令"},
      {"\\let\\a\\b" + q("x"), "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\newenvironment{x}{}{}" + q("x"), "暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"},
      {"\\def x{}" + q("x"), "def 缺少宏名"},
      {"\\def\\x\\y{}" + q("x"), "暂不支持动态 def 参数"},
      {"\\newcommand 1" + q("x"), "宏定义缺少命令名"},
      {"\\newcommand{\\a\\b}{}" + q("x"), "宏定义名称无效"},
      {"\\newcommand\\a x" + q("x"), "命令缺少完整参数"},
      {"\\newcommand\\a{" + q("x"), "参数未闭合"},
      {q("\\fillin[a}b]"), "参数花括号不配对"},
      {q("$a$$"), "数学分隔符不配对"},
      {q("a}"), "花括号无匹配起点"},
      {q("$\\(a\\)$"), "数学分隔符发生嵌套"},
      {q("\\(a\\]"), "数学分隔符关闭不匹配"},
      {q("\\endgroup"), "分组结束标记没有起点"},
      {q("$\\text{$b}$"), "文字盒内数学分隔符未闭合"},
      {"\\begin{problem}\\end{problem}" + q("x"), "problem 不在 question 中"},
      {q("x") + "\\end{solution}", "环境关闭标记没有对应起点"},
      {q("\\begin{choices}\\end{problem}"), "LaTeX 环境不配对"},
      {"\\begin{question}x", "LaTeX 环境未闭合"},
      {q("$x"), "数学分隔符未闭合"},
      {q("\\begingroup"), "花括号或局部分组未闭合"},
      {"正文", "每份题源须恰有一个 question 环境"},
      {q("a") + q("b"), "每份题源须恰有一个 question 环境"},
      {q("\\begin{choices}\\end{choices}"), "choices 中没有有效选项"},
      {q("\\begin{choices}" + [] {
         // One option more than there are letters: 26 would end at Z, and the 27th has no label.
         std::string s;
         for (int i = 0; i < 27; ++i) s += "\\item x";
         return s;
       }() + "\\end{choices}"),
       "答案投影仅支持 A-Z 共 26 个选项"},
      {with_meta("%% answer: 3\n", q("\\begin{choices}\\item a\\end{choices}")), "选择题 META answer 类型无效"},
      {with_meta("%% answer: [A, ]\n", q("\\begin{choices}\\item a\\end{choices}")), "选择题 META answer 含空选项"},
      {with_meta("%% answer: E\n", q("\\begin{choices}\\item a\\item b\\item c\\item d\\end{choices}")),
       "选择题 META answer 超出选项范围"},
      {q("x") + "\\begin{solution}\\begin{solution}\\end{solution}\\end{solution}",
       "solution 内嵌 solution 尚不支持答案投影"},
  };
  for (const auto& [source, message] : cases) {
    auto r = project_question_answers(source);
    if (message.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << source << ": " << r.error();
      continue;
    }
    // Has to stop here on a source that projects, because the next line reads the error. This ends
    // the whole test, so later rows are not tried.
    ASSERT_FALSE(r) << source;
    // Compares the full text with its prefix, so a source refused for another reason than the
    // listed one fails too.
    EXPECT_EQ(r.error().text(), "[E_ANSWER_PROJECTION] " + std::string(message)) << source;
  }
}

// Papers are built from the sample library in demos and end-to-end tests, so
// every question in it must project.
TEST(AnswerProjection, EverySampleQuestionProjects) {
  // Failures name the sample's path, and the loop goes on, so one run lists every question that
  // does not project.
  const auto sources = test_support::sample_sources();
  for (const auto& [path, text] : sources) {
    auto r = project_question_answers(text);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().text());
  }
  // Guards the loop above: with an empty or much reduced library it would pass without checking
  // anything.
  EXPECT_GE(sources.size(), 40u);
}

}  // namespace
}  // namespace lorvix::answer_projection
