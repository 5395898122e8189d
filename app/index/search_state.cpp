// The reader side of SearchState: which index is open, learnt from the writer
// when it is free and taken as published while it is busy.
#include "app/index/search_state.hpp"

namespace lorvix::search_state {

using sync_util::poisoned;

Result<index::ReadConnections::Lease, AppError> read_loaded(SearchState& state, AppError refusal) {
  if (state.index.is_poisoned()) return fail(poisoned(LockError{LockError::Kind::poisoned}));
  // A free writer tells the truth at once; a busy one is taken at its word as
  // last published.
  if (auto guard = state.index.try_lock()) publish(state, *guard);
  else if (guard.error().kind == LockError::Kind::poisoned) return fail(poisoned(guard.error()));

  for (;;) {
    switch (state.readers.view()) {
      case index::ReadConnections::View::none:
        return fail(std::move(refusal));
      case index::ReadConnections::View::open:
        if (auto lease = state.readers.take()) {
          if (!*lease) return fail(AppError::from(lease->error()));
          return std::move(**lease);
        }
        continue;  // retired meanwhile
      case index::ReadConnections::View::unknown: {
        // Nobody has published, or a rebuild runs: wait for the writer.
        auto guard = TRY(sync_util::lock_or_report(state.index));
        publish(state, guard);
        break;
      }
    }
  }
}

}  // namespace lorvix::search_state
