// The layout settings of an exam template as the exam source writer needs
// them, and the LaTeX preamble written from them.
#pragma once

#include <optional>
#include <string>

namespace lorvix::exam_template {

enum class Paper { A4, A3 };

struct TemplateConfig {
  std::string zihao = "-4";  // font-size grade handed to the document class
  std::optional<std::string> raw_preamble;
  Paper paper = Paper::A4;
  bool sealline = false;
};

// A raw preamble wins unchanged (ending with a line feed); otherwise the
// exam-zh class line, the macro package and the page setup it needs.
std::string render_preamble(const TemplateConfig& config);

}  // namespace lorvix::exam_template
