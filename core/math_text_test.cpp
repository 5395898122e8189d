// Chinese inside TeX math becomes \text: where math opens and closes, what
// inside math is text already, and what is never math.
#include "core/math_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lorvix::math_text {
namespace {

// Runs the rewriter and its character test through tables of literal inputs. The rewriting test
// pairs each input with its full expected output, while the test for untouched text lists inputs
// alone, since there the two must match. Failures print the TeX or code point involved, so a new
// row needs no label.
struct Case {
  std::string tex;
  std::string want;
};

TEST(MathText, ChineseInMathBecomesText) {
  const std::vector<Case> cases = {
      {"已知 $x=1或x=2$，求", "已知 $x=1{\\text{或}}x=2$，求"},
      {"$a，b$", "$a{\\text{，}}b$"},
      {"$$S=\\frac{底\\times高}{2}$$", "$$S=\\frac{{\\text{底}}\\times{\\text{高}}}{2}$$"},
      {"\\(x是偶数\\)与\\[中\\]", "\\(x{\\text{是偶数}}\\)与\\[{\\text{中}}\\]"},
      {"\\begin{equation}面积\\end{equation}", "\\begin{equation}{\\text{面积}}\\end{equation}"},
      {"\\begin{align*}a&=1（舍）\\end{align*}", "\\begin{align*}a&=1{\\text{（舍）}}\\end{align*}"},
      {"$S_{三角形}$ $x^中$", "$S_{{\\text{三角形}}}$ $x^{\\text{中}}$"},
      {"$\\begin{cases}x,&x<0\\\\ -x,&其他\\end{cases}$",
       "$\\begin{cases}x,&x<0\\\\ -x,&{\\text{其他}}\\end{cases}$"},
      {"$是 偶数$", "${\\text{是}} {\\text{偶数}}$"},
      {"50\\% $中$", "50\\% ${\\text{中}}$"},
      {"a\\\\$中$", "a\\\\${\\text{中}}$"},
      {"$x\n中$", "$x\n{\\text{中}}$"},
      {"}$中$ {中}", "}${\\text{中}}$ {中}"},
      // math inside text inside math
      {"$\\text{当 $x中$ 时}$", "$\\text{当 $x{\\text{中}}$ 时}$"},
      {"\\begin{equation}\\label{式1}中\\end{equation}",
       "\\begin{equation}\\label{式1}{\\text{中}}\\end{equation}"},
  };
  for (const Case& c : cases) EXPECT_EQ(tex_with_math_text(c.tex), c.want) << c.tex;
}

TEST(MathText, WhatIsNotMathOrIsTextAlreadyStays) {
  // Each row is its own expected output. Unclosed formulas belong here because the scanner
  // discards what it wrote since the opener, wrappers included, and copies the source again.
  const std::vector<std::string> kept = {
      "已知函数，求值。",
      "$x+1=2$",
      "$\\text{若 }x>0$ $x\\mbox{中}$ $\\textbf{中}$ $\\parbox{2cm}{中}$ $\\tag*{中}$",
      "\\$中\\$",
      "% $中$\n",
      "\\verb|$中$| \\verb*+$中$+",
      "\\begin{lrqtypst}\n$中$\n\\end{lrqtypst}",
      "$x中",           // never closes: TeX refuses it as it is
      "\\begin{align}中",
      "\\begin{center}中\\end{center}",
      "",
  };
  for (const std::string& tex : kept) EXPECT_EQ(tex_with_math_text(tex), tex) << tex;
}

TEST(MathText, WhichCharactersPrintAsText) {
  for (const char32_t c : {U'中', U'或', U'，', U'（', U'）', U'、', U'。', U'《', U'【', U'ｘ', U'あ', U'ア',
                           U'한', U'\u3000', U'\U00020000', U'\uFE30'})
    EXPECT_TRUE(prints_as_text(c)) << static_cast<std::uint32_t>(c);
  // These all lie below U+2E80, so the function's first comparison turns them down before any
  // range is tried.
  for (const char32_t c : {U'x', U'1', U'(', U'α', U'·', U'×', U'≤', U'“', U'…', U'—', U'°', U'∘'})
    EXPECT_FALSE(prints_as_text(c)) << static_cast<std::uint32_t>(c);
}

// Deep nesting and long inputs end without exhausting the stack.
TEST(MathText, HostileNestingEnds) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "$\\text{";
  deep += "中";
  // Each `$\text{` adds two levels, so 32 of them reach the limit of 64 and the next `$` copies
  // the rest. No formula closes, so each falls back to its source text.
  EXPECT_EQ(tex_with_math_text(deep), deep);
  const std::string many(100000, '$');
  // Read as `$$` openers and closers: 100000 / 4 = 25000 empty formulas in a row, with no nesting.
  EXPECT_EQ(tex_with_math_text(many), many);
}

}  // namespace
}  // namespace lorvix::math_text
