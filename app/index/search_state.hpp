// The application's open library index, shared by every command that reads
// it; empty until a scan or rebuild has installed one.
#pragma once

#include <optional>

#include "app/index/index.hpp"
#include "core/base/poison_mutex.hpp"

namespace lorvix::index {

struct SearchState {
  PoisonMutex<std::optional<Index>> index;
};

}  // namespace lorvix::index
