// Times the search-mode cut over the segmentation corpus, here and in
// python3-jieba (run as a process with its own timing loop), and prints both.
//   bench_segment [corpus file] [seconds per side]
#include "app/index/jieba_seg.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Loads jieba outside the timing, then cuts the corpus lines until `budget`
// seconds have passed; prints passes, seconds and tokens of one pass.
constexpr const char* kPythonDriver = R"(
import logging, sys, time
import jieba
jieba.setLogLevel(logging.ERROR)
t0 = time.perf_counter(); jieba.initialize(); init = time.perf_counter() - t0
lines = open(sys.argv[1], encoding='utf-8').read().split('\n')
budget = float(sys.argv[2])
passes = 0; tokens = 0
t0 = time.perf_counter()
while True:
    tokens = 0
    for line in lines:
        for _ in jieba.cut_for_search(line):
            tokens += 1
    passes += 1
    elapsed = time.perf_counter() - t0
    if elapsed >= budget:
        break
print(passes, elapsed, tokens, init)
)";

// Field order follows the four values the Python driver prints; `run_python` fills them in that
// order.
struct Side {
  long passes = 0;
  double seconds = 0;
  long tokens = 0;
  double init_seconds = 0;
  // Needs at least one finished pass. The division is over whole passes, so 3.2 s for 8 passes
  // gives 0.4 s each.
  double per_pass() const { return seconds / passes; }
};

bool run_python(const std::string& corpus, double budget, Side& out) {
  const std::string script = "/tmp/lorvix_bench_segment.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 opens it.
  std::ofstream(script) << kPythonDriver;
  const std::string cmd = fmt::format("/usr/bin/python3 -I '{}' '{}' {}", script, corpus, budget);
  // The deleter is `pclose`, so every return past this point also waits for the child to end.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return false;
  // A driver that fails before its `print` leaves stdout empty, so fewer than four values convert
  // and the result is false.
  return std::fscanf(pipe.get(), "%ld %lf %ld %lf", &out.passes, &out.seconds, &out.tokens, &out.init_seconds) == 4;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string corpus = argc > 1 ? argv[1] : LORVIX_SEGMENT_CORPUS;
  const double budget = argc > 2 ? std::stod(argv[2]) : 3.0;
  std::ifstream in(corpus, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The entries of `lines` are views into this string, so it has to stay alive and unchanged until
  // the last pass is done.
  const std::string text = ss.str();
  if (text.empty()) {
    fmt::print(stderr, "cannot read corpus {}\n", corpus);
    return 1;
  }
  std::vector<std::string_view> lines;
  // Splits as Python's `split('\n')` does, keeping empty pieces: "a\nb\n" gives "a", "b" and "".
  // The token counts are compared later, so both sides need the same lines.
  for (std::size_t at = 0;;) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }

  Side ours;
  auto t0 = Clock::now();
  // Run on its own so that the dictionary build does not fall into the first timed pass, as the
  // driver does with `jieba.initialize()`.
  lorvix::jieba_seg::warm_up();
  ours.init_seconds = seconds_since(t0);
  std::vector<std::string_view> words;
  t0 = Clock::now();
  // The clock is read only between passes, so even a budget of 0 gives one full pass, and the time
  // may run past the budget.
  do {
    // Reset for each pass, so the final value covers one pass and can be compared with the
    // driver's count.
    ours.tokens = 0;
    for (std::string_view line : lines) {
      words.clear();
      lorvix::jieba_seg::cut_for_search(line, words);
      ours.tokens += static_cast<long>(words.size());
    }
    ++ours.passes;
    ours.seconds = seconds_since(t0);
  } while (ours.seconds < budget);

  // The index path: one joined string per line, as segment_body gives it.
  Side joined;
  // Adding up the sizes uses each joined string; the total also decides the exit status.
  std::size_t sink = 0;
  t0 = Clock::now();
  do {
    for (std::string_view line : lines) sink += lorvix::jieba_seg::segment_body(line).size();
    ++joined.passes;
    joined.seconds = seconds_since(t0);
  } while (joined.seconds < budget);

  Side python;
  if (!run_python(corpus, budget, python)) {
    fmt::print(stderr, "python3-jieba reference did not run\n");
    return 1;
  }

  const double mb = static_cast<double>(text.size()) / 1e6;
  fmt::print("corpus: {} lines, {} bytes\n", lines.size(), text.size());
  fmt::print("dictionary build: ours {:.1f} ms, python3-jieba {:.1f} ms\n", ours.init_seconds * 1e3,
             python.init_seconds * 1e3);
  fmt::print("cut_for_search (views)  : {:8.3f} ms/pass  {:7.2f} MB/s  {} tokens\n", ours.per_pass() * 1e3,
             mb / ours.per_pass(), ours.tokens);
  fmt::print("segment_body (joined)   : {:8.3f} ms/pass  {:7.2f} MB/s\n", joined.per_pass() * 1e3,
             mb / joined.per_pass());
  fmt::print("python3-jieba           : {:8.3f} ms/pass  {:7.2f} MB/s  {} tokens\n", python.per_pass() * 1e3,
             mb / python.per_pass(), python.tokens);
  // Python's time over ours, so 40 ms against 10 ms prints 4.0x.
  fmt::print("speed-up: {:.1f}x (views), {:.1f}x (joined)\n", python.per_pass() / ours.per_pass(),
             python.per_pass() / joined.per_pass());
  if (ours.tokens != python.tokens) fmt::print("warning: token counts differ\n");
  // Exit status 0 needs some joined output; differing token counts only warn.
  return sink == 0;
}
