// bench_desktop_start: process start to first contentful paint of the main
// window, over repeated cold launches (a fresh home each time) on a private
// X display, for lorvix-local and, alternately in the same run, for a bare
// GTK/WebKitGTK program showing the same built files from memory.
//   bench_desktop_start [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/xvfb.hpp"

namespace fs = std::filesystem;
using lorvix::test_support::ChildProcess;
using namespace std::chrono_literals;

namespace {

// performance.timeOrigin + the paint entry: the wall-clock instant of the first contentful paint.
constexpr const char* kFcpScript =
    "const fcp = await new Promise(resolve => {"
    "  const e = performance.getEntriesByName('first-contentful-paint');"
    "  if (e.length) return resolve(e[0].startTime);"
    "  new PerformanceObserver(list => { const f = list.getEntriesByName('first-contentful-paint');"
    "    if (f.length) resolve(f[0].startTime); }).observe({type: 'paint', buffered: true});"
    "  setTimeout(() => resolve(null), 20000); });"
    "return fcp === null ? null : performance.timeOrigin + fcp;";

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One cold launch; the milliseconds from spawning to the paint, or a negative value.
double launch(bool ours, const std::string& display, const fs::path& scratch, int n) {
  const fs::path dir = scratch / fmt::format("{}-{}", ours ? "lorvix" : "bare", n);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  const fs::path report = dir / "report.json";
  const fs::path script = dir / "fcp.js";
  std::ofstream(script) << kFcpScript;
  std::ofstream(dir / "steps.json") << nlohmann::json::array({nlohmann::json{{"js", kFcpScript}}}).dump();
  ChildProcess::Options o;
  o.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=" + display, "NO_AT_BRIDGE=1",
           "HOME=" + (dir / "home").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
           "LORVIX_TEST_STEPS=" + (dir / "steps.json").string(), "LORVIX_TEST_REPORT=" + report.string()};
  o.err = dir / "err.txt";
  const double start = wall_ms();
  ChildProcess p(ours ? fs::path(LORVIX_LOCAL_BIN) : fs::path(LORVIX_BARE_SHELL_BIN),
                 ours ? std::vector<std::string>{}
                      : std::vector<std::string>{LORVIX_WEB_DIST, report.string(), script.string()},
                 o);
  if (!p.wait_for(60s) || !fs::exists(report)) return -1;
  auto r = nlohmann::json::parse(read(report), nullptr, false);
  if (!r.is_array() || r.empty() || !r[0].is_number()) return -1;
  return r[0].get<double>() - start;
}

struct Stats {
  double median, mean, min, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], sum / static_cast<double>(v.size()), v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  lorvix::test_support::Xvfb x;
  if (x.display().empty()) {
    std::fprintf(stderr, "bench_desktop_start: Xvfb did not start\n");
    return 1;
  }
  lorvix::test_support::TempDir scratch;
  // One launch of each first, so that both find the libraries in the page cache.
  launch(true, x.display(), scratch.path(), -1);
  launch(false, x.display(), scratch.path(), -1);
  std::vector<double> ours, bare;
  for (int i = 0; i < rounds; ++i) {
    for (bool which : {i % 2 == 0, i % 2 != 0}) {
      double ms = launch(which, x.display(), scratch.path(), i);
      if (ms < 0) {
        std::fprintf(stderr, "bench_desktop_start: a %s launch gave no paint\n", which ? "lorvix-local" : "bare");
        return 1;
      }
      (which ? ours : bare).push_back(ms);
    }
  }
  Stats a = stats(ours), b = stats(bare);
  std::printf("%-28s %9s %9s %9s %9s\n", "start to first paint (ms)", "median", "mean", "min", "max");
  std::printf("%-28s %9.1f %9.1f %9.1f %9.1f\n", "lorvix-local", a.median, a.mean, a.min, a.max);
  std::printf("%-28s %9.1f %9.1f %9.1f %9.1f\n", "bare GTK/WebKitGTK", b.median, b.mean, b.min, b.max);
  std::printf("ratio of medians %.2f (target <= 1.30), %d launches each\n", a.median / b.median, rounds);
  return 0;
}
