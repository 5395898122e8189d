// Plain text as question source: what a teacher typed prints as typed, and
// formulas and commands written on purpose are left as they are.
#include "core/plain_text.hpp"

#include <gtest/gtest.h>

namespace lorvix::plain_text {
namespace {

TEST(PlainText, PrintsAsTyped) {
  const std::pair<std::string, std::string> cases[] = {
      // Characters TeX takes for its own.
      {"某商品先提价 20%，再降价 20%", "某商品先提价 20\\%，再降价 20\\%"},
      {"则售价为 ______ 元", "则售价为 \\_\\_\\_\\_\\_\\_ 元"},
      {"第 #3 题 & 第 4 题", "第 \\#3 题 \\& 第 4 题"},
      {"2^10 ≈ 1000，a~b", "2\\textasciicircum{}10 ≈ 1000，a\\textasciitilde{}b"},
      {"集合{1,2}与 }", "集合\\{1,2\\}与 \\}"},
      {"路径 C:\\ 与 \\中", "路径 C:\\textbackslash{} 与 \\textbackslash{}中"},
      // A dollar sign that opens no formula.
      {"售价 $5，成本 $3", "售价 \\$5，成本 \\$3"},
      {"单价 5$", "单价 5\\$"},
      {"$ 5 元 $", "\\$ 5 元 \\$"},
      {"$x$5 与 $$y", "\\$x\\$5 与 \\$\\$y"},
      // Formulas and TeX written on purpose.
      {"已知 $x_1+x_2=10\\%$，$$a^2 \\& b$$", "已知 $x_1+x_2=10\\%$，$$a^2 \\& b$$"},
      {"\\(a_b\\) 与 \\[c^d\\] 后_", "\\(a_b\\) 与 \\[c^d\\] 后\\_"},
      {"$\\begin{pmatrix}1&2\\end{pmatrix}$", "$\\begin{pmatrix}1&2\\end{pmatrix}$"},
      {"\\textbf{注意}：\\frac {1}{2} 与 \\sqrt[3]{x}", "\\textbf{注意}：\\frac {1}{2} 与 \\sqrt[3]{x}"},
      {"已转义 50\\% 与 \\_ 和 \\$", "已转义 50\\% 与 \\_ 和 \\$"},
      {"\\textbf{没合上", "\\textbf\\{没合上"},
      {"", ""},
  };
  for (const auto& [typed, source] : cases) {
    EXPECT_EQ(to_tex(typed), source) << typed;
    // What is printable already stays as it is.
    EXPECT_EQ(to_tex(source), source) << typed;
  }
}

}  // namespace
}  // namespace lorvix::plain_text
