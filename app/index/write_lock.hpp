// What every writer of question source files shares, wherever it sits: the
// process-wide question-write lock and the check that a library path names the
// library of the loaded index.
#pragma once

#include <filesystem>

#include "app/base/error.hpp"
#include "app/index/index.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::index {

// Serialises every write of question source files in the process (saves,
// restores, conflict resolution, approval for review, review completion).
// Taken after SearchState whenever both are needed.
PoisonMutex<>& library_write_lock();

// Whether `lib_path` names the library of the loaded index (canonical paths
// compared): a write under another root would change one library's file and
// index it into the other's index. The failure is E-CMD-IO.
Result<void, CodedError> check_loaded_root(const std::filesystem::path& lib_path, const Index& idx);

}  // namespace lorvix::index
