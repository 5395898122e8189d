// The interface's way to rich-block pictures: the engine of the render
// setting with a fallback from Typst to XeLaTeX, a process-wide gate that
// lets three renders run at once, and the telemetry of every answer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/render/rich_block.hpp"
#include "app/base/error.hpp"

namespace lorvix::commands { class Registry; }

namespace lorvix::render {

// The cached picture of the engine chosen now; nothing when there is none.
// Refuses a fragment with a file-access primitive. Never renders.
Result<std::optional<fs::path>, RichRenderError> probe_cached_render(std::string_view fragment,
                                                                     const fs::path& cache_dir);

// Typst first when it is the chosen engine, XeLaTeX on any Typst failure
// (recorded as "render.fallback"); XeLaTeX alone otherwise. Blocking.
RenderResult render_rich_block_with_timeout(std::string_view fragment, const fs::path& template_dir,
                                            const fs::path& cache_dir);

}  // namespace lorvix::render

namespace lorvix::commands::media_cmds {

inline constexpr std::size_t kRenderPermits = 3;

struct RenderSemaphore {
  std::mutex mutex;
  std::size_t free = kRenderPermits;  // guarded by mutex
  std::condition_variable released;
};
RenderSemaphore& render_semaphore();

// One taken permit, given back (waking one waiter) when dropped.
class RenderSemaphoreGuard {
 public:
  RenderSemaphoreGuard() = default;
  RenderSemaphoreGuard(RenderSemaphoreGuard&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  RenderSemaphoreGuard& operator=(RenderSemaphoreGuard&&) = delete;
  ~RenderSemaphoreGuard();
  // Takes a free permit now, if there is one.
  static std::optional<RenderSemaphoreGuard> try_take();
  // Holds a permit already counted off under the semaphore's mutex.
  static RenderSemaphoreGuard adopt() { return RenderSemaphoreGuard(true); }

 private:
  explicit RenderSemaphoreGuard(bool held) : held_(held) {}
  bool held_ = false;
};

// "richBlock.rendered" and "perf.render.record" with the same members.
void record_render_telemetry(std::uint64_t duration_ms, bool cache_hit);

// A rendered picture; `warm` when it came from the cache or a warm render.
struct RichBlockPicture {
  std::filesystem::path png_path;
  bool warm = false;
};
// {"pngPath", "warm"}; a path that is not UTF-8 is written lossily.
void to_json(nlohmann::ordered_json& j, const RichBlockPicture& picture);

// The command. Blocks for the gate and the render.
Result<RichBlockPicture, AppError> render_rich_block(std::string fragment_tex, std::string template_dir,
                                                     std::string cache_dir);

}  // namespace lorvix::commands::media_cmds

namespace lorvix::commands {
// render_rich_block, render_concurrency_limit; part of register_render_commands.
void register_rich_block_commands(Registry& registry);
}  // namespace lorvix::commands
