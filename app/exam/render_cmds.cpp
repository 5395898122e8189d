/*
 * Runs the exam render commands and adapts their results for the interface. Both renders build a
 * job that reads the clock, makes the PDF and registers its path in the shared
 * ExamPdfPreviewState; the render gate runs that job while holding the exam's gate. read_exam_pdf
 * later asks the same state for the bytes, so a path has to be registered by a render before it
 * can be read. The copy and export commands go straight to their implementations. Failures leave
 * here as AppError, converted from the CodedError of the layer below.
 */
#include "app/exam/render_cmds.hpp"

#include <chrono>
#include <utility>

#include "app/commands/event_auth.hpp"
#include "app/exam/exam_cmds.hpp"
#include "app/exam/exports.hpp"
#include "app/exam/paper_render.hpp"
#include "app/exam/records.hpp"
#include "app/exam/render_gate.hpp"
#include "app/render/render_settings.hpp"

namespace lorvix::commands::exam_cmds {

namespace {

using Rendered = Result<exam::RenderedExam, AppError>;

// The render's result once its PDF is registered for the viewer; a failed
// registration fails the command although the PDF stays on disk.
Rendered registered(Result<exam::RenderedExam, CodedError> rendered, exam::pdf_preview::ExamPdfPreviewState& pdfs,
                    const std::string& library_root) {
  // A failed render is passed on before the registry is touched, so no path is remembered for it.
  if (!rendered) return fail(AppError::from(rendered.error()));
  if (auto r = pdfs.remember(library_root, rendered->pdf_path); !r) return fail(AppError::from(r.error()));
  // `*rendered` is not a plain local variable, so without std::move the whole exam, with its
  // texts, would be copied into the result.
  return std::move(*rendered);
}

Result<void, AppError> done(Result<void, CodedError> r) {
  if (!r) return fail(AppError::from(r.error()));
  return {};
}

// The render's progress as events, the questions thinned to a few a second:
// a large paper takes in hundreds of them within a blink.
class ProgressEvents {
 public:
  ProgressEvents(const AppHandle& app, std::string exam_id) : app_(app), exam_id_(std::move(exam_id)) {}

  // The start (done 0) and the end (done equal to total) of the questions pass at any time, as
  // does every other step. With 200 questions, 0 goes out, 30 after 100 ms is dropped, 70 after
  // 260 ms goes out, and 200 goes out even 5 ms later.
  void operator()(const exam::render::RenderProgress& p) {
    const auto now = std::chrono::steady_clock::now();
    const bool between = p.step == exam::render::RenderStep::Questions && p.done != 0 && p.done != p.total;
    if (between && now - told_ < kInterval) return;
    // Set for events that are sent and not for dropped ones; otherwise a steady stream of
    // questions would keep pushing the interval ahead and none between the ends would get through.
    told_ = now;
    event_auth::emit_to_main(app_, kRenderProgressEvent, RenderProgressEvent{exam_id_, p});
  }

 private:
  static constexpr auto kInterval = std::chrono::milliseconds(250);
  // A reference, so the handle must outlive the listener; the exam id is a copy of its own.
  const AppHandle& app_;
  const std::string exam_id_;
  std::chrono::steady_clock::time_point told_;  // the render's thread only
};

}  // namespace

// Flattens the progress beside the exam id and writes step and engine as names, not enum numbers.
// ordered_json keeps the keys in the order they are assigned here, which the tests compare.
void to_json(nlohmann::ordered_json& j, const RenderProgressEvent& event) {
  j = nlohmann::ordered_json::object();
  j["examId"] = event.exam_id;
  j["step"] = exam::render::step_name(event.progress.step);
  j["engine"] = exam::render::engine_name(event.progress.engine);
  j["done"] = event.progress.done;
  j["total"] = event.progress.total;
}

Rendered render_exam_pdf(AppHandle& app, const std::string& library_root, const std::string& exam_id,
                         const exam::RenderOpts& opts, exam::pdf_preview::ExamPdfPreviewState& pdfs,
                         plugin::HookRunner& hooks) {
  auto resources = exam_zh_resources_dir();
  // The job captures the parameters by reference although it may run on another thread. That holds
  // because run_exam_render_blocking waits for the task's result before it returns; a version that
  // did not wait would leave these references dangling.
  std::function<Rendered()> job = [&, resources]() -> Rendered {
    // Read inside the job, thus after the wait for the gate: a render queued for 40 s gets the
    // time at which it starts, not the time at which it was asked for.
    auto now = exam::records::read_clock();
    if (!now) return fail(AppError::from(now.error()));
    // The engine is also read once the gate is held, so a setting changed during the wait applies
    // to this render. The render then works with this one value.
    const auto engine = render_settings::current();
    const exam::render::RenderProgressListener progress = ProgressEvents(app, exam_id);
    // Registration is part of the job, so the PDF is in the registry before the gate opens for the
    // next render of the same exam.
    return registered(exam::render::render_exam_pdf_with_engine(library_root, resources, exam_id, opts,
                                                                static_cast<std::uint64_t>(*now), hooks, engine,
                                                                progress),
                      pdfs, library_root);
  };
  return run_exam_render_blocking<exam::RenderedExam>(&ensure_runtime(app.states), library_root, exam_id,
                                                          std::move(job));
}

// Renders the TeX text given by the caller instead of composing it from the exam's options. It
// shares the gate with render_exam_pdf, as both pass the same root and exam id, but takes no hooks
// or engine setting and sends no progress events.
Rendered render_exam_pdf_from_source(AppHandle& app, const std::string& library_root, const std::string& exam_id,
                                     const std::string& source_tex, exam::pdf_preview::ExamPdfPreviewState& pdfs) {
  auto resources = exam_zh_resources_dir();
  std::function<Rendered()> job = [&, resources]() -> Rendered {
    auto now = exam::records::read_clock();
    if (!now) return fail(AppError::from(now.error()));
    return registered(exam::render::render_exam_pdf_from_source_impl(library_root, resources, exam_id, source_tex,
                                                                     static_cast<std::uint64_t>(*now)),
                      pdfs, library_root);
  };
  return run_exam_render_blocking<exam::RenderedExam>(&ensure_runtime(app.states), library_root, exam_id,
                                                          std::move(job));
}

// The path is looked up in the preview state and not opened here; one that was not registered
// comes back as an error. RawBytes makes the reply a binary body instead of JSON.
Result<RawBytes, AppError> read_exam_pdf(const std::string& pdf_path, exam::pdf_preview::ExamPdfPreviewState& pdfs) {
  auto bytes = pdfs.read(pdf_path);
  if (!bytes) return fail(AppError::from(bytes.error()));
  return RawBytes{std::move(*bytes)};
}

Result<void, AppError> copy_exam_pdf(const std::string& library_root, const std::string& source_path,
                                     const std::string& destination_path) {
  // The implementation takes the library root last while the command takes it first. All three are
  // strings, so a mix-up would still compile.
  return done(exam::render::copy_exam_pdf_impl(source_path, destination_path, library_root));
}

Result<void, AppError> copy_exam_tex(const std::string& library_root, const std::string& source_path,
                                     const std::string& destination_path) {
  return done(exam::render::copy_exam_tex_impl(source_path, destination_path, library_root));
}

Result<void, AppError> export_exam_tex(const std::string& source_tex, const std::string& destination_path) {
  return done(exam::render::export_exam_tex_impl(source_tex, destination_path));
}

Result<exam::bundle::ExamBundleExportReport, AppError> export_exam_bundle(const std::string& library_root,
                                                                          const std::string& pdf_path,
                                                                          const std::optional<std::string>& tex_path,
                                                                          const std::string& destination_path) {
  // `tex_path` may be absent; the bundle then holds just the PDF, and the report lists "paper.pdf"
  // alone.
  auto report = exam::bundle::export_exam_bundle_impl(library_root, pdf_path, tex_path, destination_path);
  if (!report) return fail(AppError::from(report.error()));
  return std::move(*report);
}

}  // namespace lorvix::commands::exam_cmds

namespace lorvix::commands {

// The names follow the order of each function's parameters, with `app` left out of the lists.
// Callers send them in camel case, so "library_root" arrives as "libraryRoot", while `pdfs` and
// `hooks` are not sent by the caller. The two renders are asynchronous because they can wait
// minutes for their gate.
void register_exam_render_commands(Registry& registry) {
  using namespace exam_cmds;
  registry.add("render_exam_pdf", Mode::Async, {"library_root", "exam_id", "opts", "pdfs", "hooks"}, render_exam_pdf);
  registry.add("render_exam_pdf_from_source", Mode::Async, {"library_root", "exam_id", "source_tex", "pdfs"},
               render_exam_pdf_from_source);
  registry.add("read_exam_pdf", Mode::Sync, {"pdf_path", "pdfs"}, read_exam_pdf);
  registry.add("copy_exam_pdf", Mode::Sync, {"library_root", "source_path", "destination_path"}, copy_exam_pdf);
  registry.add("copy_exam_tex", Mode::Sync, {"library_root", "source_path", "destination_path"}, copy_exam_tex);
  registry.add("export_exam_tex", Mode::Sync, {"source_tex", "destination_path"}, export_exam_tex);
  registry.add("export_exam_bundle", Mode::Sync, {"library_root", "pdf_path", "tex_path", "destination_path"},
               export_exam_bundle);
}

// Creates the registry of rendered PDFs that the commands take as `pdfs`. The hook runner that
// render_exam_pdf also needs is not created here.
void manage_exam_render_states(StateRegistry& states) { states.emplace<exam::pdf_preview::ExamPdfPreviewState>(); }

}  // namespace lorvix::commands
