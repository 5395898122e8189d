// The documents bench_render typesets: the sample library's exam and six
// full A4 pages of Chinese text.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/result.hpp"
#include "core/parser.hpp"
#include "render/preview_source.hpp"

namespace lorvix::bench {

struct Exam {
  std::string main;
  std::filesystem::path assets_root;
};

inline Result<Exam> sample_exam(const std::filesystem::path&) {
  namespace fs = std::filesystem;
  const fs::path library = fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library";
  std::vector<fs::path> items;
  for (const auto& e : fs::directory_iterator(library / "items")) items.push_back(e.path());
  std::sort(items.begin(), items.end());
  std::string body;
  int n = 0;
  for (const auto& dir : items) {
    if (n == 20) break;
    std::ifstream in(dir / "source.lrq", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ++n;
    body += fmt::format("#v(9pt)\n#text(weight: \"bold\")[第 {} 题 · 5 分]\n#{}\n", n,
                        preview::typst_string_literal(parser::content_after_meta(ss.str())));
  }
  auto main = preview::fill_exam_template_with_layout("[样卷]", "[综合]", "\"100\"", "\"120\"", body, "",
                                                      preview::TypstPageLayout{"a4", "5", true});
  if (!main) return fail(main.error().to_string());
  return Exam{std::move(*main), library};
}

inline std::string six_a4_pages() {
  std::string doc = "#set page(paper: \"a4\")\n#set text(size: 10.5pt)\n";
  for (int page = 0; page < 6; ++page) {
    if (page) doc += "#pagebreak()\n";
    for (int para = 0; para < 12; ++para)
      doc += "已知函数在区间上单调递增，求实数的取值范围。如图所示，在三棱锥中，底面是边长为二的正三角形。"
             "某校为了解学生的课外阅读情况，随机抽取了一百名学生进行问卷调查。$f(x) = x^2 + 1$\n\n";
  }
  return doc;
}

}  // namespace lorvix::bench
