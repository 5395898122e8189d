/*
 * Four entry points sit between the interface's command registry and the handout functions that do
 * the work. Each passes its arguments to an `_impl` function and turns that function's coded error
 * into the `AppError` the registry's callers receive. Composing and rendering also read the clock
 * here, so the layer below works with a time it is given. Rendering is the one command registered
 * as async; its work is packed into a job and handed to the exam render runner.
 */
#include "app/handout/handout_cmds.hpp"

#include "app/base/resource_dirs.hpp"
#include "app/exam/records.hpp"
#include "app/exam/render_gate.hpp"
#include "app/handout/handout_render.hpp"
#include "app/handout/compose.hpp"
#include "app/handout/manifest.hpp"

namespace lorvix::commands::handout_cmds {

// An empty base gives nullopt: joined as it is, "resources/handout" would become a path relative
// to the working directory.
std::optional<std::filesystem::path> resource_dir(AppHandle& /*app*/, std::string_view relative) {
  const std::filesystem::path base = resource_dirs::resource_dir();
  if (base.empty()) return std::nullopt;
  return base / relative;
}

Result<handout::ComposedHandout, AppError> compose_handout(const std::string& library_root,
                                                           const handout::HandoutPlanWire& plan) {
  auto now = exam::records::read_clock();
  if (!now) return fail(AppError::from(now.error()));
  auto composed = handout::compose_handout_impl(library_root, plan, *now);
  if (!composed) return fail(AppError::from(composed.error()));
  // The two Result types differ in their error type, so the value is moved out and wrapped again.
  return std::move(*composed);
}

Result<handout::HandoutPlanWire, AppError> load_handout(const std::string& library_root,
                                                        const std::string& document_id) {
  auto plan = handout::load_handout_impl(library_root, document_id);
  if (!plan) return fail(AppError::from(plan.error()));
  return std::move(*plan);
}

Result<handout::RenderedHandout, AppError> render_handout_pdf(AppHandle& app, const std::string& library_root,
                                                              const std::string& document_id,
                                                              exam::pdf_preview::ExamPdfPreviewState& pdfs) {
  handout::HandoutRenderEnv env{.exam_resources = resource_dir(app, "resources/exam-zh"),
                                .handout_resources = resource_dir(app, "resources/handout")};
  using Rendered = Result<handout::RenderedHandout, AppError>;
  // The job owns only `env`; `library_root`, `document_id` and `pdfs` are captured by reference
  // and must outlive its run. The clock is read inside it, so time spent waiting to start does not
  // age the stamp in the output names.
  std::function<Rendered()> job = [&, env = std::move(env)]() -> Rendered {
    auto now = exam::records::read_clock();
    if (!now) return fail(AppError::from(now.error()));
    auto rendered = handout::render_handout_pdf_impl(library_root, document_id, pdfs, env,
                                                     static_cast<std::uint64_t>(*now));
    if (!rendered) return fail(AppError::from(rendered.error()));
    return std::move(*rendered);
  };
  return exam_cmds::run_exam_render_blocking<handout::RenderedHandout>(&ensure_runtime(app.states), library_root,
                                                                       document_id, std::move(job));
}

Result<void, AppError> copy_handout_pdf(const std::string& library_root, const std::string& source_path,
                                        const std::string& destination_path) {
  if (auto r = handout::copy_handout_pdf_impl(library_root, source_path, destination_path); !r)
    return fail(AppError::from(r.error()));
  return {};
}

}  // namespace lorvix::commands::handout_cmds

namespace lorvix::commands {

void register_handout_commands(Registry& registry) {
  using namespace handout_cmds;
  // The names follow the handler's parameters in order, with `AppHandle` left out. JSON callers
  // send them in camel case, `library_root` as `libraryRoot`.
  registry.add("compose_handout", Mode::Sync, {"library_root", "plan"}, compose_handout);
  registry.add("load_handout", Mode::Sync, {"library_root", "document_id"}, load_handout);
  registry.add("render_handout_pdf", Mode::Async, {"library_root", "document_id", "pdfs"}, render_handout_pdf);
  registry.add("copy_handout_pdf", Mode::Sync, {"library_root", "source_path", "destination_path"},
               copy_handout_pdf);
}

}  // namespace lorvix::commands
