// The markup translator: the error table, the conversion of each construct,
// comment shielding, choices and material questions, answer sections, and a
// pass over the sample library and over damaged inputs.
#include "render/translator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "core/base/utf8.hpp"
#include "tests/support/sample_library.hpp"

namespace lorvix::translator {
namespace {

using Kind = TranslationError::Kind;

// The Typst text, or "error: " and the display text.
std::string convert(std::string_view markup, bool allow_assets = false) {
  // A refusal is folded into the string, so one table can hold successes and failures side by
  // side.
  const auto r = convert_markup(markup, allow_assets);
  return r ? *r : "error: " + r.error().display();
}

struct Case {
  std::string markup;
  std::string want;
};

// EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed markup names the row
// that failed.
void check(const std::vector<Case>& cases, bool allow_assets = false) {
  for (const Case& c : cases) EXPECT_EQ(convert(c.markup, allow_assets), c.want) << c.markup;
}

// Adds no whitespace of its own, so tests of trimming see exactly the blanks they pass in.
std::string question(std::string_view inner) { return "\\begin{question}" + std::string(inner) + "\\end{question}"; }

TEST(TranslationError, CodesAndDisplayTexts) {
  struct Row {
    TranslationError error;
    std::string_view code;
    std::string_view display;
  };
  // Every kind has a row. The unsupported macro has a second one with an empty payload, whose text
  // must end right after the colon. A new kind needs a row here too.
  const std::vector<Row> rows = {
      {TranslationError::of(Kind::MissingQuestion), "missing_question", "缺少 question 环境"},
      {TranslationError::of(Kind::MissingChoices), "missing_choices", "选择题缺少 choices 环境"},
      {TranslationError::of(Kind::InvalidChoices), "invalid_choices", "choices 环境没有有效选项"},
      {TranslationError::missing_argument("textbf"), "missing_argument", "宏 textbf 缺少完整参数"},
      {TranslationError::of(Kind::UnterminatedMath), "unterminated_math", "数学分隔符没有闭合（$ 或 $$）"},
      {TranslationError::unsupported("cdot"), "unsupported_macro", "不支持的正文宏：cdot"},
      {TranslationError::unsupported(""), "unsupported_macro", "不支持的正文宏："},
      {TranslationError::malformed("problem"), "malformed_environment", "环境没有闭合：problem"},
      {TranslationError::disallowed("$$"), "disallowed_typst_block", "lrqtypst 直通块含禁止的文件/系统访问：$$"},
      {TranslationError::invalid_asset("prefix"), "invalid_asset_reference", "图形资源引用不合法：prefix"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.code(), r.code);
    EXPECT_EQ(r.error.display(), r.display);
  }
}

TEST(ConvertMarkup, TextAndEscapes) {
  // A bare % stays in the text, because blanking comments is a separate step
  // (shield_blank_comments) that convert_markup does not do. An escaped \& loses its backslash,
  // since & is plain text in Typst, while \# keeps one. A double backslash becomes a newline.
  check({
      {"", ""},
      {"a_b*c", "a\\_b\\*c"},
      {"已知函数（见图）：", "已知函数（见图）："},
      {"<a@b.c> #1 [x] `y` ~ \"q\" 'r' -/", "\\<a\\@b.c\\> \\#1 \\[x\\] \\`y\\` \\~ \\\"q\\\" \\'r\\' \\-\\/"},
      {"50\\% & 100%", "50% & 100%"},
      {"\\#\\&\\_\\{\\}", "\\#&\\_\\{\\}"},
      {"a\\\\b", "a\nb"},
      {"a\\ b", "a b"},
      {"line\n\nnext", "line\n\nnext"},
      {"\\", "error: 不支持的正文宏："},
      {"a\\$", "error: 不支持的正文宏：$"},
      {"\\~", "error: 不支持的正文宏：~"},
      {"\\;", "error: 不支持的正文宏：;"},
      {"\\中", "error: 不支持的正文宏：中"},
  });
  std::string all;
  // The characters that must gain a backslash, in ASCII order. The same order in the expected
  // string makes a missing one easy to spot.
  for (const char c : std::string_view("\"#$'*-/<>@[\\]_`{}~")) append_text_character(all, static_cast<unsigned char>(c));
  EXPECT_EQ(all, "\\\"\\#\\$\\'\\*\\-\\/\\<\\>\\@\\[\\\\\\]\\_\\`\\{\\}\\~");
  std::string plain;
  // The counterpart: characters that must pass through without a backslash, full-width and CJK
  // ones included.
  for (const char32_t c : {U'a', U'0', U' ', U'\n', U'%', U'&', U'(', U')', U'！', U'中'}) append_text_character(plain, c);
  EXPECT_EQ(plain, "a0 \n%&()！中");
}

TEST(ConvertMarkup, MathAndDelimiters) {
  // Display math gets a space inside each dollar sign, which is how Typst tells a block formula
  // from an inline one; "$$ $$" therefore yields two spaces around nothing. An escaped dollar does
  // not close math: in "$a\$b$" the formula is a\$b, and the math converter refuses \$ with
  // payload "$". "$$a$b$$" looks for the next double dollar, so the single one lands inside the
  // formula and is refused there. After a double backslash the parenthesis is ordinary text.
  check({
      {"已知 $x^2=4$", "已知 $x^(2)=4$"},
      {"$$x$$", "$ x $"},
      {"$$ $$", "$  $"},
      {"\\(a\\)", "$a$"},
      {"\\[a\\]", "$ a $"},
      {"\\(a\\) and \\[b\\]", "$a$ and $ b $"},
      {"\\(a\\[b\\)c\\]", "error: 数学分隔符没有闭合（$ 或 $$）"},  // the kinds pair apart: $a$$b$c$$
      {"\\)", "error: 不支持的正文宏：)"},
      {"\\(a\\(b\\)", "error: 不支持的正文宏：("},
      {"\\(a\\]", "error: 不支持的正文宏：("},
      {"\\\\(a\\\\)", "\n(a\n)"},
      {"$a", "error: 数学分隔符没有闭合（$ 或 $$）"},
      {"$$a$", "error: 数学分隔符没有闭合（$ 或 $$）"},
      {"$a\\", "error: 数学分隔符没有闭合（$ 或 $$）"},
      {"$a\\$b$", "error: 不支持的正文宏：$"},
      {"$$a$b$$", "error: 不支持的正文宏：$"},
      {"$a$$b$", "$a$$b$"},
      {"$\\cdot$", "error: 不支持的正文宏：cdot"},
      {"$x$ \\foo $\\bar$", "error: 不支持的正文宏：foo"},
  });
}

TEST(ConvertMarkup, Commands) {
  // Blanks may stand before a braced or bracketed argument, but the star of \fillin must touch the
  // name. U+3000 does not count as such a blank after \paren, so the bracket behind it prints as
  // text, yet inside the brackets it counts as empty. \fillin prints the same blank whatever its
  // argument holds, and a second bracket group is consumed with the first. Pictures are refused by
  // command name here because allow_assets is false.
  check({
      {"\\textbf{粗}", "#strong[粗]"},
      {"\\textbf {a}b", "#strong[a]b"},
      {"\\textit{a}\\emph{b}", "#emph[a]#emph[b]"},
      {"\\textbf{a \\emph{$x$}}", "#strong[a #emph[$x$]]"},
      {"\\textbf{a\\}b}", "#strong[a\\}b]"},
      {"\\textbf{a{b}c}", "#strong[a\\{b\\}c]"},
      {"\\textbf x", "error: 宏 textbf 缺少完整参数"},
      {"\\textbf{x", "error: 宏 textbf 缺少完整参数"},
      {"\\emph", "error: 宏 emph 缺少完整参数"},
      {"\\true x\\false", "正确 x错误"},
      {"\\paren", "（　）"},
      {"\\paren[]", "（　）"},
      {"\\paren[ ]", "（　）"},
      {"\\paren[\u3000]", "（　）"},
      {"\\paren[true]", "（正确）"},
      {"\\paren[\\true]", "（正确）"},
      {"\\paren[false]", "（错误）"},
      {"\\paren[A]", "（A）"},
      {"\\paren \n [A]", "（A）"},
      {"\\paren[\\textbf{B}]", "（#strong[B]）"},
      {"\\paren\u3000[A]", "（　）　\\[A\\]"},
      {"\\paren[A", "error: 宏 paren 缺少完整参数"},
      {"\\paren[\\cdot]", "error: 不支持的正文宏：cdot"},
      {"\\fillin[3]", "（　　）"},
      {"\\fillin*[x] \\fillin [y]", "（　　） （　　）"},
      {"\\fillin[width=3em][x]。\\fillin[] []", "（　　）。（　　）"},
      {"\\fillin", "error: 宏 fillin 缺少完整参数"},
      {"\\fillin *[x]", "error: 宏 fillin 缺少完整参数"},
      {"\\begin{itemize}", "error: 不支持的正文宏：itemize"},
      {"\\begin{ center }", "error: 不支持的正文宏：center"},
      {"\\begin", "error: 宏 begin 缺少完整参数"},
      {"\\end{x}", "error: 不支持的正文宏：end"},
      {"\\item a", "error: 不支持的正文宏：item"},
      {"\\underline{a}", "error: 不支持的正文宏：underline"},
      {"\\textbfx{a}", "error: 不支持的正文宏：textbfx"},
      {"\\includegraphics{assets/a.png}", "error: 不支持的正文宏：includegraphics"},
  });
}

// Nested commands recurse; a hostile depth must come back as an error, not
// exhaust the stack.
TEST(ConvertMarkup, DeepNestingIsRefusedNotFatal) {
  // Builds n openings, an x and n closings, so the same helper makes both the input and the
  // expected output.
  const auto nest = [](std::string_view open, std::string_view close, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += open;
    out += "x";
    for (int i = 0; i < n; ++i) out += close;
    return out;
  };
  // Fifty levels must convert and 20000 must be refused. The exact limit lies in between and is
  // not pinned here.
  EXPECT_EQ(convert(nest("\\textbf{", "}", 50)), nest("#strong[", "]", 50));
  EXPECT_EQ(convert(nest("\\textbf{", "}", 20000)), "error: 不支持的正文宏：textbf");
  // The argument of \paren is converted recursively as well, so it needs the same bound as braces.
  EXPECT_EQ(convert(nest("\\paren[", "]", 20000)), "error: 不支持的正文宏：paren");
}

TEST(ConvertMarkup, Pictures) {
  // The option bracket must follow the command name directly, while the brace may come after a
  // space. Blanks around the option and after its equals sign are accepted, but one before the
  // equals sign makes it an unknown option. The last row is wrong in both width and path and
  // reports the prefix, which fixes the order: path first, then options.
  check(
      {
          {"\\includegraphics{assets/a.png}", "#image(\"assets/a.png\")"},
          {"\\includegraphics[width=3cm]{assets/a.png}", "#image(\"assets/a.png\", width: 3cm)"},
          {"\\includegraphics[ width= 2.5em ]{ assets/fig-1.jpg }", "#image(\"assets/fig-1.jpg\", width: 2.5em)"},
          {"\\includegraphics[]{assets/a.png}", "#image(\"assets/a.png\")"},
          {"\\includegraphics [width=3cm]{assets/a.png}", "error: 宏 includegraphics 缺少完整参数"},
          {"\\includegraphics {assets/a.png}", "#image(\"assets/a.png\")"},
          {"\\includegraphics[width=3cm]", "error: 宏 includegraphics 缺少完整参数"},
          {"\\includegraphics{img/a.png}", "error: 图形资源引用不合法：prefix"},
          {"\\includegraphics{assets/../a.png}", "error: 图形资源引用不合法：name_charset"},
          {"\\includegraphics{assets/A.png}", "error: 图形资源引用不合法：name_charset"},
          {"\\includegraphics{assets/a.svg}", "error: 图形资源引用不合法：extension"},
          {"\\includegraphics[height=3cm]{assets/a.png}", "error: 图形资源引用不合法：option"},
          {"\\includegraphics[width = 3cm]{assets/a.png}", "error: 图形资源引用不合法：option"},
          {"\\includegraphics[width=3in]{assets/a.png}", "error: 图形资源引用不合法：width"},
          {"\\includegraphics[width=3in]{img/a.png}", "error: 图形资源引用不合法：prefix"},
      },
      true);
}

TEST(ConvertMarkup, PassthroughBlocks) {
  // The content is trimmed and set between newlines but otherwise copied as written: \(x\) and %
  // survive inside a block, while \(a\) next to one still becomes $a$. A block with only blanks is
  // refused with the reason "empty". With a space after \begin it is no passthrough block, and the
  // name is refused like that of an unknown environment.
  check({
      {"a\\begin{lrqtypst}  #rect()  \\end{lrqtypst}b", "a\n#rect()\nb"},
      {"\\begin{lrqtypst}#box[\\(x\\)] % c\\end{lrqtypst}", "\n#box[\\(x\\)] % c\n"},
      {"\\(a\\)\\begin{lrqtypst}#v(1pt)\\end{lrqtypst}\\(b\\)", "$a$\n#v(1pt)\n$b$"},
      {"\\begin{lrqtypst}#rect()", "error: 环境没有闭合：lrqtypst"},
      {"\\begin{lrqtypst} \n \\end{lrqtypst}", "error: lrqtypst 直通块含禁止的文件/系统访问：empty"},
      {"\\begin{lrqtypst}#image(\"x.png\")\\end{lrqtypst}", "error: lrqtypst 直通块含禁止的文件/系统访问：#image"},
      {"\\begin {lrqtypst}x\\end{lrqtypst}", "error: 不支持的正文宏：lrqtypst"},
  });
}

TEST(RequiredArgument, NestingEscapesAndFailures) {
  struct ArgCase {
    std::string text;
    std::size_t start;
    char open, close;
    std::string arg;  // "!" for a failure
    // Byte offset just past the closing delimiter, where a caller goes on reading.
    std::size_t end;
  };
  // Only the requested pair is counted, so "[a{]" closes at 4 despite the open brace. A backslash
  // hides the next character: {a\}b} runs to 6 with the escape kept in the text, but in {a\\}b}
  // the backslash itself is escaped and the brace closes at 5. U+3000 is skipped before the
  // opening and takes three bytes, hence end 6 for three more characters. A start beyond the text
  // is a failure, not an out-of-range read.
  const std::vector<ArgCase> cases = {
      {"{a{b}c}d", 0, '{', '}', "a{b}c", 7},
      {"x \t\n{a}", 1, '{', '}', "a", 7},
      {"\u3000{a}", 0, '{', '}', "a", 6},
      {"{a\\}b}", 0, '{', '}', "a\\}b", 6},
      {"{a\\\\}b}", 0, '{', '}', "a\\\\", 5},
      {"[a[b]c]", 0, '[', ']', "a[b]c", 7},
      {"[a{]", 0, '[', ']', "a{", 4},
      {"{}", 0, '{', '}', "", 2},
      {"x{a}", 0, '{', '}', "!", 0},
      {"{a", 0, '{', '}', "!", 0},
      {"{a\\}", 0, '{', '}', "!", 0},
      {"   ", 0, '{', '}', "!", 0},
      {"{a}", 9, '{', '}', "!", 0},
  };
  for (const ArgCase& c : cases) {
    const auto r = required_argument(c.text, c.start, c.open, c.close, "cmd");
    if (c.arg == "!") {
      ASSERT_FALSE(r) << c.text;
      // Compares kind and payload, so the command name given by the caller must come back in the
      // error.
      EXPECT_EQ(r.error(), TranslationError::missing_argument("cmd"));
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->text, c.arg) << c.text;
      EXPECT_EQ(r->end, c.end) << c.text;
    }
  }
}

TEST(ShieldBlankComments, KeepsLengthAndPassthroughBlocks) {
  // Blanking writes one space per byte: "% 中" is five bytes and becomes five spaces. A % that
  // follows an escaped backslash does start a comment. Inside a passthrough block nothing is
  // blanked, and an \end behind a % does not close the block, so in that row even the later "% c"
  // stays. The last row blanks 34 bytes, 2 + 16 + 2 + 14, because a block opened inside a comment
  // does not count.
  const std::vector<Case> cases = {
      {"a % c\nb", "a    \nb"},
      {"50\\% off % 中\n", "50\\% off      \n"},
      {"\\\\% gone", "\\\\      "},
      {"x % c\n\\begin{lrqtypst}% keep\n\\end{lrqtypst}% gone",
       "x    \n\\begin{lrqtypst}% keep\n\\end{lrqtypst}      "},
      {"% \\begin{lrqtypst}\n50% off", "                  \n50     "},
      {"\\begin{lrqtypst} % kept", "\\begin{lrqtypst} % kept"},
      {"\\begin{lrqtypst}a % \\end{lrqtypst}\nb % c", "\\begin{lrqtypst}a % \\end{lrqtypst}\nb % c"},
      {"\\begin{lrqtypst}a\\end{lrqtypst}%x\\begin{lrqtypst}%b\\end{lrqtypst}",
       "\\begin{lrqtypst}a\\end{lrqtypst}" + std::string(34, ' ')},
  };
  for (const Case& c : cases) {
    const std::string out = shield_blank_comments(c.markup);
    EXPECT_EQ(out, c.want) << c.markup;
    // Equal length means a byte offset found in the blanked text points to the same place in the
    // source.
    EXPECT_EQ(out.size(), c.markup.size()) << c.markup;
  }
}

TEST(FindEnvironment, NestedSameNameAndOffsets) {
  // The first \end{a} closes the inner environment, so the outer content must run on to the second
  // one.
  const std::string text = "x\\begin{a}1\\begin{a}2\\end{a}3\\end{a}y";
  const auto env = find_environment(text, "a");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->content, "1\\begin{a}2\\end{a}3");
  EXPECT_EQ(env->outer_start, 1u);
  EXPECT_EQ(text.substr(env->outer_end), "y");
  // With two openings and one end the outer environment stays open. The complete inner pair is not
  // returned in its place.
  EXPECT_FALSE(find_environment("\\begin{a}\\begin{a}\\end{a}", "a"));
  EXPECT_FALSE(find_environment("\\end{a}", "a"));
}

TEST(TranslateQuestion, WorkedChoiceExample) {
  // The metadata lines start with % and so count as comments. The star on the second item marks
  // the right answer.
  const std::string source =
      "%%LORVIX-META v=0.1\n%% id: q1\n%%END-META\n"
      "\\begin{question}\n已知 $x^2=4$，则 $x$ 的值为\n\\begin{choices}\n\\item $2$\n\\item* $-2$\n\\end{choices}\n"
      "\\end{question}\n";
  const auto r = translate_question_inner(source, false);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->kind, "choice");
  EXPECT_EQ(r->typst,
            "#block[\n#strong[题目：] 已知 $x^(2)=4$，则 $x$ 的值为\n]\n#grid(\n  columns: (1fr, 1fr),\n  gutter: 8pt,\n"
            "  [#strong[A. ]$2$],\n  [#strong[B. ]$-2$],\n)");
  // The starred item is second, hence B. The letter is reported only here: the expected Typst text
  // prints both options alike.
  EXPECT_EQ(r->answer_letters, std::vector<std::string>{"B"});
}

TEST(TranslateQuestion, KindsAndStructure) {
  const auto typst = [](std::string_view source, bool allow_assets = false) {
    const auto r = translate_question_inner(source, allow_assets);
    return r ? r->typst : "error: " + r.error().display();
  };
  EXPECT_EQ(typst("no environment at all"), "error: 缺少 question 环境");
  // Comments are blanked before the environment is looked for, so a commented-out question does
  // not count.
  EXPECT_EQ(typst("% \\begin{question}x\\end{question}"), "error: 缺少 question 环境");
  EXPECT_EQ(typst(question("")), "#block[\n#strong[题目：] \n]");
  // The solution environment is cut from the stem, and the blanks left at both ends are trimmed.
  EXPECT_EQ(typst(question(" 求 $x$。\\begin{solution}答案\\end{solution} ")), "#block[\n#strong[题目：] 求 $x$。\n]");
  // The eight spaces are the one before the comment plus its seven bytes. The \cdot after
  // \end{question} causes no error, because text outside the environment is not converted.
  EXPECT_EQ(typst(question("a % \\cdot\nb") + "\n\\cdot outside"), "#block[\n#strong[题目：] a" + std::string(8, ' ') + "\nb\n]");
  EXPECT_EQ(typst(question("\\includegraphics{assets/a.png}")), "error: 不支持的正文宏：includegraphics");
  EXPECT_EQ(typst(question("\\includegraphics{assets/a.png}"), true), "#block[\n#strong[题目：] #image(\"assets/a.png\")\n]");

  // The stem is the text before the first problem; text between two problems is dropped. Numbers
  // count up per problem, while option letters start again at A in each.
  const auto material = translate_question_inner(
      question("阅读材料。\n\\begin{problem}第一问\\begin{choices}\\item a\\item* b\\end{choices}\\end{problem}"
               "不显示\\begin{problem}\\textbf{第二问}\\begin{choices}\\item* c\\item d\\end{choices}\\end{problem}"),
      false);
  ASSERT_TRUE(material) << material.error().display();
  EXPECT_EQ(material->kind, "material");
  EXPECT_EQ(material->typst,
            "#block[\n#strong[材料：] 阅读材料。\n]"
            "\n\n#v(8pt)\n#block[\n#strong[第 1 问：] 第一问\n]\n#grid(\n  columns: (1fr, 1fr),\n  gutter: 8pt,\n"
            "  [#strong[A. ]a],\n  [#strong[B. ]b],\n)"
            "\n\n#v(8pt)\n#block[\n#strong[第 2 问：] #strong[第二问]\n]\n#grid(\n  columns: (1fr, 1fr),\n  gutter: 8pt,\n"
            "  [#strong[A. ]c],\n  [#strong[B. ]d],\n)");
  // One letter per problem here, in problem order: the star is on the second option of the first
  // problem and on the first option of the second.
  EXPECT_EQ(material->answer_letters, (std::vector<std::string>{"B", "A"}));

  // One unclosed problem fails the whole question, even though the problem before it is complete.
  EXPECT_EQ(typst(question("m\\begin{problem}a\\end{problem}\\begin{problem}b")), "error: 环境没有闭合：problem");
  // The kind sees past a passthrough comment that our own scan keeps, so the
  // question ends early and holds no sub-problem.
  EXPECT_EQ(typst("\\begin{question}\\begin{lrqtypst}#x % \\end{question}\n\\end{lrqtypst}\n"
                  "\\begin{problem}p\\end{problem}\n\\end{question}"),
            "error: 环境没有闭合：problem");
  EXPECT_EQ(typst(question("\\cdot\\begin{problem}\\cdot\\end{problem}")), "error: 不支持的正文宏：cdot");
}

TEST(RenderFragment, ChoicesGridAndErrorOrder) {
  const auto render = [](std::string_view content, bool is_choice) {
    const auto r = render_fragment(content, "题目：", is_choice, false);
    return r ? r->typst : "error: " + r.error().display();
  };
  // With is_choice set, a missing choices environment is reported before the stem is converted, so
  // the unsupported \cdot in the next row does not show up.
  EXPECT_EQ(render("stem", true), "error: 选择题缺少 choices 环境");
  EXPECT_EQ(render("\\cdot", true), "error: 选择题缺少 choices 环境");
  EXPECT_EQ(render("stem", false), "#block[\n#strong[题目：] stem\n]");
  EXPECT_EQ(render("\\begin{choices}\\end{choices}", true), "error: choices 环境没有有效选项");
  // \itemize must not be taken for \item followed by text, so this environment holds no option.
  EXPECT_EQ(render("\\begin{choices}\\itemize a\\end{choices}", true), "error: choices 环境没有有效选项");
  // One blank option spoils the list; it is not skipped, which would shift the letters of the
  // options after it.
  EXPECT_EQ(render("\\begin{choices}\\item a \\item* \n\\end{choices}", true), "error: choices 环境没有有效选项");
  // Once the environment exists, the stem is converted before the options are examined, so its
  // error wins over the empty list.
  EXPECT_EQ(render("\\cdot\\begin{choices}\\end{choices}", true), "error: 不支持的正文宏：cdot");
  EXPECT_EQ(render("\\begin{choices}\\item \\pm\\item \\cdot\\end{choices}", true), "error: 不支持的正文宏：pm");
  // The blank third option is reported although the second holds an unsupported macro: all options
  // are checked for content before the first is converted.
  EXPECT_EQ(render("\\begin{choices}\\item a\\item \\cdot\\item\\end{choices}", true), "error: choices 环境没有有效选项");
  // Choices are laid out even when is_choice is false. Text before the first \item is dropped, and
  // the stem is joined from both sides of the environment, "S " and " T", which leaves two spaces.
  EXPECT_EQ(render("S \\begin{choices}前言\\item $1$ \\item* a*b \\item c\\end{choices} T", false),
            "#block[\n#strong[题目：] S  T\n]\n#grid(\n  columns: (1fr, 1fr),\n  gutter: 8pt,\n"
            "  [#strong[A. ]$1$],\n  [#strong[B. ]a\\*b],\n  [#strong[C. ]c],\n)");

  std::string items;
  // Item 26, counted from zero, is the first past Z. Its own text and the star let the checks
  // below tell it from the first item.
  for (int k = 0; k < 27; ++k) items += k == 26 ? "\\item* z" : "\\item x";
  const auto r = render_fragment("\\begin{choices}" + items + "\\end{choices}", "题目：", true, false);
  ASSERT_TRUE(r);
  // Letters wrap after 26 options: index 25 is Z and index 26 starts over at A.
  EXPECT_NE(r->typst.find("  [#strong[Z. ]x],\n  [#strong[A. ]z],\n)"), std::string::npos);
  EXPECT_EQ(r->answer_letters, std::vector<std::string>{"A"});
}

TEST(AnswerSections, LabelsSeparatorsAndSkips) {
  using answer_projection::AnswerSection;
  const auto sections = [](std::vector<AnswerSection> list) {
    const auto r = translate_answer_sections(list);
    return r ? *r : "error: " + r.error().display();
  };
  EXPECT_EQ(sections({}), "");
  // A section that is blank once its comment is removed yields no block, not even its label.
  EXPECT_EQ(sections({{"答案", "  % 只有注释\n"}}), "");
  EXPECT_EQ(sections({{"答案", "B"}}), "#block[\n#strong[答案：] B\n]");
  // The empty middle section leaves no second separator, so a single #v(8pt) stands between the
  // two blocks. Labels are escaped like text, turning * into \*. The nine spaces are the one
  // before the comment plus its eight bytes, since each of the two Chinese characters takes three.
  EXPECT_EQ(sections({{"(1) 填空*答案", " $x$ "}, {"空", ""}, {"参考解答", "因为 % 注释\n所以"}}),
            "#block[\n#strong[(1) 填空\\*答案：] $x$\n]\n#v(8pt)\n#block[\n#strong[参考解答：] 因为" + std::string(9, ' ') +
                "\n所以\n]");
  // Answer sections have no switch for pictures and refuse them. The error replaces the whole
  // result, including the first section that converted.
  EXPECT_EQ(sections({{"答案", "ok"}, {"解", "\\includegraphics{assets/a.png}"}}), "error: 不支持的正文宏：includegraphics");
  // The % inside the block is kept. The block brings its own newline on each side, hence the blank
  // line before the closing bracket.
  EXPECT_EQ(sections({{"答案", "\\begin{lrqtypst}#rect() // 100%\\end{lrqtypst}"}}),
            "#block[\n#strong[答案：] \n#rect() // 100%\n\n]");
}

TEST(TranslateQuestion, EverySampleQuestionTranslatesOrFailsWithACode) {
  std::map<std::string, int> outcomes;
  const auto sources = test_support::sample_sources();
  ASSERT_FALSE(sources.empty());
  for (const auto& [path, source] : sources) {
    const auto projection = answer_projection::project_question_answers(source);
    // Stops the test at once, because the projection is dereferenced below and its error is the
    // useful message.
    ASSERT_TRUE(projection) << path << ": " << projection.error();
    for (const bool allow_assets : {true, false}) {
      const auto q = translate_question_inner(projection->student_body, allow_assets);
      // Both settings are translated, but only the run with pictures allowed is tallied, so each
      // question counts once in the summary.
      if (allow_assets) ++outcomes[q ? "question ok" : "question " + std::string(q.error().code())];
      if (q) {
        EXPECT_TRUE(q->typst.starts_with("#block[\n#strong[")) << path;
        EXPECT_TRUE(utf8::is_valid(q->typst)) << path;
      }
    }
    const auto a = translate_answer_sections(projection->answer_sections);
    // Refusals of real samples are tallied by code and do not fail the test.
    ++outcomes[a ? "answers ok" : "answers " + std::string(a.error().code())];
  }
  std::string summary;
  for (const auto& [outcome, n] : outcomes) summary += outcome + ": " + std::to_string(n) + "\n";
  RecordProperty("outcomes", summary);
  std::cout << summary;
  // operator[] creates a missing entry as 0, so the check fails normally if nothing translated at
  // all.
  EXPECT_GT(outcomes["question ok"], 0);
  EXPECT_GT(outcomes["answers ok"], 0);
}

// Random damage to real questions: every run ends in a whole translation or
// one coded error, never a crash (the suite runs under the sanitizers).
TEST(TranslateQuestion, DamagedInputsNeverCrash) {
  const auto sources = test_support::sample_sources();
  ASSERT_FALSE(sources.empty());
  // Mostly delimiters and half-finished constructs that upset pairing. "\xE4\xB8" is a three-byte
  // UTF-8 sequence without its last byte, so invalid text is tried too.
  constexpr std::string_view kNoise[] = {"\\", "{", "}", "[", "]", "$", "$$", "%", "*", "^", "_", "\n", "\\item",
                                         "\\begin{lrqtypst}", "\\end{lrqtypst}", "\\(", "\\]", "\\frac", "\xE4\xB8",
                                         "\\begin{problem}", "\\end{choices}", "\\paren[", "\\fillin", "\\\\"};
  // The fixed seed makes a failing round repeatable with the same build.
  std::mt19937 rng(20240617);
  std::map<std::string, int> codes;
  for (int round = 0; round < 400; ++round) {
    std::string text = sources[rng() % sources.size()].second;
    const int edits = 1 + static_cast<int>(rng() % 6);
    // An erase can empty the text, and the modulo by its size below would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text.insert(at, kNoise[rng() % std::size(kNoise)]); break;
        // The position is below the size, and erase cuts the count at the end of the text. It
        // works on bytes, so it can split a multi-byte character.
        case 1: text.erase(at, 1 + rng() % 8); break;
        // substr returns a separate copy, so inserting a piece of the text into itself is well
        // defined.
        default: text.insert(at, text.substr(rng() % text.size(), rng() % 40)); break;
      }
    }
    for (const bool allow_assets : {true, false}) {
      const auto q = translate_question_inner(text, allow_assets);
      ++codes[q ? "ok" : std::string(q.error().code())];
      // The whole damaged question serves as an answer body, so the answer path also meets
      // environments and macros it would not normally hold.
      const auto a = translate_answer_sections(std::vector<answer_projection::AnswerSection>{{"答案", text}});
      ++codes[a ? "ok" : std::string(a.error().code())];
    }
  }
  for (const auto& [code, n] : codes) std::cout << code << ": " << n << "\n";
  // Success counts as one outcome, so at least three different error codes must turn up. This
  // guards against damage that ends the same way each time and exercises little.
  EXPECT_GT(codes.size(), 3u);
}

}  // namespace
}  // namespace lorvix::translator
