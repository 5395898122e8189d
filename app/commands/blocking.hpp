// A command's blocking step on the runtime's pool, with the one error form
// of a step that ended without a result.
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "core/base/result.hpp"

namespace lorvix::commands {

// E-CMD-IO with the label, "后台任务异常终止：" and the reason.
AppError background_failure(std::string_view label, std::string_view why);

// Runs `work` (returning Result<T, AppError>) on the runtime's blocking pool
// and waits for it. On a pool worker already, or without a runtime, it runs in
// place. Work that throws, or a pool that refuses it, gives background_failure.
template <class F>
std::invoke_result_t<F&> run_blocking_step(std::string_view label, F work, runtime::Runtime* rt = nullptr) {
  using R = std::invoke_result_t<F&>;
  auto guarded = [&]() -> R {
    try {
      return work();
    } catch (const std::exception& e) {
      return fail(background_failure(label, e.what()));
    } catch (...) {
      return fail(background_failure(label, "unknown exception"));
    }
  };
  if (!rt || runtime::Runtime::on_worker_thread()) return guarded();
  auto future = rt->run_blocking(std::move(guarded));
  if (!future) return fail(background_failure(label, "runtime is shutting down"));
  return future->get();
}

}  // namespace lorvix::commands
