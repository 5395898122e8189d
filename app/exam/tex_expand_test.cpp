// Expansion of the exam source: which references count, how they pair with
// the questions, what each paper variant puts in their place, and the
// refusals (bad references, unusable folders, unsafe or empty questions).
#include "app/exam/tex_expand.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::exam::render {
namespace {

using test_support::TempDir;
using test_support::write_bytes;

// The id is repeated in the solution, so a test can search for "答案是 q-a" to see whether that
// question's answers were printed.
std::string question(std::string_view id, std::string_view body) {
  return fmt::format(
      "%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
      "\\begin{{question}}\n{}\n\\end{{question}}\n\n\\begin{{solution}}\n答案是 {}。\n\\end{{solution}}\n",
      id, body, id);
}

// Moves on by one byte after a hit, so overlapping matches count too.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The temporary folder acts as the library root, with each question in a subfolder.
class Expand : public ::testing::Test {
 protected:
  // The folder is named after the id unless one is given. The score goes only into the returned
  // reference, not into the file. Adding the same folder twice overwrites its source.lrq.
  QuestionRef add(std::string_view qid, std::string_view body, std::int32_t score = 5, std::string folder = "") {
    const fs::path path = dir.path() / (folder.empty() ? std::string(qid) : folder) / "source.lrq";
    write_bytes(path, question(qid, body));
    return {std::string(qid), score, path};
  }
  // The text before `refs` is 24 + 17 = 41 bytes long, which the offsets in the error cases depend
  // on. `refs` must bring its own final newline, or \end{document} lands on the same line.
  static std::string source(std::string_view refs) {
    return fmt::format("\\documentclass{{exam-zh}}\n\\begin{{document}}\n{}\\end{{document}}\n", refs);
  }
  TempDir dir;
};

TEST_F(Expand, StudentPaperFramesEachQuestionInItsFolder) {
  const auto a = add("q-a", "求 $1+1$。");
  const auto b = add("q-b", "求 $2+2$。", 7);
  auto out =
      expand_exam_tex(dir.path(), source("\\lorvixq{q-a}{5}\n\\lorvixq{q-b}{7}\n"), 2, {a, b}, ExamVariant::student);
  ASSERT_TRUE(out) << out.error();
  // Also pins the order: the frame opens first, and the graphics group follows directly.
  EXPECT_NE(out->find("\\lorvixqbegin{q-a}{5}\n\\begingroup\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("\\examsetup{question/index=2}\n"), std::string::npos);
  EXPECT_NE(out->find("\\graphicspath{{\\detokenize{q-b/}}}"), std::string::npos) << *out;
  EXPECT_EQ(count(*out, "\\lorvixqend{}\n"), 2u);
  EXPECT_EQ(out->find("答案是"), std::string::npos);  // the student copy hides the solution
  // The brace belongs to the search text; without it \lorvixqbegin would match as well.
  EXPECT_EQ(out->find("\\lorvixq{"), std::string::npos);
  EXPECT_TRUE(out->ends_with("\\end{document}\n"));
}

// Uses one present and one missing question throughout, so each variant is also run with a gap.
TEST_F(Expand, VariantsPlaceAnswersAsAsked) {
  const auto a = add("q-a", "求 $1+1$。");
  // Has no path, so nothing is written to disk for it.
  const QuestionRef missing{"q-gone", 3, std::nullopt};
  const std::string src = source("\\lorvixq{q-a}{5}\n\\lorvixq{q-gone}{3}\n");

  auto teacher = expand_exam_tex(dir.path(), src, 2, {a, missing}, ExamVariant::teacher);
  ASSERT_TRUE(teacher) << teacher.error();
  EXPECT_NE(teacher->find("答案是 q-a"), std::string::npos);
  EXPECT_NE(teacher->find("\\lorvixmissing{q-gone}\n"), std::string::npos);

  auto answers = expand_exam_tex(dir.path(), src, 2, {a, missing}, ExamVariant::answersOnly);
  ASSERT_TRUE(answers) << answers.error();
  // The answers-only paper carries headings in place of question frames.
  EXPECT_EQ(answers->find("\\lorvixqbegin"), std::string::npos);
  EXPECT_NE(answers->find("\\par\\noindent\\textbf{第 1 题（5 分）}\\par\n"), std::string::npos);
  EXPECT_NE(answers->find("答案是 q-a"), std::string::npos);

  // The added line puts a second \end{document} after the real one, inside a comment. A plain
  // search from the back would pick that one and place the appendix behind the document's end.
  auto mixed =
      expand_exam_tex(dir.path(), src + "% \\end{document} in a comment\n", 2, {a, missing}, ExamVariant::mixed);
  ASSERT_TRUE(mixed) << mixed.error();
  const auto appendix = mixed->find("\n\\clearpage\n\\section*{参考答案与解析}\n\\par\\noindent\\textbf{第 1 题（5 分）}");
  ASSERT_NE(appendix, std::string::npos) << *mixed;
  // The first \end{document} of the whole text must be the first one after the appendix, which
  // shows that the appendix was inserted before the real one.
  EXPECT_EQ(mixed->find("\\end{document}"), appendix + mixed->substr(appendix).find("\\end{document}"));
  EXPECT_LT(mixed->find("\\lorvixqend{}"), appendix);

  // With no answers to print, the appendix heading must not appear either.
  auto all_missing = expand_exam_tex(dir.path(), source("\\lorvixq{q-gone}{3}\n"), 1, {missing}, ExamVariant::mixed);
  ASSERT_TRUE(all_missing) << all_missing.error();
  EXPECT_EQ(all_missing->find("参考答案与解析"), std::string::npos);
  EXPECT_FALSE(expand_exam_tex(dir.path(), "\\lorvixq{q-a}{5}\n", 1, {a}, ExamVariant::mixed));  // no \end{document}
}

// Each case passes exactly one resolved question, so "ok" also means that exactly one reference
// was found in the text.
TEST_F(Expand, WhatCountsAsAReference) {
  const auto a = add("q-a", "题。");
  struct Case {
    std::string refs;
    std::string expect;  // "ok" or the error text
    // Counts \lorvixqend{} in the output. One case writes that command in its own text, so it
    // expects 2: its own and the one from the expansion.
    std::size_t frames = 1;
  };
  // Offsets count from the start of source(): its first 41 bytes come before the references.
  const Case cases[] = {
      {"% \\lorvixq{x}{1}\n\\lorvixq \t{q-a}\t {5}\n", "ok"},
      {"\\%\\lorvixq{q-a}{5}\n", "ok"},
      {"\\\\%\\lorvixq{q-a}{5}\n", "ok"},  // only the byte before the "%" is looked at
      {"\\lorvixqbegin{a}{1}\\lorvixqend{}\\lorvixq{q-a}{5}\n", "ok", 2},
      {"\\lorvixq{q-\\{a}{5}\n", "ok"},
      {"\\lorvixq{q-a}\n{5}\n", "[E_CMD_PARSE] \\lorvixq 后未找到 score { at byte 54"},
      {"\\lorvixq q-a\n", "[E_CMD_PARSE] \\lorvixq 后未找到 { at byte 41"},
      {"\\lorvixq{q{a}}{5}\n", "[E_CMD_PARSE] \\lorvixq 参数含嵌套 {} (byte 51)"},
      {"\\lorvixq{q-a}{5}\\lorvixq{q-a}{5}\\lorvixq{q-a}{5}\n",
       "[E_CMD_PARSE] expand_exam_tex: scan ranges=3 与 resolved=1 不一致"},
  };
  // The reported byte depends on the check. A missing id brace gives the macro's start, 41. A
  // missing score brace gives the end of the id group: 41 + 8 for the macro + 5 for `{q-a}` = 54.
  // Nesting gives the inner brace, 51.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refs);
    auto out = expand_exam_tex(dir.path(), source(c.refs), 1, {a}, ExamVariant::student);
    if (c.expect == "ok") {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(count(*out, "\\lorvixqend{}"), c.frames);
    } else {
      // A success is turned into "ok", so a case that should have failed shows up as a plain text
      // mismatch and no error is read from a good result.
      EXPECT_EQ(out ? std::string("ok") : out.error().text(), c.expect);
    }
  }
  // Comments are blanked only in the copy that is scanned; the output must still hold the original
  // line.
  auto commented = expand_exam_tex(dir.path(), source(cases[0].refs), 1, {a}, ExamVariant::student);
  EXPECT_NE(commented->find("% \\lorvixq{x}{1}\n"), std::string::npos);  // kept as written
  // Passed without source(), so offsets start at 0 and the open score group is at 8 + 5 = 13.
  EXPECT_EQ(expand_exam_tex(dir.path(), "\\lorvixq{q-a}{5", 1, {a}, ExamVariant::student).error(),
            "[E_CMD_PARSE] \\lorvixq 参数未闭合 (start byte 13)");
  // The source has no references at all, yet the error names the plan's 2 against 1 resolved,
  // because that comparison comes before the scan.
  EXPECT_EQ(expand_exam_tex(dir.path(), source(""), 2, {a}, ExamVariant::student).error(),
            "[E_CMD_PARSE] expand_exam_tex: qrefs.len()=2 与 resolved.len()=1 不一致");
}

// Uses the teacher variant so that both the question body and the answers are compared.
TEST_F(Expand, ByteOrderMarksAndCrLfDoNotChangeTheResult) {
  const auto plain = add("q-a", "第一行\n第二行");
  const std::string src = source("\\lorvixq{q-a}{5}\n");
  // Must be taken before the file is overwritten below, as both runs read the same path.
  const std::string expected = *expand_exam_tex(dir.path(), src, 1, {plain}, ExamVariant::teacher);
  std::string windows = question("q-a", "第一行\n第二行");
  std::string crlf;
  for (char c : windows) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Keeps the path, so the folder in the wrapper stays the same and only the bytes differ. Two
  // marks in a row check that more than the first is dropped.
  write_bytes(*plain.source, "\xEF\xBB\xBF\xEF\xBB\xBF" + crlf);
  auto out = expand_exam_tex(dir.path(), src, 1, {plain}, ExamVariant::teacher);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, expected);
}

TEST_F(Expand, RefusesUnsafeEmptyAndUnplaceableQuestions) {
  const std::string src = source("\\lorvixq{q-a}{5}\n");
  const auto unsafe = add("q-a", "\\input{/etc/passwd}");
  EXPECT_EQ(expand_exam_tex(dir.path(), src, 1, {unsafe}, ExamVariant::student).error(),
            "E-RENDER-UNSAFE-TEX: 题目 q-a 的源码 含文件读写原语 \\input，出于安全拒绝装配。题目内容只应包含排版内容，"
            "不应读写外部文件；请移除该原语或改用受管资源。");

  // Holds a header and blanks only. The source still says q-a while the question is q-e: ids are
  // not compared, and the message takes its id from the resolved question.
  const fs::path empty_path = dir / "empty" / "source.lrq";
  write_bytes(empty_path, "%%LORVIX-META v=0.1\n%% id: q-e\n%%END-META\n  \n");
  EXPECT_EQ(expand_exam_tex(dir.path(), src, 1, {{"q-e", 5, empty_path}}, ExamVariant::student).error(),
            "[E_CMD_PARSE] 题目 q-e 没有题目内容");

  // The question itself is fine; the refusal comes when its folder has to be written into the
  // graphics path.
  const auto braced = add("q-b", "题。", 5, "with{brace");
  EXPECT_EQ(expand_exam_tex(dir.path(), src, 1, {braced}, ExamVariant::student).error(),
            "[E_CMD_PARSE] 题源目录包含 LaTeX 不支持的路径字符");
  // A percent sign is accepted, because the wrapper makes it an ordinary character while the
  // folder is named.
  const auto percent = add("q-p", "题。", 5, "50%");
  EXPECT_TRUE(expand_exam_tex(dir.path(), src, 1, {percent}, ExamVariant::student));

  auto unreadable =
      expand_exam_tex(dir.path(), src, 1, {{"q-x", 5, dir / "none" / "source.lrq"}}, ExamVariant::student);
  ASSERT_FALSE(unreadable);
  // Only the start is compared, since the rest contains the temporary path and the system's own
  // message.
  EXPECT_TRUE(unreadable.error().text().starts_with("[E_CMD_IO] 读题源 ")) << unreadable.error();
}

TEST(QuestionGraphics, NamesTheFolderFromTheLibraryRoot) {
  TempDir dir, elsewhere;
  const fs::path root = dir / "lib";
  // Empty files will do: the wrapper uses only the path of the source and does not read it.
  write_bytes(root / "items" / "q.q" / "source.lrq", "");
  write_bytes(root / "top.lrq", "");
  write_bytes(elsewhere / "q" / "source.lrq", "");
  fs::create_directory_symlink(root, dir / "link");
  // Spells out the whole wrapper, so a change to any of its lines fails here. Braces are doubled
  // for fmt: the folder "items/q.q/" gives `\graphicspath{{\detokenize{items/q.q/}}}`.
  const auto wrapped = [](std::string_view folder) {
    return fmt::format("\\begingroup\n\\catcode37=12\\relax\n\\graphicspath{{{{\\detokenize{{{}}}}}}}\n"
                       "\\catcode37=14\\relax\n正文\n\\endgroup\n",
                       folder);
  };
  struct Case {
    const char* name;
    fs::path root, source;
    std::string folder;
  };
  const Case cases[] = {
      {"below the root", root, root / "items" / "q.q" / "source.lrq", "items/q.q/"},
      {"root named through a link", dir / "link", root / "items" / "q.q" / "source.lrq", "items/q.q/"},
      {"at the root itself", root, root / "top.lrq", ""},
      // Outside the library: its whole path, which TeX then refuses to open.
      {"outside the library", root, elsewhere / "q" / "source.lrq", fs::canonical(elsewhere / "q").string() + "/"},
  };
  // In the link case the root and the question are reached by different paths, so a relative name
  // results only if the root's link is resolved. The question at the root expects an empty name,
  // without a slash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = with_question_graphics(c.root, c.source, "正文");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, wrapped(c.folder));
  }
  // A bare file name has no parent path and is refused before the disk is consulted.
  EXPECT_EQ(with_question_graphics(root, "source.lrq", "x").error(), "[E_CMD_PARSE] 题源缺少父目录");
}

// The underscore in the first title must come out as `\_`, while the dollar signs in its body stay
// TeX.
TEST(AnswerSections, TitlesAreEscapedBodiesKept) {
  EXPECT_EQ(answer_sections_tex({{"参考_解答", "$x$"}, {"评分", "2 分"}}),
            "\\par\\noindent\\textbf{参考\\_解答}\\par\n$x$\n\\par\\medskip\n"
            "\\par\\noindent\\textbf{评分}\\par\n2 分\n\\par\\medskip\n");
  EXPECT_EQ(answer_sections_tex({}), "");
}

}  // namespace
}  // namespace lorvix::exam::render
