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
#include "app/commands/blocking.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::commands {

// Blocking work of the AI commands: the shared step runner.
using lorvix::commands::background_failure;
template <class F>
std::invoke_result_t<F&> run_ai_blocking(std::string_view label, F work, runtime::Runtime* rt = nullptr) {
  return lorvix::commands::run_blocking_step(label, std::move(work), rt);
}

// Trimmed of white space; none when absent or blank.
std::optional<std::string> trim_optional_key(const std::optional<std::string>& text);

// A key or none passes; a read error is ignored (with a warning) for the
// local servers, which need no key, and is Unknown "读 key 失败：…" otherwise.
Result<std::optional<std::string>, error::AiError> resolve_stored_key(
    const types::Provider& provider, Result<std::optional<std::string>, CodedError> stored);

}  // namespace lorvix::ai::commands
