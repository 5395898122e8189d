/*
 * Runs the two preview commands as blocking jobs and turns their failures into error replies. Each
 * command copies its strings (and the plan) into a lambda and hands it to run_and_wait, which
 * gives back the job's own reply or an E-BG-RENDER error. Both jobs check the library root first
 * and then lock the session store they share, so they work on it one at a time.
 */
#include "app/library/exam_preview_cmds.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/base/os/io_error.hpp"
#include "app/exam/exam_cmds.hpp"
#include "app/storage/library.hpp"

namespace lorvix::commands::exam_cmds {

namespace {

namespace fs = std::filesystem;

AppError bg_render(std::string detail) {
  return AppError::command("E-BG-RENDER", "errors.legacy.e_bg_render", std::move(detail));
}

// The wait starts once the job is handed over, so time it spends queued counts too. The reply type
// is deduced from the job's return type.
template <class Job>
auto run_and_wait(AppHandle& app, std::string_view label, Job job) {
  return await_preview_blocking_with_timeout(label, spawn_preview_blocking(ensure_runtime(app.states), std::move(job)),
                                             kPreviewWait);
}

}  // namespace

AppError preview_job_failed(std::string_view label, std::string_view what) {
  return bg_render(fmt::format("{}任务失败: {}", label, what));
}

// The wait is cut to whole seconds, not rounded: 1500 ms reads as 1s.
AppError preview_job_timed_out(std::string_view label, std::chrono::milliseconds wait) {
  return bg_render(fmt::format("{}超时（{}s），已放弃本次结果", label,
                               std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
}

PreviewReply<exam::preview::LiveExamPreview> render_exam_preview(AppHandle& app, const std::string& library_root,
                                                                 const std::string& session_id,
                                                                 const exam::ExamPlanWire& plan,
                                                                 exam::preview::PreviewRenderState& preview_state,
                                                                 scan_library::ScanHooks& hooks) {
  // After a timeout the job outlives this call, so the strings and the plan are copied. The state
  // and the hooks are only referenced and must live until the job ends.
  auto job = [library_root, session_id, plan, &preview_state, &hooks]() -> PreviewReply<exam::preview::LiveExamPreview> {
    TRY(library::require_library_root(library_root));
    std::error_code ec;
    // Resolves links and dot segments, and fails for a path that does not exist. With the error
    // code it reports this instead of throwing.
    const fs::path canonical = fs::canonical(library_root, ec);
    if (ec)
      return fail(AppError::io(
          fmt::format("规范化实时预览题库根 {} 失败: {}", library_root, os::IoError::from_code(ec).message)));
    // Checked again because a link may have led to another folder, and it is this resolved path
    // that enters the asset scope.
    TRY(library::require_library_root(canonical));
    if (auto scoped = hooks.allow_asset_scope(canonical); !scoped)
      return fail(AppError::io("将实时预览题库加入 asset scope 失败: " + scoped.error()));
    const auto templates = exam_zh_resources_dir();
    // Held until the lambda returns. A render that was given up on keeps the lock until it ends,
    // and the next job's wait for it counts against that job's own limit.
    auto sessions = preview_state.sessions.lock_or_recover();
    auto rendered = exam::preview::render_exam_preview_impl(*sessions, canonical, session_id, plan, templates);
    if (!rendered) return fail(AppError::from(rendered.error()));
    return std::move(*rendered);
  };
  return run_and_wait(app, kRenderLabel, std::move(job));
}

PreviewReply<void> clear_exam_preview_session(AppHandle& app, const std::string& library_root,
                                              const std::string& session_id,
                                              exam::preview::PreviewRenderState& preview_state) {
  auto job = [library_root, session_id, &preview_state]() -> PreviewReply<void> {
    TRY(library::require_library_root(library_root));
    // The same lock as the render's, so a clear waits for a running render to finish.
    auto sessions = preview_state.sessions.lock_or_recover();
    auto cleared = exam::preview::clear_exam_preview_session(*sessions, library_root, session_id);
    if (!cleared) return fail(AppError::from(cleared.error()));
    return {};
  };
  return run_and_wait(app, kClearLabel, std::move(job));
}

}  // namespace lorvix::commands::exam_cmds

namespace lorvix::commands {

void register_exam_preview_commands(Registry& registry) {
  using namespace exam_cmds;
  // The names follow the function's parameters in order, leaving out app.
  registry.add("render_exam_preview", Mode::Async, {"library_root", "session_id", "plan", "preview_state", "hooks"},
               render_exam_preview);
  registry.add("clear_exam_preview_session", Mode::Async, {"library_root", "session_id", "preview_state"},
               clear_exam_preview_session);
}

}  // namespace lorvix::commands
