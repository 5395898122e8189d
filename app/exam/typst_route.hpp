// The whole paper through the embedded Typst engine: tried first when the
// engine setting is Typst. It declines at once the papers its template does
// not cover (the render then goes to XeLaTeX without a record); any later
// failure is recorded for diagnosis (a log file in the build folder, an
// analytics event, a warning) and the render falls back to XeLaTeX.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/base/error.hpp"
#include "app/exam/exam_manifest.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam/render_progress.hpp"
#include "app/exam/tex_expand.hpp"
#include "core/exam_plan.hpp"
#include "core/exam_template.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::exam::render {

namespace fs = std::filesystem;

struct TypstDeclined {
  std::string reason;
};
struct TypstFailed {
  CodedError error;
};
using TypstOutcome = std::variant<RenderedExam, TypstDeclined, TypstFailed>;

struct TypstRouteInput {
  std::chrono::steady_clock::time_point start;
  fs::path root;
  fs::path build_dir;
  const exam_plan::ExamPlan& plan;
  const std::vector<QuestionRef>& refs;
  const exam_template::TemplateConfig& layout_template;
  const std::vector<std::string>& warnings;
  std::optional<fs::path> resources;
  std::optional<ExamLayoutWire> layout;  // the plan's own
  std::uint64_t render_time = 0;
  std::optional<TemplateScenario> scenario;
  RenderProgressListener progress;
};

TypstOutcome render_exam_typst_pdf(const TypstRouteInput& in);

// Never fails: a log file that cannot be written is only logged.
void record_typst_fallback(const fs::path& build_dir, std::string_view exam_id, std::uint64_t render_time,
                           const CodedError& error);

// The code as the bracketed form writes it ("E_CMD_RENDER"), else "UNKNOWN".
std::string fallback_reason(const CodedError& error);

// The answers-only paper: no notice, no group instructions, no spacing.
void prepare_answers_only(exam_plan::ExamPlan& plan);

// Milliseconds since `start`.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace lorvix::exam::render
