// SearchState: the one open index of the application's current library,
// shared by the commands that read or write it. Writers (saves, conflict
// commands, the scan installing its index, a rebuild installing the rebuilt
// one) lock its writer connection for their whole run; reads go through
// read-only connections and do not wait for them. A rebuild fills its index
// beside this one and holds the lock only to install it. A command that needs an index refuses while none is
// loaded.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "app/base/error.hpp"
#include "app/index/index.hpp"
#include "app/index/read_connections.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix {

struct SearchState {
  using Guard = PoisonMutex<std::optional<index::Index>>::Guard;

  // The writer connection: held by whichever writer runs; scans replace it.
  PoisonMutex<std::optional<index::Index>> index;
  // Read-only connections to the same database. Code that puts a new index
  // into `index` or empties it publishes that here; readers that find no
  // view ask `index` itself.
  index::ReadConnections readers;
};

namespace search_state {

// The refusal of commands that need a loaded index.
inline constexpr std::string_view kNotLoaded = "题库尚未加载";

// The refusal made of kNotLoaded: E-CMD-IO with the text.
inline AppError not_loaded() { return AppError::io(std::string(kNotLoaded)); }

// Locks the state (a poisoned lock is E-CMD-LOCK). With no index loaded it
// fails with `refusal`.
inline Result<SearchState::Guard, AppError> lock_loaded(SearchState& state, AppError refusal = not_loaded()) {
  auto guard = TRY(sync_util::lock_or_report(state.index));
  if (!guard->has_value()) return fail(std::move(refusal));
  return guard;
}

// Tells the readers what the locked writer holds now.
inline void publish(SearchState& state, const SearchState::Guard& guard) {
  state.readers.publish(guard->has_value() ? std::optional((*guard)->root()) : std::nullopt);
}

// A read-only connection to the loaded index. It does not wait for a writer,
// except before anyone told the readers what is open. The refusals are those of
// lock_loaded.
Result<index::ReadConnections::Lease, AppError> read_loaded(SearchState& state, AppError refusal = not_loaded());

}  // namespace search_state
}  // namespace lorvix

namespace lorvix::index {
using ::lorvix::SearchState;
}  // namespace lorvix::index
