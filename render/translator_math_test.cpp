// Math conversion: the spacing rule, scripts and groups, the command table
// and every refusal with its payload.
#include "render/translator_math.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lorvix::translator {
namespace {

// The Typst text, or "error: " and the display text.
std::string convert(std::string_view math) {
  const auto r = MathConverter(math).convert_until(std::nullopt);
  return r ? *r : "error: " + r.error().display();
}

struct Case {
  std::string math;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(convert(c.math), c.want) << c.math;
}

TEST(MathConversion, SpacingScriptsAndGroups) {
  check({
      {"xy", "x y"},
      {"2x", "2x"},
      {"(a)b", "(a) b"},
      {"x y", "x y"},
      {"x + y", "x+y"},
      {"\\alpha\\beta", "alpha beta"},
      {"2\\pi r", "2pi r"},
      {"a\\pi", "a pi"},
      {"\\sin x", "sin x"},
      {"\\sin(x)", "sin (x)"},
      {"x \\geq 0", "x >= 0"},
      {"a \\times b", "a times b"},
      {"a/b", "a\\/b"},
      {"f'(x)=|x|", "f'(x)=|x|"},
      {"x^2", "x^(2)"},
      {"a_1^2", "a_(1)^(2)"},
      {"x^{a+b}", "x^(a+b)"},
      {"a_{ij}", "a_(i j)"},
      {"x^ 2y", "x^(2) y"},
      {"e^\\alpha", "e^(alpha)"},
      {"x^/", "x^(\\/)"},
      {"{a+b}", "(a+b)"},
      {"{a}b", "(a) b"},
      {" \t\u3000 ", ""},
      {"", ""},
  });
}

TEST(MathConversion, CommandTable) {
  check({
      {"\\frac{1}{2}", "frac(1,2)"},
      {"\\frac12", "frac(1,2)"},
      {"\\dfrac{a}{}", "frac(a,)"},
      {"\\frac{\\sqrt{x}}{2y}", "frac(sqrt(x),2y)"},
      {"x\\frac12", "x frac(1,2)"},
      {"\\sqrt{x+1}", "sqrt(x+1)"},
      {"\\mathrm{d}x", "upright(d) x"},
      {"\\mathbb{R}", "RR"},
      {"\\mathbb Z", "ZZ"},
      {"x\\in\\mathbb{N}", "x in NN"},
      {"\\Omega\\omega", "Omega omega"},
      {"\\le\\leq\\leqslant\\ge\\ne\\neq\\gt\\lt", " <=  <=  <=  >=  !=  !=  >  < "},
      {"\\infty\\circ\\ldots", "infinity compose dots"},
      {"\\cos\\tan\\ln", "cos tan ln "},
      {"\\fillin[3]", "?"},
      {"1+\\fillin*[x^2]", "1+?"},
      {"\\fillin [a]", "?"},
      {"\\#\\&\\_\\{\\}", "\\#\\&\\_\\{\\}"},
      {"50\\%", "50%"},
      {"a\\,b\\ c", "a b c"},
  });
}

// Typst joins some operator pairs into one symbol ("<-" is an arrow, "||" a
// norm) and reads a prime behind a script as a prime of the script; TeX
// prints each character as typed and attaches the prime to the base.
TEST(MathConversion, OperatorsAndPrimesPrintAsTexPrintsThem) {
  check({
      {"x<-1", "x< -1"},
      {"-3<x<-1", "-3<x< -1"},
      {"f(x)<-2", "f(x)< -2"},
      {"\\sin x<-\\frac12", "sin x< -frac(1,2)"},
      {"x < - 1", "x< -1"},
      {"x->0", "x- >0"},
      {"a<=b>=c", "a< =b> =c"},
      {"p=>q", "p= >q"},
      {"a:=b=:c", "a: =b= :c"},
      {"a<<b>>c", "a< <b> >c"},
      {"||x|-1|", "|\\|x|-1|"},
      {"|||", "|\\|\\|"},
      {"1...n", "1. . .n"},
      {"x\\lt-1", "x < -1"},
      {"f''(x)", "f''(x)"},
      {"f_2'", "f'_(2)"},
      {"f_2'(x)", "f'_(2)(x)"},
      {"a_{ij}''", "a''_(i j)"},
      {"a_1^2'", "a'_(1)^(2)"},
      {"(x)_1 '", "(x)'_(1)"},
      {"f'_2", "f'_(2)"},
      {"f_2+g'", "f_(2)+g'"},
  });
}

// \circ between two functions is the ring of their composition; as a
// superscript alone it is the degree sign.
TEST(MathConversion, RingAndDegree) {
  check({
      {"f\\circ g", "f compose g"},
      {"(f\\circ g)(x)", "(f compose g)(x)"},
      {"60^\\circ", "60degree"},
      {"30^{\\circ}+x", "30degree+x"},
      {"A=90^{ \\circ }", "A=90degree"},
      {"x^\\circ", "x degree"},
      {"x^{2\\circ}", "x^(2compose)"},
  });
}

// CJK and full-width characters have no glyph in a math font: they print as
// text, a run of them as one string.
TEST(MathConversion, ChineseInsideMathPrintsAsText) {
  check({
      {"x=1或x=2", "x=1\"或\"x=2"},
      {"a，b", "a\"，\"b"},
      {"\\{x|x是偶数\\}", "\\{x|x\"是偶数\"\\}"},
      {"是 偶数", "\"是偶数\""},
      {"S_{三角形}", "S_(\"三角形\")"},
      {"S_三角形", "S_(\"三\")\"角形\""},
      {"\\frac{面积}{2}", "frac(\"面积\",2)"},
      {"\\mathrm{中}", "upright(\"中\")"},
      {"x（1）", "x\"（\"1\"）\""},
      {"x中y", "x\"中\"y"},
  });
}

TEST(MathConversion, Refusals) {
  check({
      {"x^", "error: 宏 math atom 缺少完整参数"},
      {"\\frac{1}", "error: 宏 math atom 缺少完整参数"},
      {"\\sqrt", "error: 宏 math atom 缺少完整参数"},
      {"}", "error: 宏 math group 缺少完整参数"},
      {"{a", "error: 宏 math group 缺少完整参数"},
      {"x^{a", "error: 宏 math group 缺少完整参数"},
      {"\\mathbb{E}", "error: 不支持的正文宏：mathbb"},
      {"\\mathbb{RR}", "error: 不支持的正文宏：mathbb"},
      {"\\cdot", "error: 不支持的正文宏：cdot"},
      {"\\pm", "error: 不支持的正文宏：pm"},
      {"\\text{a}", "error: 不支持的正文宏：text"},
      {"\\varepsilon", "error: 不支持的正文宏：varepsilon"},
      {"\\Upsilon", "error: 不支持的正文宏：Upsilon"},
      {"\\Alpha", "error: 不支持的正文宏：Alpha"},
      {"α", "error: 不支持的正文宏：α"},
      {"a!", "error: 不支持的正文宏：!"},
      {"x^}", "error: 不支持的正文宏：}"},
      {"\\;", "error: 不支持的正文宏：;"},
      {"\\\\", "error: 不支持的正文宏：\\"},
      {"\\$", "error: 不支持的正文宏：$"},
      {"x\\", "error: 不支持的正文宏："},
      {"\\fillin", "error: 宏 fillin 缺少完整参数"},
      {"\\fillin *[x]", "error: 宏 fillin 缺少完整参数"},
      {"\\fillin[x", "error: 宏 fillin 缺少完整参数"},
      // the first refusal from the left decides
      {"\\cdot \\pm", "error: 不支持的正文宏：cdot"},
  });
}

// Nesting is recursive; a hostile depth must come back as an error, not
// exhaust the stack.
TEST(MathConversion, DeepNestingIsRefusedNotFatal) {
  const std::string ok = std::string(50, '{') + "x" + std::string(50, '}');
  EXPECT_EQ(convert(ok), std::string(50, '(') + "x" + std::string(50, ')'));
  EXPECT_EQ(convert(std::string(200000, '{')), "error: 不支持的正文宏：{");
  std::string roots;
  for (int i = 0; i < 100000; ++i) roots += "\\sqrt";
  EXPECT_EQ(convert(roots + "x"), "error: 不支持的正文宏：sqrt");
  EXPECT_EQ(convert(std::string(200000, '^')), "error: 不支持的正文宏：^");
}

TEST(MathConversion, Literals) {
  for (const char c : std::string_view("0123456789azAZ'()*+,-./:<=>?|")) EXPECT_TRUE(is_math_literal(c)) << c;
  for (const char32_t c : {U'!', U'[', U'&', U'\\', U'{', U'$', U' ', U'α', U'＋'}) EXPECT_FALSE(is_math_literal(c));
  std::string out = "x";
  append_math_literal(out, 'y');
  append_math_literal(out, '/');
  append_math_literal(out, 'z');
  EXPECT_EQ(out, "x y\\/z");
}

}  // namespace
}  // namespace lorvix::translator
