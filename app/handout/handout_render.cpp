/*
 * A stored handout is loaded, validated and typeset in its own build folder while a lock on that
 * folder is held. Typst is tried first; if it fails, the reason is recorded and the same plan goes
 * through XeLaTeX, which runs in a temporary work folder and has its outputs moved back. Both
 * routes share the index, template folder and render time. The finished path is registered with
 * the PDF preview state only after index and lock have gone out of scope.
 */
#include "app/handout/handout_render.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/os/io_error.hpp"
#include "app/exam/plan_error.hpp"
#include "app/exam/render_lock.hpp"
#include "app/exam/typst_route.hpp"
#include "app/exam/xelatex_route.hpp"
#include "app/handout/handout_tex.hpp"
#include "app/handout/handout_typst.hpp"
#include "app/handout/manifest.hpp"
#include "app/index/index.hpp"
#include "app/render/tool_discovery.hpp"
#include "core/base/utf8.hpp"
#include "core/time.hpp"

namespace lorvix::handout {

namespace {

namespace er = exam::render;

// File names may hold arbitrary bytes, while nlohmann's `dump` throws by default on a string that
// is not valid UTF-8.
std::string path_text(const fs::path& p) { return utf8::to_valid_lossy(p.native()); }

// The questions the handout places.
Result<std::vector<er::PrintedQuestion>, CodedError> printed_questions(const handout_plan::HandoutPlan& plan,
                                                                       index::Index& index, const fs::path& root) {
  // One question that cannot be loaded fails the whole list; the second callback ignores what is
  // not a question.
  std::vector<er::PrintedQuestion> out;
  TRY(walk_blocks(
      plan,
      [&](std::string_view qid, const std::string&) -> Result<void, CodedError> {
        out.push_back({std::string(qid), TRY(load_question_source(index, root, qid)).path});
        return {};
      },
      [](const auto&) -> Result<void, CodedError> { return {}; }));
  return out;
}

// Holds references and a view, not copies, so the caller's paths and stamp string must live until
// the render returns.
struct Route {
  const fs::path& root;
  const fs::path& build;
  const fs::path& template_dir;
  std::string_view stamp;
};

Result<RenderedHandout, CodedError> render_xelatex(const Route& r, const handout_plan::HandoutPlan& plan,
                                                   index::Index& index, const HandoutRenderEnv& env) {
  TRY(er::stage_lorvix_macros_for_xelatex(r.build, r.template_dir));
  // Only this route needs the handout resources, so their absence does not matter while Typst
  // succeeds.
  if (!env.handout_resources) return fail(CodedError::bracket("E-CMD-NO-TEMPLATE", "找不到打包 handout 模板资源目录"));
  TRY(stage_handout_macros(r.build, *env.handout_resources));
  const std::string source = TRY(render_handout_tex(plan, index, r.root));
  // The copy command accepts only sources named "handout-*.pdf", so this prefix has to stay in
  // step with it.
  const std::string stem = fmt::format("handout-{}", r.stamp);
  const fs::path tex = r.build / (stem + ".tex");
  const fs::path pdf = r.build / (stem + ".pdf");
  // Written before the tool lookup, so the LaTeX source is in the build folder even when XeLaTeX
  // is not installed.
  if (auto written = os::atomic_write(tex, source); !written)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("写讲义 TeX {} 失败: {}", tex.string(), written.error().message)));
  const fs::path xelatex = env.find_tool ? env.find_tool("xelatex") : lorvix::render::find_tool("xelatex");
  if (!er::tool_resolved(xelatex)) return fail(er::no_xelatex_error());
  // The run works in a folder of its own: the build folder holds the
  // handout's earlier renders, with their answers.
  auto work = os::TmpDir::create(r.build, stem);
  if (!work)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("写讲义 TeX {} 失败: {}", tex.string(), work.error().message)));
  // The run happens in the work folder, so that needs its own macros and source besides those in
  // the build folder.
  TRY(stage_handout_macros(work->path(), *env.handout_resources));
  if (auto staged = os::atomic_write(work->path() / tex.filename(), source); !staged)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("写讲义 TeX {} 失败: {}", tex.string(), staged.error().message)));
  auto ran = er::run_xelatex_with_log(xelatex, work->path() / tex.filename(),
                                      er::library_view(r.root, TRY(printed_questions(plan, index, r.root)), source),
                                      work->path(), r.template_dir, er::build_xelatex_env(),
                                      work->path() / (stem + ".log"));
  static constexpr std::string_view kKept[] = {"pdf", "log", "aux", "out"};
  // Moved before the run's result is looked at, so the log of a failed run also reaches the build
  // folder. If both fail, the run's error is the one reported.
  auto moved = er::move_outputs(work->path(), r.build, stem, kKept);
  if (!ran) return fail(std::move(ran).error());
  TRY(std::move(moved));
  std::error_code ec;
  // A run can end without an error and still leave no PDF, for instance when the document has no
  // pages.
  if (!fs::is_regular_file(pdf, ec))
    return fail(CodedError::bracket("E-CMD-RENDER", "讲义编译后未生成 PDF: " + pdf.string()));
  return RenderedHandout{.pdf_path = path_text(pdf), .tex_path = path_text(tex)};
}

}  // namespace

nlohmann::ordered_json to_json(const RenderedHandout& rendered) {
  nlohmann::ordered_json j;
  j["pdfPath"] = rendered.pdf_path;
  j["texPath"] = rendered.tex_path;
  j["warnings"] = rendered.warnings;
  j["durationMs"] = rendered.duration_ms;
  return j;
}

// The two-argument form is what nlohmann finds by argument-dependent lookup when a value is
// converted implicitly.
void to_json(nlohmann::ordered_json& j, const RenderedHandout& rendered) { j = to_json(rendered); }

fs::path handout_build_dir(const fs::path& root, std::string_view document_id) {
  return root / ".index" / "build" / ("handout-" + std::string(document_id));
}

Result<RenderedHandout, CodedError> render_handout_pdf_impl(const fs::path& root, std::string_view document_id,
                                                            exam::pdf_preview::ExamPdfPreviewState& pdfs,
                                                            const HandoutRenderEnv& env, std::uint64_t render_time) {
  // Started before loading, so the duration includes any wait for the lock and a failed Typst
  // attempt.
  const auto start = std::chrono::steady_clock::now();
  auto wire = TRY(load_handout_impl(root, document_id));
  const auto plan = TRY(as_coded(handout_plan::HandoutPlan::try_from(std::move(wire))));

  RenderedHandout out;
  {
    auto index = index::Index::open(root);
    if (!index) return fail(index::coded(std::move(index).error().context("打开题库索引失败: "), "E-CMD-IO", CodedError::Form::bracket));
    const fs::path build = handout_build_dir(root, document_id);
    std::error_code ec;
    fs::create_directories(build, ec);
    if (ec)
      return fail(CodedError::bracket(
          "E-CMD-IO", fmt::format("创建讲义构建目录 {} 失败: {}", build.string(), os::IoError::from_code(ec).message)));
    // The lock is taken on the build folder, which therefore has to exist first.
    const er::ExamLock lock = TRY(er::acquire_exam_lock(build));
    const fs::path template_dir = TRY(er::find_template_dir(root, env.exam_resources, er::kTemplateName));

    // The path is kept as written: on this system "\" is a file-name character.
    if (auto pdf = render_handout_typst_pdf(plan, *index, root, build, template_dir, render_time)) {
      out.pdf_path = path_text(*pdf);
    } else {
      // Recorded before XeLaTeX starts, so the Typst error is kept even if the fallback fails too.
      er::record_typst_fallback(build, document_id, render_time, pdf.error());
      const std::string stamp = time::timestamp_filename_safe(render_time);
      out = TRY(render_xelatex(Route{root, build, template_dir, stamp}, plan, *index, env));
    }
    // Set after both routes because the fallback replaces the whole of `out`.
    out.duration_ms = er::elapsed_ms(start);
  }
  // If registering fails the command fails as well, though the PDF is already on disk.
  TRY(pdfs.remember(root.string(), out.pdf_path));
  return out;
}

}  // namespace lorvix::handout
