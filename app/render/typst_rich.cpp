/*
 * Renders a markup fragment to a PNG through Typst and keeps the result in a cache directory.
 * TypstRenderer::render rejects forbidden primitives, looks for a cached file, converts the
 * markup, consults the memory of earlier failures, and only then runs the preview engine and
 * writes the file. That memory is shared by the whole process behind a mutex; it spares the engine
 * sources already known to fail. Beside this, maybe_evict_typst_cache starts a background sweep at
 * most once per period to delete files of older cache versions.
 */
#include "app/render/typst_rich.hpp"

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/render/preview.hpp"
#include "app/render/rich_tex.hpp"
#include "app/base/os/file.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/utf8.hpp"
#include "render/translator.hpp"

namespace lorvix::render {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kEvictionPeriodSecs = 86'400;
// Every version below the one in use is stale.
constexpr std::uint64_t kLastStaleVersion = [] {
  std::uint64_t v = 0;
  for (const char c : kTypstCacheVersion) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v - 1;
}();

RichRenderError message(std::string text) { return RichRenderError{RichRenderError::Message{std::move(text)}}; }

struct NegativeCache {
  std::unordered_map<std::uint64_t, TypstNegativeCacheEntry> entries;
  // Applies to timeouts alone; other compile errors are stored without an expiry.
  SteadyClock::duration timeout_ttl = std::chrono::seconds(300);
};

PoisonMutex<NegativeCache>& negative_cache() {
  static PoisonMutex<NegativeCache> cache;
  return cache;
}

// Unix seconds when this process last started a sweep; 0 before the first.
std::atomic<std::uint64_t> g_eviction_stamp{0};

// The one sweep thread that may be running; joined before the next one starts
// and at exit, so no thread outlives its owner.
struct Evictor {
  std::mutex mutex;
  std::thread thread;  // guarded by mutex
  // Destroying a thread that is still joinable would end the program.
  ~Evictor() {
    if (thread.joinable()) thread.join();
  }
};
Evictor& evictor() {
  static Evictor e;
  return e;
}

std::uint64_t unix_now() {
  // At least 1, because a stamp of 0 means that no sweep has been started yet.
  const std::uint64_t secs = os::now_secs();
  return secs < 2 ? 1 : secs;
}

// The version of a "typst-<version>-….png" name.
std::optional<std::uint64_t> typst_file_version(std::string_view name) {
  // "typst-7-ab.png" gives 7. "typst-7.png" gives nothing: without a second dash the number part
  // is "7.png", which is not all digits.
  if (name.size() < 6 || !name.starts_with("typst-") || !name.ends_with(".png")) return std::nullopt;
  std::string_view rest = name.substr(6);
  rest = rest.substr(0, rest.find('-'));
  // from_chars takes no plus sign, so one is removed first.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // Empty, non-numeric and overflowing versions all give none, and the sweep then leaves the file
  // alone.
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return v;
}

}  // namespace

// The variant chosen here decides what can be remembered: Compile errors may enter the negative
// cache, Message errors are ignored by it. An exceeded budget also sets the timed-out flag, which
// gives its entry an expiry.
RichRenderError preview_error_to_rich(const preview::PreviewError& e) {
  using K = preview::PreviewError::Kind;
  if (e.kind == K::CompileFailed) {
    return RichRenderError{RichRenderError::Compile{fmt::format("typst 编译失败: {}", e.message), {}}};
  }
  if (e.kind == K::BudgetExceeded) {
    return RichRenderError{RichRenderError::Compile{
        fmt::format("typst 编译超时（{} 预算 {}ms，题面脚本疑似失控循环）", e.subject, e.number), {}, true}};
  }
  return message(fmt::format("typst 渲染失败: {}", e.to_string()));
}

void typst_negative_cache_insert(std::uint64_t key, const RichRenderError& error) {
  const auto* compile = std::get_if<RichRenderError::Compile>(&error.value);
  if (!compile) return;
  auto cache = negative_cache().lock();
  if (!cache) return;
  auto& c = **cache;
  // A full cache takes nothing new and drops nothing to make room; a source not recorded is simply
  // compiled again next time.
  if (c.entries.size() >= kTypstNegativeCacheCapacity) return;
  std::optional<SteadyClock::time_point> expires;
  if (compile->timed_out) expires = SteadyClock::now() + c.timeout_ttl;
  c.entries.insert_or_assign(key, TypstNegativeCacheEntry{*compile, expires});
}

void typst_negative_cache_remove(std::uint64_t key) {
  auto cache = negative_cache().lock();
  if (!cache) return;
  (**cache).entries.erase(key);
}

std::optional<RichRenderError::Compile> typst_negative_cache_lookup(std::uint64_t key) {
  auto cache = negative_cache().lock();
  if (!cache) return std::nullopt;
  auto& entries = (**cache).entries;
  const auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  // An expired timeout is erased and reported as unknown, so the caller compiles again. With the
  // default of 300 seconds, an entry stored at T blocks until T + 300 and no longer at that
  // instant.
  if (it->second.expires_at && *it->second.expires_at <= SteadyClock::now()) {
    entries.erase(it);
    return std::nullopt;
  }
  return it->second.error;
}

// Errors never leave this function: a directory that cannot be read ends the sweep, and a file
// that cannot be removed stays.
void evict_stale_typst_files(const fs::path& cache_dir) {
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Separate from ec, so that one unreadable entry is skipped instead of ending the loop.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    const std::string name = utf8::to_valid_lossy(it->path().filename().native());
    const auto version = typst_file_version(name);
    // Files of the current version or a later one are kept.
    if (version && *version <= kLastStaleVersion) {
      std::error_code rm_ec;
      fs::remove(it->path(), rm_ec);
    }
  }
}

void maybe_evict_typst_cache(const fs::path& cache_dir) {
  const std::uint64_t now = unix_now();
  std::uint64_t last = g_eviction_stamp.load();
  // The first comparison guards the unsigned subtraction when the clock was set back. With last =
  // 1000, a sweep is due from 87,400 on, not at 87,399.
  const bool due = last == 0 || (now >= last && now - last >= kEvictionPeriodSecs);
  // When several renders find the sweep due together, the exchange succeeds for one and the others
  // return without waiting.
  if (!due || !g_eviction_stamp.compare_exchange_strong(last, now)) return;
  Evictor& e = evictor();
  std::lock_guard lock(e.mutex);
  if (e.thread.joinable()) e.thread.join();  // a day old: long finished
  try {
    // The directory is captured by value, since the thread can outlive the caller's reference.
    e.thread = std::thread([dir = cache_dir] {
      // Linux allows thread names of 15 characters, and this one uses them all.
      pthread_setname_np(pthread_self(), "tex-cache-evict");
      evict_stale_typst_files(dir);
    });
  } catch (const std::system_error&) {
    // No thread, no sweep; the render goes on.
  }
}

RenderResult TypstRenderer::render(std::string_view fragment, const fs::path& template_dir,
                                   const fs::path& cache_dir) const {
  // Comes before the cache lookup, so a forbidden fragment is refused even if an image for it
  // exists.
  if (auto p = scan_unsafe_tex_primitive(fragment)) return fail(message(unsafe_primitive_message(*p)));
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return fail(message(fmt::format("建缓存目录失败: {}", os::IoError::from_code(ec).message)));
  maybe_evict_typst_cache(cache_dir);

  const std::uint64_t key = typst_cache_key(fragment);
  const fs::path path = typst_cache_path(fragment, cache_dir);
  // Existence alone counts as a hit, and the flag true marks the block as cached. This is why the
  // file is written atomically below.
  if (fs::exists(path, ec)) return RenderedBlock{path, true};

  const std::string shielded = translator::shield_blank_comments(fragment);
  // Runs before the negative cache is asked, so markup that cannot be converted is reported as
  // TypstUnsupported and is not remembered.
  auto typst = translator::convert_markup(utf8::trim(shielded), false);
  if (!typst) {
    return fail(RichRenderError{RichRenderError::TypstUnsupported{typst.error().display(), typst.error().code()}});
  }
  if (auto remembered = typst_negative_cache_lookup(key)) {
    return fail(RichRenderError{RichRenderError::Compile{
        fmt::format("typst 编译失败(负缓存命中，诊断为首次失败记录): {}", remembered->message),
        std::move(remembered->diagnostics), remembered->timed_out}});
  }
  // Checked this late so that cached images are served even without the templates; the failure is
  // not held against the source.
  if (!fs::is_directory(template_dir, ec)) {
    return fail(message(fmt::format("渲染模板目录不存在: {}", template_dir.string())));
  }
  auto png = preview::render_fragment(*typst, template_dir, template_dir);
  if (!png) {
    RichRenderError error = preview_error_to_rich(png.error());
    // Only what the source itself caused is remembered against it.
    if (!png.error().engine_unavailable) typst_negative_cache_insert(key, error);
    return fail(std::move(error));
  }
  // Clears a failure another thread may have recorded for the same source in the meantime.
  typst_negative_cache_remove(key);
  if (auto r = os::atomic_write(path, *png); !r) {
    return fail(message(fmt::format("写缓存 PNG 失败({}): {}", path.string(), r.error().message)));
  }
  return RenderedBlock{path, false};
}

namespace test_hooks {

// Changes entries inserted from now on; those already stored keep the expiry computed when they
// were added.
void set_negative_cache_timeout_ttl(std::chrono::steady_clock::duration ttl) {
  (*negative_cache().lock_or_recover()).timeout_ttl = ttl;
}
void clear_negative_cache() { (*negative_cache().lock_or_recover()).entries.clear(); }
void reset_eviction() {
  // Wait first, so that no earlier sweep is still deleting files when the stamp is cleared and the
  // next render may start a new one.
  join_eviction();
  g_eviction_stamp.store(0);
}
// Returns once a running sweep has finished. Holding the mutex while joining cannot deadlock,
// because the sweep itself does not take it.
void join_eviction() {
  Evictor& e = evictor();
  std::lock_guard lock(e.mutex);
  if (e.thread.joinable()) e.thread.join();
}

}  // namespace test_hooks

}  // namespace lorvix::render
