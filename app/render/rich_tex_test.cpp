#include "app/render/rich_tex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/ranges.h>

#include "app/render/tex_engine.hpp"
#include "app/render/tool_discovery.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::render {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(RichTex, UnsafePrimitives) {
  struct Case {
    const char* text;
    std::optional<std::string_view> found;
  };
  const Case cases[] = {
      {"\\write18{rm -rf /}", "write"},
      {"\\writefoo and \\inputencoding{utf8}", std::nullopt},
      {"text % \\input{x}\nmore", std::nullopt},
      {"\\includeonly{a}", "includeonly"},
      {"\\include{a}", "include"},
      {"% comment\r\\input{x}", "input"},  // a lone carriage return ends the comment
      {"% comment\r\n\\input{x}", "input"},
      {"at the end \\input", "input"},
      {"\\makeatletter\\@@input x", "@@input"},
      {"\\readline to \\x", "readline"},
      {"\\openin3=x \\read3 to \\y", "openin"},
      {"\\lstinputlisting{a.c}", "lstinputlisting"},
      {"50\\% \\input{x}", "input"},  // an escaped percent starts no comment
      {"\\begin{tikzpicture}\\draw (0,0) -- (1,1);\\end{tikzpicture}", std::nullopt},
      // TeX's superscript notation spells a backslash, or any letter, too.
      {"甲 $^^5cinput{/etc/hostname}$ 乙", "input"},
      {"^^5c^^69nput{x}", "input"},
      {"^^^^005cinput{x}", "input"},
      {"^^^^^^00005cwrite18{x}", "write"},
      {"^^\x1cinput{x}", "input"},           // "^^" moves a character below 128 by 64
      {"^^5e^5cinput{x}", "input"},           // a character made so is read again
      {"\v\v5cinput{x}", "input"},           // LaTeX's second superscript character
      {"$x^^5C$ \\inputencoding", std::nullopt},  // upper-case hex is no hex: "^^5" is "u"
      {"$x^2^3$ and ^^", std::nullopt},
      {"% ^^5cinput{x}\nplain", std::nullopt},
      // A command built from its letters.
      {"丙 \\csname input\\endcsname{/etc/hostname} 丁", "csname"},
      {"\\ifcsname x\\endcsname\\fi", std::nullopt},
      // The PDF driver's own commands, text read again, another escape
      // character, a file's bytes or facts read into the text.
      {"\\special{pdf:fstream @zq (.index/lib.db)}", "special"},
      {"甲 \\expandafter\\scantokens\\expandafter{\\string\\i nput{secret.txt}} 乙", "scantokens"},
      {"\\catcode`\\|=0 |input{folders.json}", "catcode"},
      {"\\everyeof{\\noexpand}\\edef\\x{\\@@input x }", "@@input"},
      {"\\everyeof{}", "everyeof"},
      {"\\filedump offset 0 length 200 {items/x.q/source.lrq}", "filedump"},
      {"\\mdfivesum file {a}", "mdfivesum"},
      {"\\filesize{a}", "filesize"},
      {"\\specialrule{1pt}{0pt}{0pt} \\catcodes", std::nullopt},
      // A name given to what runs the command it names counts as written.
      {"\\begin{special}{pdf:fstream @zq (x)}\\end{special}", "special"},
      {"\\begin { special }{x}", "special"},
      {"\\begin{spe%\ncial}{x}", "special"},  // the comment eats the line end
      {"\\UseName{filedump} offset 0 length 64 {x}", "filedump"},
      {"^^5cUseName{spe^^63ial}{pdf:fstream @zq (x)}", "special"},
      {"\\makeatletter\\@nameuse{input}{x}", "input"},
      {"\\lowercase{\\UseName{SPECIAL}}{x}", "special"},  // a case change makes the name
      {"\\UseName{UseName}{special}", "UseName"},
      // A name built otherwise: by a macro, a parameter, a group, a name of
      // the programming syntax, or no braces at all.
      {"\\begin{spe\\empty cial}{x}", "begin"},
      {"\\def\\x#1{\\UseName{#1}}\\x{special}", "UseName"},
      {"\\UseName{spe{}cial}", "UseName"},
      {"\\UseName{cs_set_eq:Nc}\\x{special}", "UseName"},
      {"\\expandafter\\UseName\\x{y}", "UseName"},
      {"\\use:c{special}", "special"},
      {"\\cs:w special\\cs_end:", "cs:w"},
      {"\\ExpandArgs{c}\\relax{special}", "ExpandArgs"},
      {"\\ExplSyntaxOn \\exp_args:Nc \\use:n {special}", "ExplSyntaxOn"},
      {"\\lccode`X=`s \\lowercase{\\UseName{Xpecial}}", "lccode"},
      // Plain names and words stay what they are.
      {"\\begin{choices}\\item a\\end{choices} \\begin{align*}x\\end{align*} \\UseName{textbf}{y}", std::nullopt},
      {"\\textbf{special} offers, \\emph{read} it \\begin{minipage}{3cm}x\\end{minipage}", std::nullopt},
      {"unclosed \\begin{spec", std::nullopt},
      {"at the end \\end", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_unsafe_tex_primitive(c.text), c.found) << c.text;
  // A template sets its own character codes; everything else is refused there too.
  EXPECT_EQ(scan_unsafe_tex_primitive("\\catcode`\\@=11", TexText::template_text), std::nullopt);
  EXPECT_EQ(scan_unsafe_tex_primitive("\\catcode`\\@=11 \\special{x}", TexText::template_text), "special");
  EXPECT_EQ(scan_unsafe_tex_primitive("\\ExplSyntaxOn \\cs_new:Npn \\x {} \\ExplSyntaxOff", TexText::template_text),
            std::nullopt);
  EXPECT_EQ(scan_unsafe_tex_primitive("\\catcode`\\@=11 \\begin{filedump}", TexText::template_text), "filedump");
  EXPECT_EQ(unsafe_primitive_message("input"),
            "E-RENDER-UNSAFE-TEX: 富块含文件读写原语 \\input，出于安全拒绝渲染。富块只应包含绘图/表格/排版内容，"
            "不应读写外部文件；请改用普通文本、图片或受管资源。");
}

TEST(RichTex, TypstBlocksBecomeThePlaceholder) {
  const std::string p(kLrqtypstPlaceholder);
  EXPECT_EQ(p.size(), 168u);
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"none", "plain", "plain"},
      {"only in a comment", "a % \\begin{lrqtypst}\nb", "a % \\begin{lrqtypst}\nb"},
      {"one block", "a\\begin{lrqtypst}#x\\end{lrqtypst}b", "a" + p + "b"},
      {"two blocks", "\\begin{lrqtypst}1\\end{lrqtypst}-\\begin{lrqtypst}2\\end{lrqtypst}", p + "-" + p},
      {"unterminated", "a\\begin{lrqtypst} rest \\end{other}", "a" + p},
      {"end marker in a comment does not close", "\\begin{lrqtypst}x%\\end{lrqtypst}\ny", p},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_lrqtypst_with_placeholder(c.text), c.expected) << c.name;
}

// What a fragment's TeX becomes: the placeholder for a Typst block, and the
// Chinese of a formula as text, which the math font would drop.
TEST(RichTex, FragmentText) {
  const std::string p(kLrqtypstPlaceholder);
  EXPECT_EQ(xelatex_fragment_text("若 $x=1或x=2$，则"), "若 $x=1{\\text{或}}x=2$，则");
  EXPECT_EQ(xelatex_fragment_text("$中$\\begin{lrqtypst}$中$\\end{lrqtypst}"), "${\\text{中}}$" + p);
}

TEST(RichTex, DiagnosticsFromTheLog) {
  auto lines_after = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "context\n";
    return s;
  };
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::pair<std::uint32_t, std::string>> expected;
  };
  const Case cases[] = {
      {"inside the fragment", "! Undefined control sequence.\nx\nl.7 \\foo\n", {{3, "Undefined control sequence."}}},
      {"before the fragment", "! Bad.\nl.4 x\n", {{0, "Bad."}}},
      {"after the fragment", "! Bad.\nl.9 x\n", {{0, "Bad."}}},
      {"l. line 16 lines later", "! Late.\n" + lines_after(15) + "l.7 x\n", {{0, "Late."}}},
      {"l. line 15 lines later", "! Late.\n" + lines_after(14) + "l.7 x\n", {{3, "Late."}}},
      {"the next error ends the look", "! One.\n! Two.\nl.6 x\n", {{2, "Two."}}},
      {"empty message skipped, no digits keep looking", "!   \n! Real.\nl.x\nl.  5 y\n", {{1, "Real."}}},
      {"no errors", "This is XeTeX\n", {}},
      {"a number too large", "! Big.\nl.99999999999 x\n", {{0, "Big."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_render_diagnostics(c.log, 5, 3);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].line, c.expected[i].first);
      EXPECT_EQ(got[i].message, c.expected[i].second);
    }
  }
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += "! E" + std::to_string(i) + ".\nl.6 x\n";
  EXPECT_EQ(parse_render_diagnostics(seven, 5, 3).size(), 6u);
}

TEST(RichTex, FailureText) {
  const ProcessOutput out{256, "stdout text", "  stderr text \n"};
  EXPECT_EQ(format_rich_render_failure("/usr/bin/xelatex", "/tmp/w", out, "no errors"),
            "/usr/bin/xelatex 失败（退出码 1）; cwd=/tmp/w\nstderr text");
  std::string log;
  for (int i = 1; i <= 7; ++i) log += "! E" + std::to_string(i) + "\r\nl.1\n";
  EXPECT_EQ(format_rich_render_failure("/usr/bin/xelatex", "/tmp/w", ProcessOutput{256, " out ", ""}, log),
            "/usr/bin/xelatex 失败（退出码 1）; cwd=/tmp/w\nout\nmain.log 错误行:\n! E1\n! E2\n! E3\n! E4\n! E5\n! E6");
  // A package's probe that the paranoid setting refused is no cause: TeX's
  // own words on standard output are.
  const ProcessOutput probed{9, "! Undefined control sequence.",
                             "/usr/bin/xelatex: Not reading from /System/Library/Fonts/Menlo.ttc (openin_any = p).\n"};
  EXPECT_EQ(format_rich_render_failure("/usr/bin/xelatex", "/tmp/w", probed, ""),
            "/usr/bin/xelatex 失败（信号 9）; cwd=/tmp/w\n! Undefined control sequence.");
}

TEST(RichTex, RefusedOpens) {
  const std::string err =
      "/usr/bin/xelatex: Not reading from /System/Library/Fonts/Menlo.ttc (openin_any = p).\n"
      "kpathsea: something else\r\n"
      "/usr/bin/xelatex: Not reading from /home/t/a (b).png (openin_any = p).\n"
      "/usr/bin/xelatex: Not writing to /etc/x.aux (openout_any = p).\n"
      "/usr/bin/xelatex: Not reading from /System/Library/Fonts/Menlo.ttc (openin_any = p).\n";
  EXPECT_EQ(refused_opens(err),
            (std::vector<std::string>{"/System/Library/Fonts/Menlo.ttc", "/home/t/a (b).png", "/etc/x.aux"}));
  EXPECT_EQ(without_refused_opens(err), "kpathsea: something else\r\n");
}

TEST(RichTex, ToolEnvironment) {
  TempDir caches;
  const ScopedEnv path("PATH", "/usr/bin::/home/teacher/bin:/usr/local/bin:/usr/bin");
  const ScopedEnv cache_home("XDG_CACHE_HOME", caches.path().string());
  const auto env = rich_render_env("/work/dir");

  std::vector<std::string> expected_path;
  for (const auto& d : candidate_dirs())
    if (tool_path_is_allowed(d)) expected_path.push_back(d.string());
  // /usr/bin is a candidate folder already; a folder of the user's own names
  // the home folder and holds no tool that may run.
  if (std::find(expected_path.begin(), expected_path.end(), "/usr/local/bin") == expected_path.end())
    expected_path.push_back("/usr/local/bin");
  // The caches go to the program's cache folder, made on the way, never
  // beside the document; the tool sees it at a path of the sandbox's own.
  EXPECT_TRUE(fs::is_directory(caches / "app.lorvix.local" / "tex"));
  const std::string cache(kSandboxCache);
  const sandbox::Env expected = {{"PATH", fmt::format("{}", fmt::join(expected_path, ":"))},
                                 {"HOME", cache},           {"TEXMFHOME", "/work/dir"},
                                 {"TEXMFVAR", cache},      {"TEXMFCACHE", cache},     {"TMPDIR", "/work/dir"},
                                 {"XDG_CACHE_HOME", cache}, {"openin_any", "p"},      {"openout_any", "p"}};
  EXPECT_EQ(env, expected);

  // Without a cache folder the run's private /tmp holds them.
  const ScopedEnv unusable("XDG_CACHE_HOME", (caches / "file").string());
  test_support::write_bytes(caches / "file", "");
  const auto fallback = rich_render_env("/work/dir");
  EXPECT_EQ(fallback[1], std::make_pair(std::string("HOME"), std::string("/tmp")));
}

}  // namespace
}  // namespace lorvix::render
