// The OCR clock: whole Unix seconds for every lease and time stamp of the
// OCR jobs and of the import batches. A clock that reads the epoch or earlier
// is unset or stopped, and every time taken from it would be wrong: refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "app/base/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::jobs {

struct ClockError {
  std::string reason;  // why the clock cannot be used

  // "E-CMD-OCR-CLOCK: 读取系统时间失败（<reason>）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试"
  std::string message() const;
};

// E-CMD-IO with the whole message: the code is not one the command layer knows.
AppError to_app_error(ClockError e);

// The system clock in whole seconds since the epoch.
Result<std::int64_t, ClockError> current_epoch();
// The same for a given instant.
Result<std::int64_t, ClockError> epoch_of(std::chrono::system_clock::time_point now);

}  // namespace lorvix::ocr::jobs
