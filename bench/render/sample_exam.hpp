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
#include "render/preview_source.hpp"

namespace lorvix::bench {

struct Exam {
  std::string main;
  std::filesystem::path assets_root;
};

// The first 20 questions of the sample library (in name order) that the
// translator takes, in one group, teacher copy, as one main file: each
// question file stands where the source builder includes it.
inline Result<Exam> sample_exam(const std::filesystem::path&) {
  namespace fs = std::filesystem;
  const fs::path library = fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library";
  std::vector<fs::path> items;
  for (const auto& e : fs::directory_iterator(library / "items")) items.push_back(e.path());
  std::sort(items.begin(), items.end());
  preview::PreviewDocument doc;
  doc.title = "样卷";
  doc.subject = "综合";
  doc.total_score = 100;
  doc.duration_min = 120;
  doc.variant = preview::PreviewVariant::Teacher;
  doc.groups.push_back(preview::PreviewGroup{"一、综合题", {}, std::nullopt});
  for (const auto& dir : items) {
    if (doc.groups[0].questions.size() == 20) break;
    std::ifstream in(dir / "source.lrq", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string id = dir.stem().string();
    preview::PreviewQuestion q{id, ss.str(), std::nullopt, 5, 0};
    preview::PreviewDocument one = doc;
    one.groups[0].questions = {q};
    if (preview::build_preview_source(one)) doc.groups[0].questions.push_back(std::move(q));
  }
  auto built = preview::build_preview_source(doc);
  if (!built) return fail(built.error().to_string());
  std::string main = std::move(built->first);
  for (const auto& q : built->second) {
    std::string include = fmt::format("#include \"{}\"\n", *world::question_virtual_path(q.id));
    main.replace(main.find(include), include.size(), q.text + "\n");
  }
  return Exam{std::move(main), library};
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
