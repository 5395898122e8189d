// SearchState: the one open index of the application's current library,
// shared by the commands that read or write it. Commands lock it for their
// whole run; a command that needs an index refuses while none is loaded.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "app/index/index.hpp"
#include "app/storage/error.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix {

struct SearchState {
  using Guard = PoisonMutex<std::optional<index::Index>>::Guard;

  // Held by whichever command runs; scans replace the value.
  PoisonMutex<std::optional<index::Index>> index;
};

namespace search_state {

// The refusal of commands that need a loaded index.
inline constexpr std::string_view kNotLoaded = "题库尚未加载";

// Locks the state (a poisoned lock is E-CMD-LOCK). With no index loaded it
// fails with `not_loaded`, read as a legacy message text.
inline Result<SearchState::Guard, AppError> lock_loaded(SearchState& state,
                                                        std::string_view not_loaded = kNotLoaded) {
  auto guard = TRY(sync_util::lock_or_report(state.index));
  if (!guard->has_value()) return fail(AppError::from(not_loaded));
  return guard;
}

}  // namespace search_state
}  // namespace lorvix

namespace lorvix::index {
using ::lorvix::SearchState;
}  // namespace lorvix::index
