// The fallback record of the Typst route: the reason taken from the error
// text, and a record whose log file cannot be written still reports.
#include "app/exam/typst_route.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/logging/sink.hpp"
#include "app/telemetry/event_sink.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::exam::render {
namespace {

TEST(TypstFallback, ReasonIsTheBracketedCode) {
  EXPECT_EQ(fallback_reason("[E_CMD_RENDER] Typst 编译失败: x"), "E_CMD_RENDER");
  EXPECT_EQ(fallback_reason("[E_CMD_IO] 写 Typst PDF"), "E_CMD_IO");
  EXPECT_EQ(fallback_reason("[] empty"), "");
  EXPECT_EQ(fallback_reason("E-CMD-IO: no brackets"), "UNKNOWN");
  EXPECT_EQ(fallback_reason("[E_CMD_RENDER never closed"), "UNKNOWN");
}

TEST(TypstFallback, AnUnwritableLogIsOnlyAWarning) {
  test_support::TempDir dir;
  std::vector<std::string> events;
  telemetry::set_interface_event_sink([&](std::string_view name, const telemetry::Properties& p) {
    events.push_back(fmt::format("{} {}", name, nlohmann::json(p).dump()));
  });
  logging::sink::ScopedCapture capture;
  record_typst_fallback(dir / "missing-folder", "e-1", 1767225600, "oops");
  telemetry::set_interface_event_sink(nullptr);
  EXPECT_EQ(events, std::vector<std::string>{R"(exam.render.fallback {"reason":"UNKNOWN"})"});
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "warn");
  EXPECT_TRUE(entries[0].msg.starts_with(fmt::format("写 typst fallback log {} 失败（回退继续）: ",
                                                     (dir / "missing-folder" / "typst-error-20260101T000000Z.log").string())))
      << entries[0].msg;
  EXPECT_EQ(entries[1].msg, "整卷 Typst 渲染失败，已回退 XeLaTeX（exam=e-1）: oops");
}

}  // namespace
}  // namespace lorvix::exam::render
