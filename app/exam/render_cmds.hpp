// The interface's commands of whole-paper rendering: the two renders (on the
// blocking pool, one at a time per exam), the read-back of the registered
// PDF and the exports of render outputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/commands/registry.hpp"
#include "app/exam/exam_manifest.hpp"
#include "app/exam/exports.hpp"
#include "app/exam/pdf_preview.hpp"
#include "app/exam/render_progress.hpp"
#include "app/plugin/hooks.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::commands::read {

template <>
struct Reader<exam::RenderOpts> {
  static Result<exam::RenderOpts, std::string> read(const json& j) { return as_text(exam::render_opts_from_value(&j)); }
};

}  // namespace lorvix::commands::read

namespace lorvix::commands::exam_cmds {

inline constexpr std::string_view kRenderProgressEvent = "exam://render-progress";

// The payload of "exam://render-progress": the render of that exam is at
// `step`, set by `engine`, with `done` of `total` (questions, or TeX passes).
struct RenderProgressEvent {
  std::string exam_id;
  exam::render::RenderProgress progress;
};
void to_json(nlohmann::ordered_json& j, const RenderProgressEvent& event);

// Sends the render's progress while it waits for its reply: every step as it
// begins, and the questions at their start, their end and about four times
// a second between. Told on the render's thread.
Result<exam::RenderedExam, AppError> render_exam_pdf(AppHandle& app, const std::string& library_root,
                                                     const std::string& exam_id, const exam::RenderOpts& opts,
                                                     exam::pdf_preview::ExamPdfPreviewState& pdfs,
                                                     plugin::HookRunner& hooks);
Result<exam::RenderedExam, AppError> render_exam_pdf_from_source(AppHandle& app, const std::string& library_root,
                                                                 const std::string& exam_id,
                                                                 const std::string& source_tex,
                                                                 exam::pdf_preview::ExamPdfPreviewState& pdfs);
Result<RawBytes, AppError> read_exam_pdf(const std::string& pdf_path, exam::pdf_preview::ExamPdfPreviewState& pdfs);

Result<void, AppError> copy_exam_pdf(const std::string& library_root, const std::string& source_path,
                                     const std::string& destination_path);
Result<void, AppError> copy_exam_tex(const std::string& library_root, const std::string& source_path,
                                     const std::string& destination_path);
Result<void, AppError> export_exam_tex(const std::string& source_tex, const std::string& destination_path);
Result<exam::bundle::ExamBundleExportReport, AppError> export_exam_bundle(const std::string& library_root,
                                                                          const std::string& pdf_path,
                                                                          const std::optional<std::string>& tex_path,
                                                                          const std::string& destination_path);

}  // namespace lorvix::commands::exam_cmds

namespace lorvix::commands {
void register_exam_render_commands(Registry& registry);
void manage_exam_render_states(StateRegistry& states);
}  // namespace lorvix::commands
