/*
 * Renders a fragment to a cached PNG by running xelatex, pdfcrop and pdftoppm in a sandbox.
 * render_rich_block_impl drives the whole path: it replaces placeholders, scans for refused
 * primitives, looks in the cache, builds a temporary work folder, runs the tools there and copies
 * the picture into the cache as the last step. The tools see the work folder under kSandboxWork,
 * while this process reads and writes the same files under the host path. The cache names for
 * Typst pictures are made here too.
 */
#include "app/render/rich_block.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app/render/rich_tex.hpp"
#include "app/render/tex_engine.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/base/os/file.hpp"
#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"

namespace lorvix::render {
namespace {

// Tells apart work folders of the same fragment in one process: two renders at once get names that
// differ in the last number, such as 0 and 1.
std::atomic<std::uint64_t> WORK_DIR_COUNTER{0};

// Placed after the preamble, so these values override the same keys set there. It must stay on one
// line of text or the line count in the example at head changes.
constexpr std::string_view kExamSetup =
    "\\examsetup{question/show-answer=true, question={label={}}, page/size=a4paper, sealline/show=false}";
constexpr std::string_view kResourceExtensions[] = {"fd", "cls", "sty", "ttf", "otf", "def", "cfg"};

RichRenderError message(std::string text) { return RichRenderError{RichRenderError::Message{std::move(text)}}; }

std::string io_text(const std::error_code& ec) { return os::IoError::from_code(ec).message; }

// Decides by the last extension, ignoring case: exam.STY and a.b.sty pass, while .sty alone and
// names without a dot do not. preamble.tex is left out because its text goes into main.tex.
bool is_template_resource(const std::string& name) {
  if (!utf8::is_valid(name) || name == "preamble.tex") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  for (std::string_view allowed : kResourceExtensions) {
    if (ascii::iequals(ext, allowed)) return true;
  }
  return false;
}

Result<void, std::string> copy_template_resources(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_template_resource(name)) continue;
    fs::copy_file(it->path(), to / name, fs::copy_options::overwrite_existing, ec);
    // Leaves before increment(ec) can clear the code, so the copy's failure reaches the check
    // after the loop.
    if (ec) break;
  }
  if (ec) return fail(fmt::format("拷模板资源失败: {}", io_text(ec)));
  return {};
}

}  // namespace

CachePath hash_and_cache_path(std::string_view fragment, const fs::path& cache_dir) {
  std::string hash = dedup::content_hash(fragment);
  fs::path path = cache_dir / fmt::format("{}.png", hash);
  return CachePath{std::move(hash), std::move(path)};
}

std::uint64_t typst_cache_key(std::string_view fragment) {
  // The NUL bytes keep the parts apart: without them version 6 with fragment 1x and version 61
  // with fragment x would hash the same bytes.
  std::string bytes = fmt::format("typst{}{}{}", '\0', kTypstCacheVersion, '\0');
  bytes.append(fragment);
  return dedup::fnv1a_64(bytes);
}

fs::path typst_cache_path(std::string_view fragment, const fs::path& cache_dir) {
  // Padded to 16 digits, so key 0xab ends in 00000000000000ab. The version stands in the name as
  // well as in the key, which lets files of another version be told by name.
  return cache_dir / fmt::format("typst-{}-{:016x}.png", kTypstCacheVersion, typst_cache_key(fragment));
}

WorkDir::~WorkDir() {
  if (std::getenv("LORVIX_RENDER_KEEP_TEMP") != nullptr) return;
  // With an error code remove_all reports failure instead of throwing, as a destructor must not
  // throw; a folder that cannot be removed is left.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

RenderResult XeLaTeXRenderer::render(std::string_view fragment, const fs::path& template_dir,
                                     const fs::path& cache_dir) const {
  return render_rich_block_impl(fragment, template_dir, cache_dir);
}

// Returns at the first step that fails. A failed xelatex run gives a Compile error with
// diagnostics; the other failures give a plain Message.
RenderResult render_rich_block_impl(std::string_view fragment_in, const fs::path& template_dir,
                                    const fs::path& cache_dir) {
  const std::string fragment = xelatex_fragment_text(fragment_in);
  // Comes before the cache look-up, so a refused fragment fails even if a picture for it exists.
  if (auto p = scan_unsafe_tex_primitive(fragment)) return fail(message(unsafe_primitive_message(*p)));

  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return fail(message(fmt::format("建缓存目录失败: {}", io_text(ec))));
  const CachePath cache = hash_and_cache_path(fragment, cache_dir);
  // A failed check counts as a miss. A hit returns here without needing the sandbox launcher or
  // the template.
  if (fs::exists(cache.path, ec)) return RenderedBlock{cache.path, true};

  const sandbox::Sandbox& box = sandbox::platform();
  if (!is_executable(box.launcher())) {
    return fail(message(fmt::format("{}未找到可执行的 {}", kSandboxUnavailable, box.launcher().string())));
  }

  const std::uint64_t n = WORK_DIR_COUNTER.fetch_add(1);
  fs::path work_path = fs::temp_directory_path(ec) / fmt::format("lorvix_render_{}_{}_{}", cache.hash, ::getpid(), n);
  if (ec) return fail(message(fmt::format("建工作目录失败: {}", io_text(ec))));
  // Clears what an earlier process with the same id may have left. Its error is not looked at:
  // create_directories sets ec anew.
  fs::remove_all(work_path, ec);
  fs::create_directories(work_path, ec);
  if (ec) return fail(message(fmt::format("建工作目录失败: {}", io_text(ec))));
  fs::path canonical = fs::canonical(work_path, ec);
  if (ec) {
    // No WorkDir owns the folder yet, so this one removes it on the way out.
    WorkDir cleanup(work_path);
    return fail(message(fmt::format("规范化渲染工作目录失败: {}", io_text(ec))));
  }
  // From here on each return removes the folder, so the PNG must be copied out before the function
  // ends.
  const WorkDir work(std::move(canonical));
  const fs::path& w = work.path();

  if (auto r = copy_template_resources(template_dir, w); !r) return fail(message(std::move(r).error()));
  const fs::path preamble_path = template_dir / "preamble.tex";
  auto preamble = os::read_text(preamble_path);
  if (!preamble) {
    return fail(message(fmt::format("读 preamble.tex 失败({}): {}", preamble_path.string(), preamble.error().message)));
  }
  const std::string head = fmt::format("{}\n{}\n\\begin{{document}}\n", *preamble, kExamSetup);
  const std::uint32_t start_line = fragment_start_line(head);
  const std::string main_tex = fmt::format("{}{}\n\\end{{document}}\n", head, fragment);

  const XeLaTeXEngine engine;
  const fs::path xelatex = find_tool("xelatex");
  if (auto r = engine.prepare_input(w / "main.tex", main_tex); !r) return fail(message(std::move(r).error()));

  // Built from the folder's path inside the sandbox, since the host path does not exist for the
  // tools.
  const sandbox::Env env = rich_render_env(fs::path(kSandboxWork));
  TexInvocation invocation{
      .args = {"-no-shell-escape", "-interaction=nonstopmode", "-halt-on-error", "main.tex"},
      .cwd = fs::path(kSandboxWork),
      .mounts = {{w, fs::path(kSandboxWork), true}},
      .env = env,
      .timeout = kToolTimeout,
  };
  auto run = engine.invoke(xelatex, invocation);
  if (!run) return fail(message(run.error().text()));
  // These are host paths: the folder is mounted, so what xelatex wrote under kSandboxWork is found
  // here.
  const TexCompileOutput out = engine.collect(std::move(*run), w / "main.pdf", w / "main.log");
  if (!out.output.success()) {
    return fail(RichRenderError{RichRenderError::Compile{
        format_rich_render_failure(xelatex, w, out.output, out.log),
        parse_render_diagnostics(out.log, start_line, fragment_line_count(fragment)),
    }});
  }

  const fs::path pdf_name = out.pdf_path.filename();
  if (pdf_name.empty()) return fail(message(fmt::format("xelatex 输出路径无效: {}", out.pdf_path.string())));
  // Passes bare file names because the tool starts in the mounted folder. Cropping cuts the A4
  // page down to its content before it becomes pixels.
  if (auto r = run_rich_render_tool(find_tool("pdfcrop"), {pdf_name.string(), "main-crop.pdf"}, w, env, true); !r) {
    return fail(message(std::move(r).error()));
  }
  // With -singlefile pdftoppm writes one page and adds no page number, so the result is exactly
  // out.png. At 150 dpi a crop 4 inches wide gives 600 pixels.
  if (auto r = run_rich_render_tool(find_tool("pdftoppm"),
                                    {"-png", "-r", "150", "-singlefile", "main-crop.pdf", "out"}, w, env);
      !r) {
    return fail(message(std::move(r).error()));
  }
  // Published by rename, so a concurrent probe never sees half a picture.
  if (auto r = os::atomic_copy(w / "out.png", cache.path); !r) {
    return fail(message(fmt::format("拷贝 PNG 到缓存失败: {}", r.error().message)));
  }
  return RenderedBlock{cache.path, false};
}

Result<void, std::string> run_rich_render_tool(const fs::path& tool, std::vector<std::string> args,
                                               const fs::path& work_dir, const sandbox::Env& env, bool dev_null) {
  TexInvocation invocation{
      .args = std::move(args),
      .cwd = fs::path(kSandboxWork),
      .mounts = {{work_dir, fs::path(kSandboxWork), true}},
      .env = env,
      .timeout = kToolTimeout,
      .dev_null = dev_null,
  };
  const ProcessOutput output = TRY(as_text(run_sandboxed(tool, invocation)));
  if (output.success()) return {};
  // The log is the one xelatex left in the folder; if it cannot be read, the failure is reported
  // with an empty log.
  auto log = os::read_text(work_dir / "main.log");
  return fail(format_rich_render_failure(sandbox::platform().launcher(), work_dir, output, log ? *log : ""));
}

}  // namespace lorvix::render
