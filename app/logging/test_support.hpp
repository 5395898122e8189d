// Helpers of the logging tests: a settable UTC clock that any thread may
// read, and a scratch folder.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "tests/support/scratch.hpp"

namespace lorvix::logging_test {

using test_support::TempDir;
using test_support::names_in;
using test_support::read_bytes;
using test_support::write_bytes;

class TestClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  explicit TestClock(time_point t) : ns_(std::make_shared<std::atomic<std::int64_t>>(0)) { set(t); }
  void set(time_point t) const { ns_->store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()); }
  time_point operator()() const {
    return time_point(std::chrono::duration_cast<time_point::duration>(std::chrono::nanoseconds(ns_->load())));
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ns_;  // shared by the copies the writer threads hold
};

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 12, int min = 0, int s = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

}  // namespace lorvix::logging_test
