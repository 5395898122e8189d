// bench_bridge: sequential round trips of a trivial command (event_nonce)
// from the page through lorvix-local's command bridge, beside a bare script
// message handler that only echoes, alternating in one run on a private X
// display; and, through the bridge, a 5 MB byte reply and a burst of 10,000
// backend events until the page has them all.
//   bench_bridge [rounds]
#include <algorithm>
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
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Starts the two programs in turn on one virtual display and compares the time their pages need
// per call. launch() gives a program its measuring script, waits for it to end and takes the
// figures from the JSON report it leaves. main() gathers the figures of the runs and prints
// medians; a single run without figures ends the bench with status 1. This count goes into both
// scripts, as the loop bound and as the divisor.
constexpr int kCalls = 2000;

// Both pages: warm up, then kCalls sequential round trips; milliseconds per call.
const std::string kOurs = fmt::format(
    "const b = window.__LORVIX_BRIDGE__;"
    "for (let i = 0; i < 200; i++) await b.invoke('event_nonce');"
    "let t = performance.now(); for (let i = 0; i < {0}; i++) await b.invoke('event_nonce');"
    "const perCall = (performance.now() - t) / {0};"
    "const bytes = []; for (let k = 0; k < 7; k++) {{ t = performance.now();"
    "  const r = await b.invoke('test_bytes', {{size: 5000000}}); bytes.push(performance.now() - t);"
    "  if (r.byteLength !== 5000000) return null; }}"
    "bytes.sort((x, y) => x - y);"
    "let n = 0; await b.listen('bench://burst', () => n++); t = performance.now();"
    "await b.invoke('test_emit_burst', {{event: 'bench://burst', count: 10000}});"
    "while (n < 10000) await new Promise(r => setTimeout(r, 1));"
    "return {{perCall, bytes: bytes[3], burst: performance.now() - t}};",
    kCalls);
// The doubled braces are fmt's escape for a single one. The message is built once, before the
// clock starts, but each echo is parsed inside the timed loop, so the baseline pays for decoding
// JSON as well.
const std::string kBare = fmt::format(
    "const h = window.webkit.messageHandlers.echo;"
    "const m = JSON.stringify({{key: 'f'.repeat(64), cmd: 'event_nonce', args: {{}}}});"
    "for (let i = 0; i < 200; i++) await h.postMessage(m);"
    "const t = performance.now(); for (let i = 0; i < {0}; i++) JSON.parse(await h.postMessage(m));"
    "return {{perCall: (performance.now() - t) / {0}}};",
    kCalls);

// A file that cannot be opened gives an empty string, which launch() then treats as a report
// without figures.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the object with the run's figures, or null when the run timed out, left no report or left
// one of another shape.
json launch(bool ours, const std::string& display, const fs::path& scratch, int n) {
  // Kind and round together name the folder, such as lorvix-0 and bare-0, so each run starts with
  // empty settings, data and cache folders.
  const fs::path dir = scratch / fmt::format("{}-{}", ours ? "lorvix" : "bare", n);
  for (const char* d : {"home", "config", "data", "cache"}) fs::create_directories(dir / d);
  fs::create_directories(dir / "run");
  // The runtime directory has to be accessible to its owner alone.
  fs::permissions(dir / "run", fs::perms::owner_all);
  const fs::path report = dir / "report.json";
  const fs::path script = dir / "measure.js";
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before the child starts.
  std::ofstream(script) << (ours ? kOurs : kBare);
  std::ofstream(dir / "steps.json") << json::array({json{{"js", kOurs}}}).dump();
  ChildProcess::Options o;
  o.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=" + display, "NO_AT_BRIDGE=1",
           "HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
           "XDG_DATA_HOME=" + (dir / "data").string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
           "XDG_RUNTIME_DIR=" + (dir / "run").string(), "LORVIX_TEST_STEPS=" + (dir / "steps.json").string(),
           "LORVIX_TEST_REPORT=" + report.string()};
  o.err = dir / "err.txt";
  ChildProcess p(ours ? fs::path(LORVIX_LOCAL_BIN) : fs::path(LORVIX_BARE_ECHO_BIN),
                 ours ? std::vector<std::string>{} : std::vector<std::string>{script.string(), report.string()}, o);
  if (!p.wait_for(180s) || !fs::exists(report)) return nullptr;
  // With exceptions turned off, broken JSON becomes a discarded value, which fails the is_array
  // test below.
  auto r = json::parse(read(report), nullptr, false);
  // The figures are the first element of the report. The bridge script returns null when a byte
  // reply has the wrong length, and that also ends up here as a null result.
  return r.is_array() && !r.empty() && r[0].is_object() ? r[0] : json(nullptr);
}

// Sorts its own copy, so the caller's order stays. The list must not be empty; with an even count
// the upper of the two middle values is taken, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  lorvix::test_support::Xvfb x;
  if (x.display().empty()) {
    std::fprintf(stderr, "bench_bridge: Xvfb did not start\n");
    return 1;
  }
  lorvix::test_support::TempDir scratch;
  std::vector<double> ours, bare, bytes, burst;
  for (int i = 0; i < rounds; ++i) {
    // Even rounds run the bridge first and odd rounds the bare program, so a machine that slows
    // down or warms up during the bench does not favour one side.
    for (bool which : {i % 2 == 0, i % 2 != 0}) {
      json r = launch(which, x.display(), scratch.path(), i);
      if (!r.is_object()) {
        std::fprintf(stderr, "bench_bridge: a %s run gave no figures\n", which ? "lorvix-local" : "bare");
        return 1;
      }
      (which ? ours : bare).push_back(r["perCall"].get<double>());
      if (which) {
        // This is already a median: the script times seven replies, sorts them and returns the one
        // at index 3.
        bytes.push_back(r["bytes"].get<double>());
        // The page looks at its event count between timers of 1 ms, so the figure includes the
        // wait for the last of them.
        burst.push_back(r["burst"].get<double>());
      }
    }
  }
  const double a = median(ours), b = median(bare);
  std::printf("%-44s %9s %9s %9s\n", "round trip (ms per call, median of runs)", "median", "min", "max");
  std::printf("%-44s %9.3f %9.3f %9.3f\n", "lorvix-local bridge, event_nonce", a, *std::min_element(ours.begin(), ours.end()),
              *std::max_element(ours.begin(), ours.end()));
  std::printf("%-44s %9.3f %9.3f %9.3f\n", "bare script message handler, echo", b,
              *std::min_element(bare.begin(), bare.end()), *std::max_element(bare.begin(), bare.end()));
  // The ratio divides one median by the other and does not pair up rounds. The target is only
  // printed and has no effect on the exit status.
  std::printf("ratio of medians %.2f (target <= 2.00), %d calls per run, %d runs each\n", a / b, kCalls, rounds);
  std::printf("5 MB byte reply: median %.1f ms; burst of 10,000 events until all arrived: median %.1f ms\n",
              median(bytes), median(burst));
  return 0;
}
