// What several AI commands share: running blocking work on the runtime's
// pool with one error form, trimming an optional key argument, and turning
// a key-pool read into the key a call uses.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/ai/error.hpp"
#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::commands {

// The error of blocking work that ended without a result.
AppError background_failure(std::string_view label, std::string_view why);

// Runs `work` (returning Result<T, AppError>) on the runtime's blocking pool
// and waits for it. On a pool worker already, or without a runtime, it runs in
// place. Work that throws, or a pool that refuses it, gives E-CMD-IO with the
// label, "后台任务异常终止：" and the reason.
template <class F>
std::invoke_result_t<F&> run_ai_blocking(std::string_view label, F work, runtime::Runtime* rt = nullptr) {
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

// Trimmed of white space; none when absent or blank.
std::optional<std::string> trim_optional_key(const std::optional<std::string>& text);

// A key or none passes; a read error is ignored (with a warning) for the
// local servers, which need no key, and is Unknown "读 key 失败：…" otherwise.
Result<std::optional<std::string>, error::AiError> resolve_stored_key(const types::Provider& provider,
                                                                      Result<std::optional<std::string>> stored);

}  // namespace lorvix::ai::commands
