// render_rich_block with the Typst engine, and the gate of three permits.
#include "app/render/rich_block_cmds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/render/rich_block_test_support.hpp"
#include "app/render/rich_tex.hpp"

namespace lorvix::render {
namespace {

using namespace std::chrono_literals;
using commands::media_cmds::render_semaphore;
using commands::media_cmds::RenderSemaphoreGuard;
using RichBlockCommandTest = testing::RichBlockCommand;

// Takes the mutex because a render on another thread may change the count at the same moment.
std::size_t free_permits() {
  std::lock_guard lock(render_semaphore().mutex);
  return render_semaphore().free;
}

// Drains the gate until try_take finds nothing. The permits stay taken only while the returned
// vector lives, so a caller must keep it in a variable; dropping one element gives one permit
// back.
std::vector<RenderSemaphoreGuard> take_all_permits() {
  std::vector<RenderSemaphoreGuard> taken;
  while (auto g = RenderSemaphoreGuard::try_take()) taken.push_back(std::move(*g));
  return taken;
}

TEST_F(RichBlockCommandTest, TheLimitIsTheNumberOfPermits) {
  auto held = take_all_permits();
  EXPECT_EQ(held.size(), 3u);
  // The answer is the fixed limit, not what is free: it is 3 even with every permit taken.
  EXPECT_EQ(call("render_concurrency_limit", nlohmann::json::object())->dump(), "3");
}

TEST_F(RichBlockCommandTest, ARenderAndThenACacheHitWithTheirTelemetry) {
  auto first = render("已知 $a > 0$。");
  ASSERT_TRUE(first) << first.error().payload();
  const std::string png = typst_cache_path("已知 $a > 0$。", cache_dir()).string();
  // Comparing the dumped text of ordered JSON checks the order of the members as well as their
  // values.
  EXPECT_EQ(first->dump(), nlohmann::ordered_json({{"pngPath", png}, {"warm", false}}).dump());

  auto second = render("已知 $a > 0$。");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dump(), nlohmann::ordered_json({{"pngPath", png}, {"warm", true}}).dump());

  // The list is exact, so a "render.fallback" event would fail here: Typst itself must have drawn
  // the picture.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"richBlock.rendered", "richBlock.rendered"}));
  const auto rendered = events("richBlock.rendered");
  EXPECT_EQ(rendered[0]["cacheHit"], false);
  EXPECT_EQ(rendered[1]["cacheHit"], true);
  EXPECT_LT(rendered[1]["durationMs"].get<std::uint64_t>(), 1000u);
  // The same durations are the day's render samples.
  EXPECT_EQ(new_render_samples(), (std::vector<std::uint64_t>{rendered[0]["durationMs"], rendered[1]["durationMs"]}));
  EXPECT_EQ(free_permits(), 3u);
}

TEST_F(RichBlockCommandTest, FileAccessIsRefusedAtTheFirstProbeWithoutWaiting) {
  // These permits are held until the test ends, so a call that queued at the gate would never
  // return. An answer at all shows that the refusal comes before the gate.
  auto held = take_all_permits();
  auto r = render("\\openout1=x.tex");
  ASSERT_FALSE(r);
  const auto e = r.error().payload();
  EXPECT_EQ(e["code"], "E-CMD-IO");
  EXPECT_EQ(e["detail"], unsafe_primitive_message("openout"));
  EXPECT_TRUE(event_names().empty());
  EXPECT_TRUE(new_render_samples().empty());
}

TEST_F(RichBlockCommandTest, AWaiterIsAnsweredByAPictureThatAppearsMeanwhile) {
  auto held = take_all_permits();
  const std::string fragment = "等待中的片段";
  auto waiting = std::async(std::launch::async, [&] { return render(fragment); });
  // A timeout is the wanted outcome: the call is still waiting at the gate.
  ASSERT_EQ(waiting.wait_for(400ms), std::future_status::timeout);
  // Another render of the same fragment finishes: its picture lands.
  test_support::write_bytes(typst_cache_path(fragment, cache_dir()), "\x89PNG\r\n\x1a\n");
  // No permit has been given back, so the waiter can only finish by looking in the cache again
  // while it waits. A wait that ended on a release alone would hang here.
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().payload();
  EXPECT_EQ((*r)["warm"], true);
  EXPECT_EQ(free_permits(), 0u);  // it took none
  EXPECT_EQ(events("richBlock.rendered").at(0)["cacheHit"], true);
}

TEST_F(RichBlockCommandTest, AReleasedPermitLetsTheNextRenderIn) {
  auto held = take_all_permits();
  auto waiting = std::async(std::launch::async, [&] { return render("第四个片段"); });
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // Destroying the last guard gives its permit back and wakes the waiting call.
  held.pop_back();
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().payload();
  EXPECT_EQ((*r)["warm"], false);
  // Two of the three permits are still in `held`, and the finished render has returned its own: 3
  // - 2 = 1.
  EXPECT_EQ(free_permits(), 1u);
}

}  // namespace
}  // namespace lorvix::render
