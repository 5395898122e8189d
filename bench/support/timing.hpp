// For the benchmarks with a main of their own: stop on a failure, time one
// piece of work, and the median of a series.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bench_support {

[[noreturn]] inline void die(const std::string& what) {
  fmt::print(stderr, "failed: {}\n", what);
  std::exit(1);
}

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best time of each over the rounds, the two taking turns (and turns in
// going first, so that neither always pays for what the other left to the
// disk), so that a change in the machine's load meets both alike; `between`
// (untimed) runs before each round.
inline std::pair<double, double> best_of_both(int rounds, const std::function<void()>& measured,
                                              const std::function<void()>& baseline,
                                              const std::function<void()>& between = {}) {
  double a = 1e300, b = 1e300;
  for (int r = 0; r < rounds; ++r) {
    if (between) between();
    if (r % 2 == 0) {
      a = std::min(a, seconds_of(measured));
      b = std::min(b, seconds_of(baseline));
    } else {
      b = std::min(b, seconds_of(baseline));
      a = std::min(a, seconds_of(measured));
    }
  }
  return {a, b};
}

inline double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace bench_support
