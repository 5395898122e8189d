// The live preview commands: each runs its work as a job on the blocking
// pool and waits for it at most 30 seconds. The render job checks the
// library folder, lets the interface's web view load its files (the asset
// scope the scan also widens) and renders under the one preview lock; the
// clear job ends a session. A job given up on still runs to its end.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/base/error.hpp"
#include "app/commands/registry.hpp"
#include "app/exam/preview_sessions.hpp"
#include "app/library/scan_library.hpp"
#include "core/base/result.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::commands::exam_cmds {

template <class T>
using PreviewReply = Result<T, AppError>;

inline constexpr std::chrono::seconds kPreviewWait{30};
inline constexpr std::string_view kRenderLabel = "Typst 实时预览编译";
inline constexpr std::string_view kClearLabel = "Typst 预览清理";

// The job on the pool; none when the runtime no longer takes work.
template <class F>
auto spawn_preview_blocking(runtime::Runtime& runtime, F job) {
  return runtime.run_blocking(std::move(job));
}

// E-BG-RENDER: the label, "任务失败: " and what happened.
AppError preview_job_failed(std::string_view label, std::string_view what);
// E-BG-RENDER: the label, "超时（30s），已放弃本次结果".
AppError preview_job_timed_out(std::string_view label, std::chrono::milliseconds wait);

// The job's reply, or E-BG-RENDER when it took longer than `wait` or ended
// abnormally.
template <class T>
PreviewReply<T> await_preview_blocking_with_timeout(std::string_view label,
                                                    std::optional<std::future<PreviewReply<T>>> job,
                                                    std::chrono::milliseconds wait) {
  if (!job) return fail(preview_job_failed(label, "运行时已停止接收任务"));
  if (job->wait_for(wait) != std::future_status::ready) return fail(preview_job_timed_out(label, wait));
  try {
    return job->get();
  } catch (const std::exception& e) {
    return fail(preview_job_failed(label, e.what()));
  } catch (...) {
    return fail(preview_job_failed(label, "未知异常"));
  }
}

PreviewReply<exam::preview::LiveExamPreview> render_exam_preview(AppHandle& app, const std::string& library_root, const std::string& session_id,
                                                                 const exam::ExamPlanWire& plan,
                                                                 exam::preview::PreviewRenderState& preview_state,
                                                                 scan_library::ScanHooks& hooks);
PreviewReply<void> clear_exam_preview_session(AppHandle& app, const std::string& library_root,
                                              const std::string& session_id,
                                              exam::preview::PreviewRenderState& preview_state);

}  // namespace lorvix::commands::exam_cmds

namespace lorvix::commands {
void register_exam_preview_commands(Registry& registry);
}  // namespace lorvix::commands
