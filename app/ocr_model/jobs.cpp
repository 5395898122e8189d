#include "app/ocr_model/jobs.hpp"

#include <fmt/format.h>

namespace lorvix::ocr::jobs {

std::string ClockError::message() const {
  return fmt::format("E-CMD-OCR-CLOCK: 读取系统时间失败（{}）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试",
                     reason);
}

AppError to_app_error(ClockError e) { return AppError::io(e.message()); }

Result<std::int64_t, ClockError> epoch_of(std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  const auto since = now.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    const auto behind = duration_cast<nanoseconds>(-since).count();
    return fail(ClockError{fmt::format("时钟早于 Unix 纪元 {}.{:09} 秒", behind / 1'000'000'000, behind % 1'000'000'000)});
  }
  // std::chrono::seconds holds at least 35 bits signed; here it is 64, so the
  // count never passes INT64_MAX.
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (secs == 0) return fail(ClockError{"时钟为 Unix 纪元起点"});
  return secs;
}

Result<std::int64_t, ClockError> current_epoch() { return epoch_of(std::chrono::system_clock::now()); }

}  // namespace lorvix::ocr::jobs
