// School formulas printed by both routes of the whole-paper render, Typst
// through the real helper and XeLaTeX in the sandbox: each prints the same
// characters on both, so that Typst shows no arrow, norm or other joined
// symbol that TeX does not print, and neither drops the Chinese typed
// inside a formula.
#include <set>

#include "core/base/utf8.hpp"
#include "core/math_text.hpp"
#include "tests/support/paper_render_fixture.hpp"

namespace lorvix::exam::render_test {
namespace {

using test_support::read_bytes;

struct Formula {
  std::string tex;
  // TeX prints `^\circ` as a raised ring, Typst as the degree sign it means.
  bool degree = false;
};

const std::vector<Formula> kFormulas = {
    {"x<-1"},
    {"-3<x<-1"},
    {"f(x)<-2"},
    {"\\sin x<-\\frac12"},
    {"x->0"},
    {"a<=b>=c"},
    {"p=>q"},
    {"a:=b"},
    {"a<<b>>c"},
    {"||x|-1|"},
    {"1...n"},
    {"f_2'(x)"},
    {"f''(x)"},
    {"(f\\circ g)(x)"},
    {"A=60^\\circ", true},
    {"x=1或x=2"},
    {"a，b"},
    {"\\{x|x是偶数\\}"},
    {"S_{三角形}=\\frac12"},
};

// TeX's math colon is the ratio sign; Typst's is the colon.
char32_t same_glyph(char32_t c) { return c == U'∶' ? U':' : c; }

// The characters of each formula's stretch of the text, whitespace dropped:
// question i reads "第i式" before its formula and "止" behind it.
std::vector<std::multiset<char32_t>> formula_characters(const std::string& pdf_text) {
  std::string text;
  for (std::size_t p = 0; p < pdf_text.size();) {
    const utf8::Decoded d = utf8::decode(pdf_text, p);
    if (!utf8::is_white_space(d.scalar)) text.append(pdf_text, p, d.length);
    p += d.length;
  }
  std::vector<std::multiset<char32_t>> out;
  for (std::size_t i = 1; i <= kFormulas.size(); ++i) {
    const std::string marker = fmt::format("第{}式", i);
    const std::size_t start = text.find(marker);
    const std::size_t end = start == std::string::npos ? start : text.find("止", start);
    std::multiset<char32_t> chars;
    if (end != std::string::npos)
      for (std::size_t p = start + marker.size(); p < end;) {
        const utf8::Decoded d = utf8::decode(text, p);
        chars.insert(same_glyph(d.scalar));
        p += d.length;
      }
    out.push_back(std::move(chars));
  }
  return out;
}

std::string shown(const std::multiset<char32_t>& chars) {
  std::string out;
  for (const char32_t c : chars) utf8::append(out, c);
  return out;
}

TEST_F(PaperRender, SchoolFormulasPrintTheSameCharactersOnBothRoutes) {
  std::vector<std::pair<std::string, int>> items;
  for (std::size_t i = 0; i < kFormulas.size(); ++i) {
    const std::string id = fmt::format("q-f{:02}", i + 1);
    write_question(id, fmt::format("第{}式 ${}$ 止", i + 1, kFormulas[i].tex));
    items.emplace_back(id, 5);
  }
  index();
  const std::string id = compose(plan_of(items));

  auto typst = render(id);
  ASSERT_TRUE(typst) << typst.error();
  ASSERT_FALSE(fs::exists(output(id, "log", "typst-error"))) << read_bytes(output(id, "log", "typst-error"));
  const auto typst_chars = formula_characters(pdf_text(typst->pdf_path));
  auto tex = render(id, {}, render_settings::RenderEngine::XeLaTeX);
  ASSERT_TRUE(tex) << tex.error();
  const auto tex_chars = formula_characters(pdf_text(tex->pdf_path));

  for (std::size_t i = 0; i < kFormulas.size(); ++i) {
    const Formula& f = kFormulas[i];
    SCOPED_TRACE(f.tex);
    std::multiset<char32_t> from_typst;
    for (const char32_t c : typst_chars[i]) from_typst.insert(f.degree && c == U'°' ? U'∘' : c);
    EXPECT_FALSE(tex_chars[i].empty());
    EXPECT_EQ(shown(from_typst), shown(tex_chars[i]));
    for (std::size_t p = 0; p < f.tex.size();) {
      const utf8::Decoded d = utf8::decode(f.tex, p);
      p += d.length;
      if (!math_text::prints_as_text(d.scalar)) continue;
      EXPECT_TRUE(tex_chars[i].contains(d.scalar)) << "TeX dropped " << utf8::encode(d.scalar);
      EXPECT_TRUE(typst_chars[i].contains(d.scalar)) << "Typst dropped " << utf8::encode(d.scalar);
    }
  }
}

}  // namespace
}  // namespace lorvix::exam::render_test
