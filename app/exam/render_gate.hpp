// One render of a record at a time in this process: renders of the same exam
// (or handout) of the same library wait for each other at a gate, polling
// every 10 ms and giving up after 180 s; renders of other records run in
// parallel. The job runs on the blocking pool and a crash inside it becomes
// an error after the gate has been released. Other processes are kept out
// by the render lock file, which the job takes inside the gate.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "core/base/result.hpp"

namespace lorvix::commands::exam_cmds {

// A gate guards no data; holders share it through handles.
using RenderGate = std::shared_ptr<std::mutex>;

// The canonical root (when it canonicalises to UTF-8, else the text as
// given), U+001F, the record id.
std::string render_serial_key(std::string_view library_root, std::string_view record_id);

// Gates that exist now, for tests.
std::size_t render_gate_count();

// How long a render waits for its gate (180 s; tests shrink it).
std::chrono::milliseconds render_gate_wait();
void set_render_gate_wait(std::chrono::milliseconds wait);

// The gate of `key`, created when the map has none, and a new handle to it.
RenderGate render_serial_gate(const std::string& key);

// Holds a gate until released or dropped.
class RenderGateGuard {
 public:
  explicit RenderGateGuard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  void release() {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Polls the gate every 10 ms until it is free or the wait is over (then
// E-BG-RENDER naming the root as the caller passed it).
Result<RenderGateGuard, AppError> acquire_render_gate(const RenderGate& gate, std::string_view library_root);

// Drops the map's entry of `key` when the map holds the only handle.
void cleanup_render_gate_entry(const std::string& key);

// E-BG-RENDER "渲染任务异常终止：…".
AppError render_job_aborted(std::string_view what);

// On the calling thread: the gate of (root, record), the job, the release.
// An exception from the job passes on after the gate is released and its
// entry cleaned up.
template <class R>
Result<R, AppError> run_exam_render_serial_blocking(std::string_view library_root, std::string_view record_id,
                                                    const std::function<Result<R, AppError>()>& job) {
  const std::string key = render_serial_key(library_root, record_id);
  RenderGate gate = render_serial_gate(key);
  auto guard = acquire_render_gate(gate, library_root);
  if (!guard) {
    gate.reset();
    cleanup_render_gate_entry(key);
    return fail(std::move(guard).error());
  }
  struct Release {
    RenderGateGuard& guard;
    RenderGate& gate;
    const std::string& key;
    ~Release() {
      guard.release();
      gate.reset();
      cleanup_render_gate_entry(key);
    }
  } release{*guard, gate, key};
  return job();
}

// The serial step on the blocking pool, awaited. A body that already runs on
// a pool worker (an asynchronous command) runs it in place, so a busy pool
// cannot leave it waiting for itself. A job that throws is E-BG-RENDER.
template <class R>
Result<R, AppError> run_exam_render_blocking(runtime::Runtime* runtime, std::string library_root,
                                             std::string record_id, std::function<Result<R, AppError>()> job) {
  auto serial = [root = std::move(library_root), id = std::move(record_id), job = std::move(job)] {
    return run_exam_render_serial_blocking<R>(root, id, job);
  };
  try {
    if (runtime == nullptr || runtime::Runtime::on_worker_thread()) return serial();
    auto task = runtime->run_blocking(std::move(serial));
    if (!task) return fail(render_job_aborted("运行时已停止接收任务"));
    return task->get();
  } catch (const std::exception& e) {
    return fail(render_job_aborted(e.what()));
  } catch (...) {
    return fail(render_job_aborted("未知异常"));
  }
}

}  // namespace lorvix::commands::exam_cmds
