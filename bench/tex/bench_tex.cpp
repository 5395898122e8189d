// The sandboxed tool runner and the XeLaTeX rich block, each beside its
// baseline in the same run: the same bubblewrap command lines started bare
// (posix_spawn and waitpid, output to the null device).
//   bench_tex [runner rounds] [render rounds]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/render/rich_block.hpp"
#include "app/render/rich_tex.hpp"
#include "app/render/tex_engine.hpp"
#include "app/render/tool_discovery.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kFragment =
    "\\begin{tikzpicture}\n\\draw (0,0) circle (1);\n\\node at (0,0) {圆 $x^2$};\n\\end{tikzpicture}";

// Elapsed milliseconds as a fraction, since a warm hit may take far less than one.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// True only when the program started, ended by itself and returned 0. A failed spawn, a death by
// signal and a non-zero exit all come back as false.
bool spawn_bare(const sandbox::Command& c) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The folder change happens in the child alone, so the benchmark's own working folder and its
  // relative paths stay as they are.
  posix_spawn_file_actions_addchdir_np(&fa, c.cwd.c_str());
  // The pointers lead into the strings of `c`, which must stay alive and unchanged until the spawn
  // returns. posix_spawn wants non-const pointers and a null at the end.
  std::vector<char*> argv{const_cast<char*>(c.program.c_str())};
  for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // An empty environment: none of the benchmark's own variables reach the child.
  char* envp[] = {nullptr};
  pid_t pid;
  // posix_spawn returns the error number itself, and `pid` is only meaningful when that is 0,
  // hence the return below before any wait.
  const int rc = posix_spawn(&pid, c.program.c_str(), &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt waitpid, which then returns -1 while the child still runs, so the wait
  // is made again.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The command line of a rich block's tool run: `dir` seen as its work folder.
sandbox::Command boxed(const fs::path& tool, std::vector<std::string> args, const fs::path& dir, bool dev_null = false) {
  const fs::path work(render::kSandboxWork);
  return render::sandboxed_command(tool, std::move(args), work, {{dir, work, true}}, render::rich_render_env(work),
                                   dev_null)
      .value();
}

// Samples of one side, in milliseconds. Both averages need at least one sample.
struct Stats {
  std::vector<double> ms;
  // Sorts the samples in place, which is why it is not const. An even count gives the upper
  // middle: 100 samples yield index 50, the 51st smallest.
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double mean() const {
    double s = 0;
    for (double v : ms) s += v;
    return s / static_cast<double>(ms.size());
  }
};

// Takes both sets by value because median() reorders them. The verdict rests on the medians, so a
// single slow round hardly moves it: 6 ms against 5 ms is 1.2 and still "ok". "OVER" is only
// printed and leaves the exit code alone.
void report(const char* what, Stats ours, Stats base, double target) {
  const double ratio = ours.median() / base.median();
  fmt::print("{:<34} ours median {:8.2f} ms (mean {:8.2f})  bare median {:8.2f} ms (mean {:8.2f})  ratio {:.3f} "
             "(target <= {:.1f}) {}\n",
             what, ours.median(), ours.mean(), base.median(), base.mean(), ratio, target,
             ratio <= target ? "ok" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  const int runner_rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  const int render_rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // The process id keeps two runs at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / fmt::format("lorvix_bench_tex_{}", getpid());
  fs::create_directories(root);

  // 1. /usr/bin/true through the runner against the same bwrap line started bare.
  {
    const fs::path dir = root / "true";
    fs::create_directories(dir);
    // Built once, before the clock starts, so the bare side pays only for spawn and wait.
    const auto cmd = boxed("/usr/bin/true", {}, dir);
    render::TexInvocation inv{.cwd = dir,
                              .mounts = {{dir, dir, true}},
                              .env = render::rich_render_env(dir),
                              .timeout = std::chrono::seconds(30)};
    Stats ours, base;
    // The two sides alternate within each round, so a change in the machine's load falls on both.
    for (int i = 0; i < runner_rounds; ++i) {
      auto t0 = Clock::now();
      // The comma prints the message and then makes 1 the returned value; the same form is used
      // for the failures below.
      if (!spawn_bare(cmd)) return fmt::print(stderr, "bare bwrap true failed\n"), 1;
      base.ms.push_back(ms_since(t0));
      t0 = Clock::now();
      auto r = render::run_sandboxed("/usr/bin/true", inv);
      if (!r || !r->success()) return fmt::print(stderr, "runner failed: {}\n", r ? r->status_text() : r.error().text()), 1;
      ours.ms.push_back(ms_since(t0));
    }
    report("/usr/bin/true in bwrap", ours, base, 1.2);
  }

  // 2. A cold rich block against its three tool runs made bare in bwrap.
  const fs::path templ = LORVIX_TEMPLATE_DIR;
  fs::path main_tex;
  {
    // One kept render supplies the exact main.tex the renderer writes.
    setenv("LORVIX_RENDER_KEEP_TEMP", "1", 1);
    // With TMPDIR on a folder of its own, the kept render folder can be found by listing it.
    // `root` was worked out earlier and is not moved by this.
    setenv("TMPDIR", (root / "kept").c_str(), 1);
    fs::create_directories(root / "kept");
    // This render has its own cache folder, so it cannot warm the cold rounds below.
    auto r = render::XeLaTeXRenderer().render(kFragment, templ, root / "cache-kept");
    unsetenv("LORVIX_RENDER_KEEP_TEMP");
    unsetenv("TMPDIR");
    if (!r) return fmt::print(stderr, "warm-up render failed\n"), 1;
    for (const auto& e : fs::directory_iterator(root / "kept")) main_tex = e.path() / "main.tex";
  }
  {
    const fs::path xelatex = render::find_tool("xelatex"), pdfcrop = render::find_tool("pdfcrop"),
                   pdftoppm = render::find_tool("pdftoppm");
    Stats ours, base;
    for (int i = 0; i < render_rounds; ++i) {
      // Folder and source are prepared before the clock starts; building the three command lines
      // is inside the timed span.
      const fs::path dir = root / fmt::format("bare-{}", i);
      fs::create_directories(dir);
      fs::copy_file(main_tex, dir / "main.tex");
      auto t0 = Clock::now();
      // Each tool reads what the one before it wrote: main.tex, main.pdf, main-crop.pdf, then the
      // image. The && stops the chain at the first failure.
      const bool ok =
          spawn_bare(boxed(xelatex, {"-no-shell-escape", "-interaction=nonstopmode", "-halt-on-error", "main.tex"},
                           dir)) &&
          spawn_bare(boxed(pdfcrop, {"main.pdf", "main-crop.pdf"}, dir, true)) &&
          spawn_bare(boxed(pdftoppm, {"-png", "-r", "150", "-singlefile", "main-crop.pdf", "out"}, dir));
      base.ms.push_back(ms_since(t0));
      if (!ok) return fmt::print(stderr, "bare tool runs failed\n"), 1;

      t0 = Clock::now();
      // A new cache folder in every round keeps the render cold. A result marked warm would have
      // skipped the work being timed, so it ends the run.
      auto r = render::XeLaTeXRenderer().render(kFragment, templ, root / fmt::format("cache-{}", i));
      ours.ms.push_back(ms_since(t0));
      if (!r || r->warm) return fmt::print(stderr, "cold render failed\n"), 1;
    }
    report("cold XeLaTeX rich block", ours, base, 1.2);

    // 3. Warm hits.
    const int hits = 2000;
    auto t0 = Clock::now();
    for (int i = 0; i < hits; ++i) {
      // The first cold round filled cache-0, so every call here has to be a hit; this part depends
      // on at least one render round.
      auto r = render::XeLaTeXRenderer().render(kFragment, templ, root / "cache-0");
      if (!r || !r->warm) return fmt::print(stderr, "warm render failed\n"), 1;
    }
    fmt::print("{:<34} {:8.4f} ms per call ({} calls)\n", "warm XeLaTeX rich block", ms_since(t0) / hits, hits);
  }
  // With an error code, a cleanup that fails does not throw after the results are printed.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
