// Scan benchmark: generates a library of realistic questions (Chinese text
// mixed with formulas, about 1.5 KB each, one folder per question as a
// library keeps them), then times a cold full scan beside
// the floor (bench_scan_floor: the same rows, computed beforehand, inserted
// bare into the same schema), taking turns over two rounds, then a rescan
// with nothing changed beside its floors, taking turns over fifteen rounds,
// and a rescan with 1% of the files changed. Each run is
// a process of its own, so that its peak memory and write calls are its own;
// the write-ahead log's size and the program's anonymous and file-backed
// resident memory (the index's own pages through its mapping) are sampled
// while it runs.
//
// bench_scan [questions=10000] [work-dir] [keep]   (keep: leave the library and its index)
// bench_scan --scan <library root>                 (one scan; what the runs above start)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/base/runtime.hpp"
#include "app/index/index.hpp"
#include "app/index/jieba_seg.hpp"
#include "app/index/scan_cmds.hpp"
#include "bench/library_gen.hpp"
#include "bench/scan/self_io.hpp"
#include "bench/support/timing.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::die;

extern char** environ;

namespace {

struct Run {
  double seconds = 0;
  std::uint64_t writes = 0;
  long rss_kib = 0, anon_peak_kib = 0, file_peak_kib = 0;
  std::uintmax_t wal_peak = 0, index_bytes = 0;
};

// RssAnon and RssFile + RssShmem of a running process, in KiB.
std::pair<long, long> resident_kinds(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  long anon = 0, file = 0;
  std::string key;
  while (status >> key) {
    long kib = 0;
    if (key == "RssAnon:") status >> anon;
    else if (key == "RssFile:" || key == "RssShmem:") status >> kib, file += kib;
    std::getline(status, key);
  }
  return {anon, file};
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Starts `args`, samples the log's size until it ends and reads its figures
// off its output ("<seconds> <write calls> <peak RSS KiB>"). The peak is the
// program's own: a spawned child's resource use also counts its parent's
// memory from before the exec.
Run run_program(const std::vector<std::string>& args, const fs::path& root) {
  const fs::path db = root / ".index" / "lib.db";
  const fs::path wal = root / ".index" / "lib.db-wal";
  const fs::path out = root.parent_path() / "run.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("spawn " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  Run run;
  int status = 0;
  for (;;) {
    run.wal_peak = std::max(run.wal_peak, size_or_zero(wal));
    const auto [anon, file] = resident_kinds(pid);
    run.anon_peak_kib = std::max(run.anon_peak_kib, anon);
    run.file_peak_kib = std::max(run.file_peak_kib, file);
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) die("wait");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  std::FILE* f = std::fopen(out.c_str(), "r");
  if (!f || std::fscanf(f, "%lf %lu %ld", &run.seconds, &run.writes, &run.rss_kib) != 3)
    die("no figures from " + args[0]);
  std::fclose(f);
  fs::remove(out);
  run.index_bytes = size_or_zero(db) + size_or_zero(wal);
  return run;
}

// The scan of one run: the jieba tables are loaded before the clock starts,
// as the floor loads them before its own.
// The window's scan runs on the runtime's pool, with its side work there too.
int scan_once(const fs::path& root) {
  jieba_seg::warm_up();
  runtime::Runtime pool(4);
  double seconds = bench_support::seconds_of([&] {
    auto r = scan_cmds::build_index(root, {.pool = &pool});
    if (!r) die("scan: " + r.error().message);
  });
  fmt::print("{:.6f} {} {}\n", seconds, bench_scan::self_write_calls(), bench_scan::self_peak_rss_kib());
  return 0;
}

void drop_index(const fs::path& root) { fs::remove_all(root / ".index"); }

double mb(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1e6; }

void print_run(std::string_view what, const Run& r) {
  fmt::print(
      "{:<34} {:8.3f} s  {:9} write calls  peak RSS {:6.1f} MiB (anonymous {:6.1f}, mapped {:6.1f})  WAL peak {:8.1f} MB  "
      "index {:7.1f} MB\n",
      what, r.seconds, r.writes, r.rss_kib / 1024.0, r.anon_peak_kib / 1024.0, r.file_peak_kib / 1024.0,
      mb(r.wal_peak), mb(r.index_bytes));
}

Run best(const Run& a, const Run& b) { return a.seconds <= b.seconds ? a : b; }

Run median_run(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

// The ratios of the rounds' own runs, as their lowest, median and highest.
struct Spread {
  double low = 0, median = 0, high = 0;
};
Spread spread_of(const std::vector<Run>& runs, const std::vector<Run>& floors) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < runs.size(); ++i) ratios.push_back(runs[i].seconds / floors[i].seconds);
  std::sort(ratios.begin(), ratios.end());
  return {ratios.front(), ratios[ratios.size() / 2], ratios.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--scan") return scan_once(argv[2]);
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "lorvix-bench-scan";
  const fs::path root = work / "library";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string floor_program = (self.parent_path() / "bench_scan_floor").string();
  const std::string walk_program = (self.parent_path() / "bench_scan_walk").string();
  fs::remove_all(work);

  bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
  std::size_t total = bench_library::generate(gen, root, count, bench_library::question_folder_path);
  fmt::print("library: {} questions, {:.2f} MB, {:.0f} B average\n", count, total / 1e6,
             static_cast<double>(total) / count);

  auto floor_run = [&] {
    drop_index(root);
    return run_program({floor_program, root.string()}, root);
  };
  auto full_run = [&] {
    fs::remove(root / "folders.json");
    drop_index(root);
    return run_program({self.string(), "--scan", root.string()}, root);
  };
  // Taking turns, the second round with a warm page cache; the full scan
  // goes last so that its index is the one the rescans find.
  std::optional<Run> floor, full;
  for (int round = 0; round < 2; ++round) {
    if (round == 0) full = full_run();
    Run f = floor_run();
    floor = floor ? best(*floor, f) : f;
    if (round == 1) full = best(*full, full_run());
  }
  // The unchanged rescan, its bare walk and a walk that only stats taking
  // turns, each of them first in a third of the rounds. A run of one of
  // them is a few tens of milliseconds, which the machine's other work
  // moves by half: each is told by its median run, and the ratios by the
  // spread of the rounds' own.
  constexpr int kRescanRounds = 15;
  std::vector<Run> unchanged_runs, walk_runs, stats_runs;
  for (int round = 0; round < kRescanRounds; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0: unchanged_runs.push_back(run_program({self.string(), "--scan", root.string()}, root)); break;
        case 1: walk_runs.push_back(run_program({walk_program, root.string()}, root)); break;
        default: stats_runs.push_back(run_program({walk_program, "--stat-only", root.string()}, root));
      }
    }
  }
  const Run unchanged = median_run(unchanged_runs), walk = median_run(walk_runs), stats = median_run(stats_runs);
  const Spread over_walk = spread_of(unchanged_runs, walk_runs), over_stats = spread_of(unchanged_runs, stats_runs);

  std::mt19937 edit(7);
  const int changed = std::max(1, count / 100);
  const std::time_t old = std::time(nullptr) - 86400;
  for (int i = 0; i < changed; ++i) {
    int n = static_cast<int>(edit() % count);
    bench_library::write_file(bench_library::question_folder_path(root, n), gen.question(n, i + 1), old + 60);
  }
  const Run one_percent = run_program({self.string(), "--scan", root.string()}, root);
  {
    auto idx = index::Index::open(root);
    if (!idx || idx->stats()->first != count) die("count after rescan");
  }

  print_run("floor (bare inserts, precomputed)", *floor);
  print_run("full scan (cold index)", *full);
  print_run("rescan, nothing changed (median)", unchanged);
  print_run("bare walk (same detection, median)", walk);
  print_run("walk that only stats (median)", stats);
  print_run(fmt::format("rescan, {} files changed (1%)", changed), one_percent);
  fmt::print("full scan: {:.2f}x the floor (target <= 1.25x), write calls {:.2f}x the floor's (target <= 2x), "
             "peak RSS {:.2f}x the floor's (target <= 1.5x; anonymous {:.2f}x), WAL peak {:.2f}x the final index "
             "(target <= 1.5x)\n",
             full->seconds / floor->seconds, static_cast<double>(full->writes) / static_cast<double>(floor->writes),
             static_cast<double>(full->rss_kib) / floor->rss_kib,
             static_cast<double>(full->anon_peak_kib) / static_cast<double>(floor->anon_peak_kib),
             static_cast<double>(full->wal_peak) / static_cast<double>(full->index_bytes));
  fmt::print("rescans: unchanged {:.1f}% of the full scan (target <= 3%), {:.2f}x the bare walk and {:.2f}x a walk "
             "that only stats (target <= 1.5x; medians of {} rounds), 1% changed {:.1f}% (target <= 8%)\n",
             100 * unchanged.seconds / full->seconds, unchanged.seconds / walk.seconds,
             unchanged.seconds / stats.seconds, kRescanRounds, 100 * one_percent.seconds / full->seconds);
  fmt::print("unchanged rescan over its floors round by round: the bare walk {:.2f}x (lowest {:.2f}x, highest "
             "{:.2f}x), the walk that only stats {:.2f}x (lowest {:.2f}x, highest {:.2f}x)\n",
             over_walk.median, over_walk.low, over_walk.high, over_stats.median, over_stats.low, over_stats.high);
  if (!(argc > 3 && std::string(argv[3]) == "keep")) fs::remove_all(work);
  return 0;
}
