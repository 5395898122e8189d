// Rich blocks: one fragment of question markup rendered to a PNG in a cache
// folder the caller names. A file present under the expected name is a valid
// picture, so a hit costs one hash and one existence check.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/sandbox.hpp"
#include "app/render/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::render {

namespace fs = std::filesystem;

struct RenderedBlock {
  fs::path png_path;
  bool warm = false;  // found in the cache, nothing rendered
};
using RenderResult = Result<RenderedBlock, RichRenderError>;

// A fragment renderer: fragment text, template folder, cache folder. Blocking.
template <class R>
concept Renderer = requires(const R& r, std::string_view fragment, const fs::path& dir) {
  { r.render(fragment, dir, dir) } -> std::same_as<RenderResult>;
};

inline constexpr std::chrono::seconds kToolTimeout{120};
// Raised whenever the translator prints a fragment otherwise, so that the
// pictures of the older translation are swept rather than shown again.
inline constexpr std::string_view kTypstCacheVersion = "6";

struct CachePath {
  std::string hash;  // 16 lower-case hexadecimal digits
  fs::path path;
};

// The XeLaTeX picture of a fragment (its text after placeholder replacement).
CachePath hash_and_cache_path(std::string_view fragment, const fs::path& cache_dir);

// The Typst key: FNV-1a over "typst", NUL, the version, NUL, the fragment.
std::uint64_t typst_cache_key(std::string_view fragment);
fs::path typst_cache_path(std::string_view fragment, const fs::path& cache_dir);

// One temporary work folder, removed with its content when dropped unless
// LORVIX_RENDER_KEEP_TEMP is set (to anything, even empty).
class WorkDir {
 public:
  explicit WorkDir(fs::path path) : path_(std::move(path)) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// xelatex, pdfcrop and pdftoppm in the sandbox, one after the other, in a
// private work folder built on the template's preamble.
struct XeLaTeXRenderer {
  RenderResult render(std::string_view fragment, const fs::path& template_dir, const fs::path& cache_dir) const;
};
static_assert(Renderer<XeLaTeXRenderer>);

RenderResult render_rich_block_impl(std::string_view fragment, const fs::path& template_dir,
                                    const fs::path& cache_dir);

// Where a rich block's work folder is seen inside the sandbox: its tools
// see nothing else of the host but the system and the TeX cache.
inline constexpr std::string_view kSandboxWork = "/lorvix/work";

// pdfcrop or pdftoppm in the sandbox, seeing and writing only `work_dir` (at
// kSandboxWork); `env` as rich_render_env gives it for that folder. pdfcrop
// sends its ghostscript's output to the null device, so it asks for one.
Result<void, std::string> run_rich_render_tool(const fs::path& tool, std::vector<std::string> args,
                                               const fs::path& work_dir, const sandbox::Env& env,
                                               bool dev_null = false);

}  // namespace lorvix::render
