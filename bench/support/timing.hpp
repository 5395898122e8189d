// Small helpers the benchmarks share: stop on a failed step, and the wall
// time of one piece of work.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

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

}  // namespace bench_support
