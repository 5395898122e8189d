// The main document of an exam paper for the Typst engine: the built-in exam
// template with its slots and its optional sealline section, the fill that
// puts a paper's texts into it, and the small text operations they share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "render/preview_error.hpp"
#include "render/world.hpp"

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

// Which parts of each question a paper shows.
enum class PreviewVariant : std::uint8_t { Student, Teacher, AnswersOnly, Mixed };

struct PreviewQuestion {
  std::string qid;
  std::string source;  // the whole question file, metadata block included
  std::optional<std::filesystem::path> assets_dir;
  std::int32_t score = 0;
  std::int32_t spacing_after_mm = 0;  // space after the question when positive
};

struct PreviewGroup {
  std::string title;  // markup
  std::vector<PreviewQuestion> questions;
  std::optional<std::string> instruction;  // markup
};

// An exam as the live preview holds it.
struct PreviewDocument {
  std::string title;    // markup
  std::string subject;  // markup
  std::vector<PreviewGroup> groups;
  std::optional<std::string> exam_date;  // plain text
  std::optional<std::string> notice;     // markup
  std::optional<std::int32_t> duration_min;
  std::int32_t total_score = 0;
  PreviewVariant variant = PreviewVariant::Student;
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

// Markup passed through as a Typst content block "[…]"; pictures are not allowed.
Result<std::string, PreviewError> latex_passthrough_content(std::string_view markup);

// Where each question's Typst goes: into a file of its own that the main
// document includes (pictures allowed when the question has an assets
// folder), or straight into the main document (no pictures).
enum class QuestionPlacement : std::uint8_t { SeparateFiles, Inline };

// Told before the first question and after each one: `done` of the `total`
// questions projected and translated.
using QuestionsTaken = std::function<void(std::size_t done, std::size_t total)>;

// An exam's main document filled into the template with `layout`, and the
// question files when they are separate; the first failure in document order.
Result<std::pair<std::string, std::vector<world::QuestionSource>>, PreviewError> assemble_exam_source(
    const PreviewDocument& document, const TypstPageLayout& layout, QuestionPlacement placement,
    const QuestionsTaken& taken = {});

// The main document (A4, body size "5", sealing lines) and one question file
// per question, or the first failure in document order.
Result<std::pair<std::string, std::vector<world::QuestionSource>>, PreviewError> build_preview_source(
    const PreviewDocument& document);

}  // namespace lorvix::preview
