// Parallel work in bounded batches on the runtime's pool: positions 0..n-1 in
// consecutive batches of at most `limit`, the positions of a batch side by
// side, each batch finished before the next starts. Results come back in
// position order. The calling thread takes positions of its batch too, so a
// caller that is itself a pool worker never waits for a free one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "app/base/runtime.hpp"

namespace lorvix::import::concurrency {

// Runs work(i) for every position as above; a limit of 0 counts as 1. With
// no pool (or one shutting down) the caller runs every position itself. An
// exception thrown by the work is raised again on the calling thread once
// its batch has finished.
void run_in_batches(runtime::Runtime* pool, std::size_t n, std::size_t limit,
                    const std::function<void(std::size_t)>& work);

template <class F>
std::vector<std::invoke_result_t<F&, std::size_t>> bounded_parallel_map(runtime::Runtime* pool, std::size_t n,
                                                                        std::size_t limit, F fn) {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<R>> slots(n);
  run_in_batches(pool, n, limit, [&](std::size_t i) { slots[i].emplace(fn(i)); });
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace lorvix::import::concurrency
