// render_rich_block on the XeLaTeX route with the real tools: the fallback
// from Typst, the compile error as the interface sees it, and the gate under
// four renders at once.
#include "app/render/rich_block_cmds.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/render/rich_block_test_support.hpp"

namespace lorvix::render {
namespace {

using namespace std::chrono_literals;
using render_settings::RenderEngine;
using RichBlockCommandSlowTest = testing::RichBlockCommand;

constexpr std::string_view kTikz = "\\begin{tikzpicture}\n\\draw (0,0) -- (1,1);\n\\end{tikzpicture}";

TEST_F(RichBlockCommandSlowTest, AFragmentTypstCannotTakeFallsBackToXeLaTeX) {
  for (bool warm : {false, true}) {
    auto r = render(kTikz);
    ASSERT_TRUE(r) << r.error().payload();
    EXPECT_EQ((*r)["pngPath"], hash_and_cache_path(kTikz, cache_dir()).path.string());
    EXPECT_EQ((*r)["warm"], warm);
  }
  // The probe looks for the Typst picture only, so both calls try Typst first.
  const auto fallbacks = events("render.fallback");
  ASSERT_EQ(fallbacks.size(), 2u);
  EXPECT_EQ(fallbacks[0], (nlohmann::json{{"engine", "typst"}, {"fallbackTo", "xelatex"}, {"reason", "unsupported_macro"}}));
  EXPECT_EQ(events("richBlock.rendered").at(1)["cacheHit"], true);
}

TEST_F(RichBlockCommandSlowTest, AnXeLaTeXCompileErrorReachesTheInterfaceWithItsLines) {
  use(RenderEngine::XeLaTeX);
  auto r = render("正文\n\\nosuchcommand\n");
  ASSERT_FALSE(r);
  const auto e = r.error().payload();
  EXPECT_EQ(e["code"], "E-CMD-RENDER-FAILED");
  EXPECT_EQ(e["messageKey"], "errors.cmd.renderFailed");
  EXPECT_EQ(e["context"], (nlohmann::json{{"diagnostics", {{{"line", 2}, {"message", "Undefined control sequence."}}}}}));
  EXPECT_TRUE(e["detail"].get<std::string>().starts_with("/usr/bin/xelatex 失败（退出码 1）; cwd=")) << e;
  EXPECT_TRUE(events("render.fallback").empty());
  EXPECT_TRUE(events("richBlock.rendered").empty());  // nothing for a failure
}

TEST_F(RichBlockCommandSlowTest, FourRendersAtOnceRunThreeAtATime) {
  use(RenderEngine::XeLaTeX);
  // Work folders exist exactly while a render runs: count them.
  test_support::TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());

  std::atomic<bool> done{false};
  std::size_t most = 0;
  std::thread watcher([&] {
    while (!done) {
      most = std::max(most, test_support::names_in(tmp.path()).size());
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::future<Result<commands::Reply, commands::Failure>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] { return render(fmt::format("片段 {}", i)); }));
  }
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().payload();
    EXPECT_EQ((*r)["warm"], false);
  }
  done = true;
  watcher.join();
  EXPECT_EQ(most, 3u);
}

}  // namespace
}  // namespace lorvix::render
