/*
 * Turns an exam plan into a PDF in one straight pass: a check for unsupported papers, then a Typst
 * source, then PDF bytes, then a file in the build folder. Each step starts only if the one before
 * succeeded, and the returned variant tells the caller whether the paper was rendered, declined or
 * failed. Recording a fallback is a separate call that takes the failure's error; nothing here
 * makes it or starts XeLaTeX. No state is kept between calls.
 */
#include "app/exam/typst_route.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/base/os/file.hpp"
#include "app/exam/preview_document.hpp"
#include "app/logging/log.hpp"
#include "app/render/preview.hpp"
#include "app/telemetry_events/event_sink.hpp"
#include "core/base/utf8.hpp"
#include "core/time.hpp"

namespace lorvix::exam::render {

namespace {

constexpr std::string_view kLogTarget = "lorvix::exam::render";

// The first check that matches gives the reason, so a paper with both a scenario and a missing
// question reports the scenario. An empty result lets the paper go on.
std::optional<std::string> decline_reason(const TypstRouteInput& in) {
  if (in.scenario)
    return fmt::format("场景模板 scenario={} 本轮未支持 Typst 渲染（如 gaokao A3 双栏），旁路 XeLaTeX",
                       name_of(*in.scenario));
  for (const auto& ref : in.refs) {
    if (!ref.source) return std::string("卷内存在缺题（allowMissing 占位仅 XeLaTeX 支持），旁路 XeLaTeX");
  }
  // A paper without a layout passes as if it had the standard heading.
  if (in.layout && in.layout->title_preset != "standard")
    return fmt::format(
        "卷头预设 titlePreset={} 本轮未支持 Typst 渲染（xelatex 侧映射卷头字号档，Typst 模板未实现），旁路 XeLaTeX "
        "保证卷头 parity",
        in.layout->title_preset);
  // A preamble of white space alone has nothing to inject, so it does not decline the paper.
  if (in.layout_template.raw_preamble && !utf8::trim(*in.layout_template.raw_preamble).empty())
    return std::string(
        "模板 rawPreamble 自定义 preamble 本轮未支持 Typst 渲染（xelatex 侧 verbatim 注入），旁路 XeLaTeX "
        "保证模板自定义生效");
  return std::nullopt;
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // The clamp comes before the cast to unsigned: a `start` later than now would otherwise wrap to
  // a huge duration.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Edits the plan in place, so a caller that still needs the full plan must pass a copy.
void prepare_answers_only(exam_plan::ExamPlan& plan) {
  plan.notice.reset();
  for (auto& group : plan.groups) {
    group.instruction.reset();
    for (auto& item : group.items) item.spacing_after_mm = 0;
  }
}

TypstOutcome render_exam_typst_pdf(const TypstRouteInput& in) {
  if (auto reason = decline_reason(in)) return TypstDeclined{std::move(*reason)};

  // A layout's seal line setting wins over the template's whenever a layout is present. Any paper
  // other than A3 is set as A4.
  const lorvix::preview::TypstPageLayout page{
      .paper = in.layout_template.paper == exam_template::Paper::A3 ? "a3" : "a4",
      .zihao = in.layout_template.zihao,
      .sealline = in.layout ? in.layout->sealline : in.layout_template.sealline,
  };
  // `in.plan` refers to the caller's plan, so the stripping below works on a copy.
  exam_plan::ExamPlan plan = in.plan;
  if (plan.variant == ExamVariant::answersOnly) prepare_answers_only(plan);

  auto source = preview::exam_document_from_plan(in.root, plan, in.refs, page,
                                                 questions_step(in.progress, RenderEngineUsed::Typst));
  if (!source) return TypstFailed{std::move(source).error()};
  tell(in.progress, {.step = RenderStep::Document, .engine = RenderEngineUsed::Typst, .done = in.refs.size(),
                     .total = in.refs.size()});
  const fs::path& template_dir = in.resources ? *in.resources : in.root;
  auto pdf = lorvix::preview::render_document_pdf(*source, in.root, template_dir);
  // The bracketed form matters: fallback_reason reads the code from it and gives "E_CMD_RENDER".
  if (!pdf) return TypstFailed{CodedError::bracket("E-CMD-RENDER", "Typst 编译失败: " + pdf.error().to_string())};

  // The name follows the render time, not the clock: 1767225600 gives exam-20260101T000000Z.pdf.
  const fs::path pdf_path = in.build_dir / fmt::format("exam-{}.pdf", time::timestamp_filename_safe(in.render_time));
  if (auto w = os::atomic_write(pdf_path, *pdf); !w)
    return TypstFailed{
        CodedError::bracket("E-CMD-IO", fmt::format("写 Typst PDF {} 失败: {}", pdf_path.string(), w.error().message))};
  return RenderedExam{.pdf_path = pdf_path.string(),
                      .warnings = in.warnings,
                      .duration_ms = elapsed_ms(in.start),
                      .estimated_duration_ms = 120'000,
                      .engine = render_settings::RenderEngine::Typst};
}

std::string fallback_reason(const CodedError& error) {
  // The form decides, not the presence of a code: an error in colon form gives UNKNOWN too.
  if (error.form != CodedError::Form::bracket) return "UNKNOWN";
  std::string code = error.code;
  std::replace(code.begin(), code.end(), '-', '_');
  return code;
}

void record_typst_fallback(const fs::path& build_dir, std::string_view exam_id, std::uint64_t render_time,
                           const CodedError& error) {
  const fs::path log_path =
      build_dir / fmt::format("typst-error-{}.log", time::timestamp_filename_safe(render_time));
  const std::string body = fmt::format("[typst fallback] {}\nexam: {}\nengine: typst -> xelatex\nreason:\n{}\n",
                                       time::format_rfc3339_utc(render_time), exam_id, error.text());
  // A failed write does not return, so the event and the last warning still go out.
  if (auto w = os::atomic_write(log_path, body); !w)
    log::warn(kLogTarget,
              fmt::format("写 typst fallback log {} 失败（回退继续）: {}", log_path.string(), w.error().message));
  // The event carries the reason code alone; the exam id and the error text stay in the logs.
  telemetry::record_interface_event_json("exam.render.fallback", nlohmann::json{{"reason", fallback_reason(error)}});
  log::warn(kLogTarget, fmt::format("整卷 Typst 渲染失败，已回退 XeLaTeX（exam={}）: {}", exam_id, error.text()));
}

}  // namespace lorvix::exam::render
