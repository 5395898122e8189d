// Preamble of an exam source: the document class with paper and font grade,
// the shared macros, and an \examsetup block only when A3 or a seal line needs it.
#include "core/exam_template.hpp"

#include <fmt/format.h>

namespace lorvix::exam_template {

std::string render_preamble(const TemplateConfig& config) {
  if (config.raw_preamble) {
    std::string out = *config.raw_preamble;
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
  }
  std::string out = fmt::format("\\documentclass[{}zihao={}]{{exam-zh}}\n", config.paper == Paper::A4 ? "a4paper, " : "",
                                config.zihao);
  out += "\\usepackage{lorvix-macros}\n";
  if (config.paper == Paper::A3 || config.sealline) {
    out += "\\examsetup{\n";
    if (config.paper == Paper::A3) out += "  page/size=a3paper,\n";
    if (config.sealline) out += "  sealline/show=true,\n";
    out += "}\n";
  }
  return out;
}

}  // namespace lorvix::exam_template
