// The main document of an exam paper for the Typst engine: the built-in exam
// template with its slots and its optional sealline section, the fill that
// puts a paper's texts into it, and the small text operations they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "render/preview_error.hpp"

namespace lorvix::layout {

// Body size in points of a Chinese font-size grade ("5" → 10.5, "-4" → 12);
// none for any other text.
std::optional<double> zihao_to_pt(std::string_view grade);

}  // namespace lorvix::layout

namespace lorvix::preview {

// The built-in template (a constant, not a file on disk).
extern const std::string_view kExamTemplate;

struct TypstPageLayout {
  std::string paper;  // as the engine names it, e.g. "a4"
  std::string zihao;  // Chinese font-size grade
  bool sealline = false;
};

// A Typst string literal of the text: tab, line feed, carriage return, quote
// and backslash escaped; other control characters dropped.
std::string typst_string_literal(std::string_view text);

// The template filled with six texts that are already Typst code (inserted
// verbatim, never scanned again), or UnmappedZihao.
Result<std::string, PreviewError> fill_exam_template_with_layout(
    std::string_view title, std::string_view subject, std::string_view total_score,
    std::string_view duration_min, std::string_view questions, std::string_view answer_sheet,
    const TypstPageLayout& layout);

}  // namespace lorvix::preview
