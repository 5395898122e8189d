/*
 * Serves the command that renders a rich block and the one that tells how many may render at once.
 * A request first probes the cache, then waits for one of a fixed number of permits, probing again
 * while it waits, and renders only once it holds one. Rendering follows the engine in force, and a
 * Typst failure is retried with XeLaTeX. Permits live in one process-wide semaphore, and each
 * picture delivered is reported to telemetry with its duration and whether it was a cache hit.
 */
#include "app/render/rich_block_cmds.hpp"

#include <chrono>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/registry.hpp"
#include "app/render/render_settings.hpp"
#include "app/render/rich_tex.hpp"
#include "app/render/typst_rich.hpp"
#include "app/telemetry_events/event_sink.hpp"
#include "core/base/utf8.hpp"
#include "render/preview_error.hpp"

namespace lorvix::render {

// Looks for the picture of the engine in force without rendering. The primitive scan runs for
// either engine. An empty optional means a miss, and a failed existence check counts as one.
Result<std::optional<fs::path>, RichRenderError> probe_cached_render(std::string_view fragment,
                                                                     const fs::path& cache_dir) {
  const auto engine = render_settings::current();
  const std::string tex = xelatex_fragment_text(fragment);
  if (auto p = scan_unsafe_tex_primitive(tex)) {
    return fail(RichRenderError{RichRenderError::Message{unsafe_primitive_message(*p)}});
  }
  // XeLaTeX pictures are keyed by the text after placeholder replacement, as in
  // render_rich_block_impl, and Typst pictures by the raw fragment. A key that differs from the
  // renderer's would miss each time.
  const fs::path path = engine == render_settings::RenderEngine::XeLaTeX ? hash_and_cache_path(tex, cache_dir).path
                                                                         : typst_cache_path(fragment, cache_dir);
  std::error_code ec;
  if (fs::exists(path, ec)) return std::optional<fs::path>(path);
  return std::optional<fs::path>();
}

RenderResult render_rich_block_with_timeout(std::string_view fragment, const fs::path& template_dir,
                                            const fs::path& cache_dir) {
  if (render_settings::current() == render_settings::RenderEngine::XeLaTeX) {
    return XeLaTeXRenderer().render(fragment, template_dir, cache_dir);
  }
  // Any kind of Typst error leads to XeLaTeX, whose result is then the answer. That picture is
  // stored under the XeLaTeX name, which the Typst probe does not look at; on a repeat Typst is
  // tried again, and if it fails XeLaTeX finds its file and answers warm.
  auto typst = TypstRenderer().render(fragment, template_dir, cache_dir);
  if (typst) return typst;
  struct Reason {
    std::string_view operator()(const RichRenderError::Message&) const { return "typst_plain_error"; }
    std::string_view operator()(const RichRenderError::Compile&) const { return "typst_compile_error"; }
    std::string_view operator()(const RichRenderError::TypstUnsupported& u) const { return u.code; }
  };
  telemetry::record_interface_event_json(
      "render.fallback",
      {{"engine", "typst"}, {"fallbackTo", "xelatex"}, {"reason", std::visit(Reason{}, typst.error().value)}});
  return XeLaTeXRenderer().render(fragment, template_dir, cache_dir);
}

}  // namespace lorvix::render

namespace lorvix::commands::media_cmds {

RenderSemaphore& render_semaphore() {
  static RenderSemaphore semaphore;
  return semaphore;
}

// Puts the permit back and wakes one waiter, as one permit can serve only one. A guard that holds
// nothing leaves the count alone.
RenderSemaphoreGuard::~RenderSemaphoreGuard() {
  if (!held_) return;
  RenderSemaphore& s = render_semaphore();
  std::lock_guard lock(s.mutex);
  ++s.free;
  s.released.notify_one();
}

// Does not wait: with no permit free the caller gets none at once.
std::optional<RenderSemaphoreGuard> RenderSemaphoreGuard::try_take() {
  RenderSemaphore& s = render_semaphore();
  std::lock_guard lock(s.mutex);
  if (s.free == 0) return std::nullopt;
  --s.free;
  return RenderSemaphoreGuard(true);
}

void record_render_telemetry(std::uint64_t duration_ms, bool cache_hit) {
  const nlohmann::json properties = {{"durationMs", duration_ms}, {"cacheHit", cache_hit}};
  telemetry::record_interface_event_json("richBlock.rendered", properties);
  telemetry::record_interface_event_json("perf.render.record", properties);
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kGateWait{180};
// Upper limit of one sleep at the gate, after which the cache is probed again.
constexpr std::chrono::milliseconds kGateRecheck{100};

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

AppError background_error(std::string detail) {
  return AppError::command("E-BG-RENDER", "errors.legacy.e_bg_render", std::move(detail));
}

RichBlockPicture picture(fs::path path, bool warm) { return RichBlockPicture{std::move(path), warm}; }

// The probe with an abort inside it turned into the command's error.
Result<std::optional<fs::path>, AppError> probe(std::string_view fragment, const fs::path& cache_dir) {
  try {
    auto r = render::probe_cached_render(fragment, cache_dir);
    // A refusal keeps its own error; only an exception becomes the background error below.
    if (!r) return fail(AppError::from(std::move(r).error()));
    return std::move(*r);
  } catch (...) {
    return fail(background_error(
        fmt::format("富块渲染缓存探测 panic：{}", preview::panic_payload_message(std::current_exception()))));
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RichBlockPicture& picture) {
  // A path may hold bytes that are not UTF-8, on which the JSON library throws when dumping, so
  // they are replaced first.
  j = nlohmann::ordered_json{{"pngPath", utf8::to_valid_lossy(picture.png_path.native())}, {"warm", picture.warm}};
}

Result<RichBlockPicture, AppError> render_rich_block(std::string fragment, std::string template_dir,
                                                     std::string cache_dir) {
  const auto t0 = Clock::now();
  const fs::path templ(template_dir), cache(cache_dir);
  // A hit is answered before the gate, so it costs no permit even when all are taken.
  if (auto hit = TRY(probe(fragment, cache))) {
    record_render_telemetry(ms_since(t0), true);
    return picture(*hit, true);
  }

  RenderSemaphore& gate = render_semaphore();
  const auto deadline = Clock::now() + kGateWait;
  std::unique_lock lock(gate.mutex);
  while (gate.free == 0) {
    if (Clock::now() >= deadline) {
      return fail(background_error(fmt::format("富块渲染并发闸等待超时（{}s）", kGateWait.count())));
    }
    // The probe touches the disk; holding the mutex meanwhile would stop finished renders from
    // returning their permits.
    lock.unlock();
    // Another call may have just rendered this very fragment.
    const auto t1 = Clock::now();
    if (auto hit = TRY(probe(fragment, cache))) {
      record_render_telemetry(ms_since(t1), true);
      return picture(*hit, true);
    }
    lock.lock();
    // A permit returned during the probe sent its signal while this thread was not waiting.
    // Without this check the thread would sleep although a permit is free.
    if (gate.free > 0) break;
    // Sleeps for the shorter of the two: with 30 ms left to the deadline it waits 30 ms, not 100.
    // Early wake-ups do no harm, since the loop tests the count again.
    gate.released.wait_for(lock, std::min<Clock::duration>(deadline - Clock::now(), kGateRecheck));
  }
  // The count drops under the same lock that saw it above zero, so two threads cannot take the
  // last permit. The guard then adopts this permit and gives it back, also if something throws.
  --gate.free;
  lock.unlock();
  std::optional<RenderSemaphoreGuard> permit(RenderSemaphoreGuard::adopt());

  // Starts after the gate, so the reported duration leaves out the time spent waiting.
  const auto t2 = Clock::now();
  // Stays empty only if rendering throws, which keeps an exception apart from a render that
  // returned an error.
  std::optional<render::RenderResult> result;
  std::string abort;
  try {
    result = render::render_rich_block_with_timeout(fragment, templ, cache);
  } catch (...) {
    abort = preview::panic_payload_message(std::current_exception());
  }
  // Returned as soon as rendering ends, before errors are converted and telemetry is recorded.
  permit.reset();
  if (!result) return fail(background_error(fmt::format("富块渲染任务 panic：{}", abort)));
  if (!*result) return fail(AppError::from(std::move(*result).error()));
  // warm can still be true here, for instance when another call stored the picture after this
  // one's last probe.
  record_render_telemetry(ms_since(t2), (*result)->warm);
  return picture((*result)->png_path, (*result)->warm);
}

}  // namespace lorvix::commands::media_cmds

namespace lorvix::commands {

void register_rich_block_commands(Registry& registry) {
  // The argument names stand in the order of the function's parameters, so the two must change
  // together.
  registry.add("render_rich_block", Mode::Async, {"fragment_tex", "template_dir", "cache_dir"},
               media_cmds::render_rich_block);
  // The number of permits of the gate, not how many are free now.
  registry.add("render_concurrency_limit", Mode::Sync, {}, [] { return media_cmds::kRenderPermits; });
}

}  // namespace lorvix::commands
