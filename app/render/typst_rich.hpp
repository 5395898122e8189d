// Rich blocks through the embedded Typst engine: no external tool. Failed
// compiles are remembered for a while so a broken fragment is not compiled
// again at once, and picture files of older cache versions are swept away at
// most once a day.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/render/rich_block.hpp"
#include "render/preview_error.hpp"

namespace lorvix::render {

namespace fs = std::filesystem;

struct TypstRenderer {
  RenderResult render(std::string_view fragment, const fs::path& template_dir, const fs::path& cache_dir) const;
};
static_assert(Renderer<TypstRenderer>);

RichRenderError preview_error_to_rich(const preview::PreviewError& error);

inline constexpr std::size_t kTypstNegativeCacheCapacity = 256;

struct TypstNegativeCacheEntry {
  RichRenderError::Compile error;
  std::optional<std::chrono::steady_clock::time_point> expires_at;  // none: until the process ends
};

// Remembers a failed compile under its Typst key; a compile that ran out of
// its budget only for a while. Nothing is recorded once the cache is full.
void typst_negative_cache_insert(std::uint64_t key, const RichRenderError& error);
void typst_negative_cache_remove(std::uint64_t key);
// The remembered failure of a key, when it has not expired (an expired one
// is dropped).
std::optional<RichRenderError::Compile> typst_negative_cache_lookup(std::uint64_t key);

// Starts the sweep of `cache_dir` on the thread "tex-cache-evict" when a day
// has passed since the last one of this process (or there was none).
void maybe_evict_typst_cache(const fs::path& cache_dir);

// The sweep itself: removes "typst-<n>-….png" files whose version n is 4 or
// less, ignoring every error.
void evict_stale_typst_files(const fs::path& cache_dir);

namespace test_hooks {
// How long a timed-out compile stays remembered (300 s).
void set_negative_cache_timeout_ttl(std::chrono::steady_clock::duration ttl);
void clear_negative_cache();
// Forgets the last sweep, and waits for one that is running.
void reset_eviction();
void join_eviction();
}  // namespace test_hooks

}  // namespace lorvix::render
