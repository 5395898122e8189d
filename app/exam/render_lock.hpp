// The render lock file: at most one process renders into one output folder
// (an exam's or a handout's build folder) at a time. The lock is flock on
// `<folder>/.render.lock`, held as long as the returned file stays open; the
// file names its last holder ("version=2\npid=<pid>\n") so a busy folder can
// say who holds it and a lock left by the older pid-only format is judged
// before it is taken over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/base/error.hpp"
#include "app/base/os/file_lock.hpp"
#include "app/base/os/io_error.hpp"
#include "core/base/result.hpp"

namespace lorvix::exam::render {

namespace fs = std::filesystem;

inline constexpr std::string_view kLockFileName = ".render.lock";

// The lock is the open file; dropping it releases the lock and leaves the
// file with its content.
struct ExamLock {
  os::FileLock file;
};

// Takes the lock of `output_dir` (created by the caller) without waiting.
// Failures start with "[E_CMD_IO]" or "[E_CMD_CONFLICT]".
Result<ExamLock, CodedError> acquire_exam_lock(const fs::path& output_dir);

struct LockMetadata {
  std::optional<std::uint32_t> version;
  std::optional<std::uint32_t> pid;
  std::size_t length = 0;
};

// The whole file from offset 0, UTF-8 required; the first line of each key
// that parses counts.
os::IoResult<LockMetadata> read_lock_metadata(int fd);

enum class ProcessState { Gone, Alive, Undetermined };

// Signal 0: ESRCH (or a pid that is not positive) is gone, delivery or
// EPERM alive, anything else undetermined.
ProcessState process_state(std::uint32_t pid);

}  // namespace lorvix::exam::render
