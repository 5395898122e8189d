// A failed TeX run told by the printed question: TeX's errors in the
// document read from a log as xelatex writes it, and each placed in the
// question and the source line it came from, on real question files.
#include "app/exam/tex_failure.hpp"

#include <gtest/gtest.h>

#include "app/exam/tex_expand.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::exam::render {
namespace {

using test_support::TempDir;
using test_support::write_bytes;

TEST(TexFailure, ErrorsOfTheDocumentWithWhatTexHadRead) {
  const std::string log =
      "(/usr/share/texlive/texmf-dist/tex/latex/base/article.cls\n"
      "/usr/share/texlive/texmf-dist/tex/latex/exam-zh/exam-zh.cls:120: Package error.\n"
      "l.120 \\foo\n"
      "/lorvix/build/exam-S.tex:85: Undefined control sequence.\n"
      "<recently read> \\nosuchmacro \n"
      "                             \n"
      "l.85 \\end{question}\n"
      "/lorvix/build/exam-S.tex:9: Missing $ inserted.\n"
      "<inserted text> \n"
      "                $\n"
      "l.9 则售价为 _\n"
      "./exam-S.tex:3: LaTeX Error: File `a.png' not found.\n\nSee the LaTeX manual.\n";
  const auto errors = document_errors(log, "exam-S.tex", 6);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].line, 85u);
  EXPECT_EQ(errors[0].message, "Undefined control sequence.");
  EXPECT_EQ(errors[0].context, "\\nosuchmacro ");
  EXPECT_EQ(errors[1].line, 9u);
  EXPECT_EQ(errors[1].context, "");
  EXPECT_EQ(errors[2].line, 3u);
  EXPECT_EQ(errors[2].context, "");
  EXPECT_EQ(document_errors(log, "exam-S.tex", 1).size(), 1u);
  EXPECT_TRUE(document_errors(log, "exam-T.tex", 6).empty());

  struct Case {
    const char* context;
    std::optional<std::string> command;
  };
  const Case cases[] = {{"\\nosuchmacro ", "\\nosuchmacro"},
                        {"设 $x$ 满足 \\frac", "\\frac"},
                        {"a \\\\", "\\\\"},
                        {"则售价为 _", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(stopped_at(c.context), c.command) << c.context;
}

class QuestionPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path());
    write_bytes(root / "items/a.q/source.lrq", "%%LORVIX-META\n%%END-META\n\\begin{question}\n甲\n\\item x\n\\end{question}\n");
    write_bytes(root / "items/b.q/source.lrq",
                "%%LORVIX-META\n%%END-META\n\\begin{question}\n\\item x\n\\item x\n乙 \\bad\n\\end{question}\n");
    // Two loose questions in one folder.
    write_bytes(root / "old/p.lrq", "\\begin{question}\n丙\n\\end{question}\n");
    write_bytes(root / "old/r.lrq", "\\begin{question}\n丁 \\frac\n设 $x=1或x=2$ \\bad\n\\end{question}\n");
    questions = {{"q-a", root / "items/a.q/source.lrq"},
                 {"q-b", root / "items/b.q/source.lrq"},
                 {"q-p", root / "old/p.lrq"},
                 {"q-r", root / "old/r.lrq"}};
    document = "\\documentclass{exam-zh}\n\\begin{document}\n\\lorvixgroup{0}{一}\n";
    for (const auto& [source, text] : std::vector<std::pair<fs::path, std::string>>{
             {questions[0].source, "\\begin{question}\n甲\n\\item x\n\\end{question}"},
             {questions[1].source, "\\begin{question}\n\\item x\n\\item x\n乙 \\bad\n\\end{question}"},
             {questions[2].source, "\\begin{question}\n丙\n\\end{question}"},
             {questions[3].source, "\\begin{question}\n丁 \\frac\n设 $x=1或x=2$ \\bad\n\\end{question}"}}) {
      auto wrapped = with_question_graphics(root, source, text);
      ASSERT_TRUE(wrapped) << wrapped.error();
      document += *wrapped;
    }
    document += "\\end{document}\n";
  }
  std::size_t line_of(std::string_view text, std::size_t nth = 0) const {
    std::size_t at = document.find(text);
    while (nth-- > 0) at = document.find(text, at + 1);
    return 1 + static_cast<std::size_t>(std::count(document.begin(), document.begin() + static_cast<long>(at), '\n'));
  }
  std::string place(std::size_t line, std::string context = "") const {
    auto p = question_of(TexError{line, "x", std::move(context)}, document, root, questions);
    if (!p) return "none";
    return p->qid + (p->source_line ? ":" + std::to_string(*p->source_line) : "");
  }

  TempDir dir;
  fs::path root;
  std::vector<PrintedQuestion> questions;
  std::string document;
};

TEST_F(QuestionPlaces, TheQuestionAndTheLineOfItsSource) {
  EXPECT_EQ(place(line_of("甲")), "q-a:4");
  // The same text twice: the one met as often before it.
  EXPECT_EQ(place(line_of("\\item x", 2)), "q-b:5");
  // TeX stopped at the end of the question: the line of the command.
  EXPECT_EQ(place(line_of("\\end{question}", 1), "\\bad "), "q-b:6");
  // Loose questions of one folder, told apart by the line's text.
  EXPECT_EQ(place(line_of("丁")), "q-r:2");
  EXPECT_EQ(place(line_of("丙")), "q-p:2");
  // A line whose formula holds Chinese, which the paper prints as text.
  EXPECT_EQ(place(line_of("\\bad", 1)), "q-r:3");
  // A line that changed on the way (its answer taken out) names its question alone.
  document.replace(document.find("甲"), 3, "甲乙");
  EXPECT_EQ(place(line_of("甲乙")), "q-a");
  // Outside every question, and beyond the document.
  EXPECT_EQ(place(line_of("\\lorvixgroup")), "none");
  EXPECT_EQ(place(10000), "none");

  const std::string log = "/lorvix/build/exam-S.tex:" + std::to_string(line_of("\\end{question}", 1)) +
                          ": Undefined control sequence.\n<recently read> \\bad \n";
  EXPECT_EQ(question_error_lines(log, document, "exam-S.tex", root, questions),
            std::vector<std::string>{
                "题目 q-b（items/b.q/source.lrq 第 6 行）：Undefined control sequence. 出错的命令：\\bad"});
}

}  // namespace
}  // namespace lorvix::exam::render
