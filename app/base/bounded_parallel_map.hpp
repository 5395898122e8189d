// Parallel work in bounded batches on the runtime's pool: positions 0..n-1 in
// consecutive batches of at most `limit`, the positions of a batch side by
// side, each batch finished before the next starts. Results come back in
// position order. The calling thread takes positions of its batch too, so a
// caller that is itself a pool worker never waits for a free one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "app/base/runtime.hpp"
#include "core/base/result.hpp"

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

// The same for work that returns a Result: once a batch has finished, its
// results are looked at in position order and the first error is the answer;
// no later batch starts.
template <class F>
auto bounded_parallel_map_fallible(runtime::Runtime* pool, std::size_t n, std::size_t limit, F fn)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>,
              typename std::invoke_result_t<F&, std::size_t>::error_type> {
  using R = std::invoke_result_t<F&, std::size_t>;
  limit = limit == 0 ? 1 : limit;
  std::vector<typename R::value_type> out;
  out.reserve(n);
  for (std::size_t start = 0; start < n; start += limit) {
    const std::size_t len = std::min(limit, n - start);
    std::vector<std::optional<R>> slots(len);
    run_in_batches(pool, len, limit, [&](std::size_t i) { slots[i].emplace(fn(start + i)); });
    for (auto& s : slots) {
      if (!*s) return std::unexpected(std::move(*s).error());
      out.push_back(std::move(**s));
    }
  }
  return out;
}

// Each item moved into the work of its position; the results in item order.
template <class T, class F>
std::vector<std::invoke_result_t<F&, T&&>> bounded_parallel_map_owned(runtime::Runtime* pool, std::vector<T> items,
                                                                      std::size_t limit, F fn) {
  return bounded_parallel_map(pool, items.size(), limit, [&](std::size_t i) { return fn(std::move(items[i])); });
}

}  // namespace lorvix::import::concurrency
