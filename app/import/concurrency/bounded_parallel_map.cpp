/*
 * Starts one scoped thread per position and lets the batch vector's destructor do the waiting.
 */
#include "app/import/concurrency/bounded_parallel_map.hpp"

#include <algorithm>
#include <thread>

namespace lorvix::import::concurrency {

void run_in_batches(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& work) {
  // With a step of 0 the loop below would never advance.
  limit = std::max<std::size_t>(limit, 1);
  for (std::size_t start = 0; start < n; start += limit) {
    std::vector<std::jthread> batch;
    const std::size_t end = std::min(n, start + limit);
    batch.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) batch.emplace_back([&work, i] { work(i); });
  }  // each batch's threads join here
}

}  // namespace lorvix::import::concurrency
