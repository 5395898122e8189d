// The vocabulary is kept as the grouped list text it is edited in; header
// lines start with "#" and are dropped when the list is built.
#include "core/type_vocab.hpp"

#include <string_view>

#include "core/base/lines.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::type_vocab {

namespace {

constexpr std::string_view kListText =
    "# P1 选择型\n单选题\n多选题\n选择题\n"
    "# P2 判断型\n判断题\n"
    "# P3 填空型\n填空题\n"
    "# P4 解答型\n解答题\n简答题\n证明题\n计算题\n论述题\n应用题\n分析题\n名词解释\n翻译题\n改错题\n"
    "实验题\n操作题\n作图题\n填图题\n作文题\n写作题\n排序题\n"
    "# P5 复合型\n材料题\n阅读理解\n完形填空\n听力题\n选择计算题\n"
    "# P6 连线型\n连线题\n";

std::vector<std::string> build() {
  std::vector<std::string> names;
  lines::Splitter splitter(kListText);
  while (auto raw = splitter.next()) {
    const std::string_view line = utf8::trim(*raw);
    if (!line.empty() && line.front() != '#') names.emplace_back(line);
  }
  return names;
}

}  // namespace

const std::vector<std::string>& recommended_types() {
  static const std::vector<std::string> names = build();  // once-only, thread-safe
  return names;
}

}  // namespace lorvix::type_vocab
