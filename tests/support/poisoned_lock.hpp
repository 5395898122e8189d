// A lock left as a holder that failed inside leaves it: poisoned, so that
// every later lock_or_report of it fails.
#pragma once

#include <stdexcept>

#include "core/base/poison_mutex.hpp"

namespace lorvix::test_support {

template <class T>
void poison(PoisonMutex<T>& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace lorvix::test_support
