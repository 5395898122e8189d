// The whole-paper XeLaTeX route, one run: the 20-question sample plan on a
// copy of the sample library, rendered with the XeLaTeX engine into a new
// build folder each round (record, index, expansion, sandboxed passes,
// clean-up), against xelatex started bare (no runner, no sandbox) on the
// same expanded source with the same passes. The two alternate round by
// round on the shared machine; medians of each side.
//
// bench_exam_xelatex [rounds=3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/exam/compose.hpp"
#include "app/exam/paper_render.hpp"
#include "app/exam/xelatex_route.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/render/rich_tex.hpp"
#include "app/render/tex_engine.hpp"
#include "app/render/tool_discovery.hpp"
#include "core/time.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kRenderTime = 1767225600;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_exam_xelatex: %s\n", what.c_str());
  std::exit(1);
}

bool run_bare(const fs::path& xelatex, const std::vector<std::string>& args, const fs::path& cwd,
              const sandbox::Env& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv{const_cast<char*>(xelatex.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, xelatex.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool asks_rerun(const fs::path& log) {
  auto text = os::read_regular_file(log);
  return text && (text->find("Rerun to get cross-references right") != std::string::npos ||
                  text->find("Rerun to get outlines right") != std::string::npos);
}

// The route's passes on `tex` with xelatex started directly: two, a third
// when the second log asks for it. The number of passes.
int bare_passes(const fs::path& xelatex, const fs::path& dir, const fs::path& tex, const fs::path& templ,
                const fs::path& root) {
  // The route's environment with the host's folders in place of the sandbox's.
  auto env = render::rich_render_env(dir);
  const std::string cache = render::tex_cache_dir().value_or("/tmp").string();
  for (auto& [name, value] : env)
    if (value == render::kSandboxCache) value = cache;
  env.emplace_back("TEXINPUTS", fmt::format("{}:{}:{}:", dir.string(), templ.string(), root.string()));
  const std::vector<std::string> args{"-no-shell-escape", "-interaction=nonstopmode", "-halt-on-error",
                                      "-file-line-error", "-output-directory=" + dir.string(),
                                      // TeX opens no absolute name: the source is found in the output folder.
                                      tex.filename().string()};
  fs::path log = tex;
  log.replace_extension("log");
  for (int pass = 1; pass <= 3; ++pass) {
    if (!run_bare(xelatex, args, root, env)) die("bare xelatex failed");
    if (pass >= 2 && !asks_rerun(log)) return pass;
  }
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path src = LORVIX_SOURCE_DIR;
  const fs::path work = fs::temp_directory_path() / fmt::format("lorvix_bench_exam_xelatex_{}", getpid());
  const fs::path root = work / "sample-library";
  fs::create_directories(work);
  fs::copy(src / "resources/sample-library", root, fs::copy_options::recursive);
  if (auto built = scan_cmds::build_index(root); !built) die(built.error().message);
  auto text = os::read_text(src / "resources/sample-plan.json");
  if (!text) die("cannot read the sample plan");
  auto plan = exam::plan_from_text(*text);
  if (!plan) die(plan.error().text());
  auto composed = exam::compose::compose_exam_impl(root, *plan, static_cast<std::int64_t>(kRenderTime));
  if (!composed) die(composed.error().text());
  const std::string id = composed->exam_id;
  const fs::path resources = src / "resources/exam-zh";
  const fs::path templ = resources / "default";
  const fs::path build = root / ".index/build" / id;
  const fs::path xelatex = render::find_tool("xelatex");
  plugin::PassThroughHooks hooks;

  // One kept render supplies the exact expanded source the route compiles.
  auto kept = exam::render::render_exam_pdf_with_engine(root, resources, id, {.keep_intermediates = true},
                                                        kRenderTime, hooks, render_settings::RenderEngine::XeLaTeX);
  if (!kept) die(kept.error().text());
  const std::string expanded = *kept->tex_source;
  const std::string stamp = time::timestamp_filename_safe(kRenderTime);

  std::vector<double> ours, bare;
  int passes = 0;
  for (int i = 0; i < rounds; ++i) {
    const fs::path dir = work / fmt::format("bare-{}", i);
    fs::create_directories(dir);
    const fs::path tex = dir / fmt::format("exam-{}.tex", stamp);
    if (!os::atomic_write(tex, expanded) || !os::atomic_copy(templ / "lorvix-macros.sty", dir / "lorvix-macros.sty"))
      die("cannot prepare the bare folder");
    auto t0 = Clock::now();
    passes = bare_passes(xelatex, dir, tex, templ, root);
    bare.push_back(ms_since(t0));

    fs::remove_all(build);  // a new build folder each time
    t0 = Clock::now();
    auto r = exam::render::render_exam_pdf_with_engine(root, resources, id, {}, kRenderTime, hooks,
                                                       render_settings::RenderEngine::XeLaTeX);
    ours.push_back(ms_since(t0));
    if (!r) die(r.error().text());
  }
  const double ratio = median(ours) / median(bare);
  fmt::print("XeLaTeX route, 20-question sample paper ({} passes, {} rounds)\n", passes, rounds);
  fmt::print("  ours median {:8.1f} ms  bare xelatex median {:8.1f} ms  ratio {:.3f} (target <= 1.2) {}\n",
             median(ours), median(bare), ratio, ratio <= 1.2 ? "ok" : "OVER");
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
