// The OCR clock: whole seconds, refused at and before the epoch.
#include "app/ocr_model/jobs.hpp"

#include <gtest/gtest.h>

namespace lorvix::ocr::jobs {
namespace {

TEST(OcrClock, WholeSecondsAfterTheEpochOnly) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(epoch_of(epoch + seconds(1700000000) + milliseconds(999)).value(), 1700000000);
  EXPECT_EQ(epoch_of(epoch + milliseconds(500)).error().message(),
            "E-CMD-OCR-CLOCK: 读取系统时间失败（时钟为 Unix 纪元起点）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试");
  EXPECT_EQ(epoch_of(epoch - milliseconds(1500)).error().message(),
            "E-CMD-OCR-CLOCK: 读取系统时间失败（时钟早于 Unix 纪元 1.500000000 秒）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试");
  EXPECT_EQ(to_app_error(epoch_of(epoch).error()).code(), "E-CMD-IO");
}

}  // namespace
}  // namespace lorvix::ocr::jobs
