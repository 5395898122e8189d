// The fallback record of the Typst route: the reason is the failure's code,
// and a record whose log file cannot be written still reports.
#include "app/exam/typst_route.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/logging/sink.hpp"
#include "app/telemetry/test_support.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::exam::render {
namespace {

TEST(TypstFallback, ReasonIsTheBracketedCode) {
  EXPECT_EQ(fallback_reason(CodedError::bracket("E-CMD-RENDER", "Typst 编译失败: x")), "E_CMD_RENDER");
  EXPECT_EQ(fallback_reason(CodedError::bracket("E-CMD-IO", "写 Typst PDF")), "E_CMD_IO");
  EXPECT_EQ(fallback_reason(CodedError::plain("oops")), "UNKNOWN");
  EXPECT_EQ(fallback_reason(CodedError::colon("E-CMD-IO", "no brackets")), "UNKNOWN");
  // An opening bracket that never closes does not make the bracketed form, however much the text
  // looks like a code.
  EXPECT_EQ(fallback_reason(CodedError::of_text("[E_CMD_RENDER never closed")), "UNKNOWN");
}

// The folder is never created, so the log write fails while the event and the final warning must
// still appear.
TEST(TypstFallback, AnUnwritableLogIsOnlyAWarning) {
  test_support::TempDir dir;
  auto& telemetry = *telemetry_test::installed_telemetry().state;
  // Events already in the history before this mark stay out of the comparison.
  const std::int64_t mark = telemetry_test::last_history_id(telemetry);
  logging::sink::ScopedCapture capture;
  record_typst_fallback(dir / "missing-folder", "e-1", 1767225600, CodedError::plain("oops"));
  std::vector<std::string> events;
  for (const auto& [name, props] : telemetry_test::captured_since(telemetry, mark))
    events.push_back(fmt::format("{} {}", name, props.dump()));
  // Comparing the whole list also proves that there is one event and that it holds no exam id.
  EXPECT_EQ(events, std::vector<std::string>{R"(exam.render.fallback {"reason":"UNKNOWN"})"});
  const auto entries = capture.entries();
  // Stops the test here on a wrong count, since both entries are indexed below.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "warn");
  // Only the start is compared, because the system's own error text follows it.
  EXPECT_TRUE(entries[0].msg.starts_with(fmt::format("写 typst fallback log {} 失败（回退继续）: ",
                                                     (dir / "missing-folder" / "typst-error-20260101T000000Z.log").string())))
      << entries[0].msg;
  EXPECT_EQ(entries[1].msg, "整卷 Typst 渲染失败，已回退 XeLaTeX（exam=e-1）: oops");
}

}  // namespace
}  // namespace lorvix::exam::render
