// Parallel work in bounded batches on scoped threads: positions 0..n-1 in
// consecutive batches of at most `limit`, one thread per position, each batch
// joined before the next starts. Results come back in position order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace lorvix::import::concurrency {

// Runs work(i) for every position as above; a limit of 0 counts as 1. The
// work must not throw.
void run_in_batches(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& work);

template <class F>
std::vector<std::invoke_result_t<F&, std::size_t>> bounded_parallel_map(std::size_t n, std::size_t limit, F fn) {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<R>> slots(n);
  run_in_batches(n, limit, [&](std::size_t i) { slots[i].emplace(fn(i)); });
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace lorvix::import::concurrency
