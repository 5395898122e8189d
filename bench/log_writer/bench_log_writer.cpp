// Log writer benchmark: 8 threads log realistic records (paths, ids, keys
// and prompts that the redaction rewrites) through the whole pipeline into a
// real log folder. Reported beside a baseline that writes the same lines
// from one thread with bare write calls, and beside the same loggers with
// the line writer stalled, where the callers must not slow down.
//
// bench_log_writer [records-per-thread=100000] [rounds=5] [work-dir]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/logging/background.hpp"
#include "app/logging/layer.hpp"
#include "app/logging/log.hpp"
#include "app/logging/logging.hpp"
#include "app/logging/sink.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;
namespace sink = lorvix::logging::sink;

namespace {

constexpr int kThreads = 8;

// Four kinds of record as the application writes them.
void log_one(int i) {
  switch (i % 4) {
    case 0:
      log::info("lorvix_local_lib::index::scan", "扫描完成",
                {{"lib_path", "/home/teacher/题库/高三数学"}, {"count", i}, {"duration_ms", 37}});
      break;
    case 1:
      log::warn("lorvix_local_lib::storage::save", "E-CMD-IO: 写入题目失败",
                {{"qid", "01JQ8Z3K5V7M9N2P4R6T8W0Y1A"},
                 {"file_path", "/home/teacher/题库/高三数学/items/01JQ8Z3K.q/source.lrq"},
                 {"error", "No space left on device"}});
      break;
    case 2:
      log::info("lorvix_local_lib::ai::client", "请求完成",
                {{"provider", "openai"}, {"api_key", "sk-proj-abcdefghijklmnopqrstuvwxyz"},
                 {"prompt", "把下面这道选择题改写成填空题，保留公式与图片引用。"}, {"tokens_in", 812},
                 {"latency_ms", 1530.5}});
      break;
    default:
      log::info("lorvix_local_lib::logging::commands", "打开试卷编辑器",
                {{"source", "frontend"}, {"fields_json", R"({"exam_id":"e-2025-03","question_count":20})"}});
      break;
  }
}

struct Callers {
  std::vector<std::uint32_t> latency_ns;  // one per record, all threads
  double seconds = 0;                     // until the last caller returned
};

// Runs the loggers together and times every call.
Callers run_loggers(int per_thread) {
  Callers out;
  out.latency_ns.resize(static_cast<std::size_t>(kThreads) * per_thread);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t* lat = out.latency_ns.data() + static_cast<std::size_t>(t) * per_thread;
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int i = 0; i < per_thread; ++i) {
        auto t0 = Clock::now();
        log_one(i + t);
        lat[i] = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

double percentile(std::vector<std::uint32_t> v, double p) {
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::uint64_t lines_in(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      n += static_cast<std::uint64_t>(std::count(buf.begin(), buf.begin() + in.gcount(), '\n'));
    }
  }
  return n;
}

// Holds the background thread on its first line until released.
class StalledLines final : public sink::LineWriter {
 public:
  void write_all(std::string_view) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::path work = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / fmt::format("lorvix-bench-log-{}", ::getpid());
  fs::remove_all(work);
  fs::create_directories(work / "tmp");
  const std::uint64_t logged = static_cast<std::uint64_t>(kThreads) * per_thread;

  // The lines the pipeline writes, rendered once for the bare baseline.
  std::vector<std::string> lines;
  {
    sink::ScopedCapture capture;
    for (int i = 0; i < 4; ++i) log_one(i);
    for (const auto& e : capture.entries()) lines.push_back(e.to_jsonl_line() + "\n");
  }

  // Baseline: one thread, one bare write per line, same number of lines.
  double bare_rate = 0;
  {
    fs::path f = work / "bare.log";
    int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    auto start = Clock::now();
    for (std::uint64_t i = 0; i < logged; ++i) {
      const std::string& l = lines[i % lines.size()];
      if (::write(fd, l.data(), l.size()) < 0) return 1;
    }
    bare_rate = static_cast<double>(logged) / std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    fs::remove(f);
  }

  // Rounds of the pipeline into a real log folder and of the same loggers
  // with the line writer stalled on its first line, one after the other, so
  // that both meet the same load on the machine; medians are reported.
  std::vector<double> to_files_rates, working_p50, working_p99, stalled_p50, stalled_p99;
  bool ok = true;
  // One line is held by the stalled thread and a full queue holds the rest.
  const std::uint64_t full = logging::background::kQueueLines + 1;
  const std::uint64_t expect_dropped = logged > full ? logged - full : 0;
  for (int round = 0; round < rounds; ++round) {
    fs::path logs = work / fmt::format("logs-{}", round);
    // A fresh folder: no cleaner.
    auto handle = logging::init(logging::InitOptions{[logs] { return lorvix::Result<fs::path>(logs); }, work / "tmp",
                                                     logging::utc_now, nullptr});
    if (!handle) {
      std::fprintf(stderr, "init: %s\n", handle.error().text().c_str());
      return 1;
    }
    auto start = Clock::now();
    Callers working = run_loggers(per_thread);
    auto& guard = *(*handle)->writer_guard;
    while (guard.written() + guard.dropped() < logged) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double to_files = std::chrono::duration<double>(Clock::now() - start).count();
    std::uint64_t written = guard.written(), dropped = guard.dropped();
    handle->reset();
    sink::install(nullptr);
    std::uint64_t in_files = lines_in(logs);
    fs::remove_all(logs);

    auto stalled_writer = std::make_unique<StalledLines>();
    StalledLines* stall = stalled_writer.get();
    auto started = logging::background::start(std::move(stalled_writer));
    auto ring = std::make_shared<sink::Ring>();
    sink::install(std::make_shared<sink::LogSink>(std::move(started.writer), ring));
    Callers stalled = run_loggers(per_thread);
    std::uint64_t stalled_dropped = started.guard->dropped();
    sink::install(nullptr);
    stall->release();
    started.guard.reset();

    to_files_rates.push_back(static_cast<double>(written) / to_files);
    working_p50.push_back(percentile(working.latency_ns, 0.50));
    working_p99.push_back(percentile(working.latency_ns, 0.99));
    stalled_p50.push_back(percentile(stalled.latency_ns, 0.50));
    stalled_p99.push_back(percentile(stalled.latency_ns, 0.99));
    fmt::print("round {}: into the files {:.0f} records/s ({:.3f} s); written {} + dropped {} = {} of {}, {} lines in "
               "the files; stalled: dropped {} (a full queue drops exactly {}); p99 working {} ns, stalled {} ns\n",
               round + 1, to_files_rates.back(), to_files, written, dropped, written + dropped, logged, in_files,
               stalled_dropped, expect_dropped, working_p99.back(), stalled_p99.back());
    ok = ok && written + dropped == logged && in_files == written && stalled_dropped == expect_dropped;
  }

  fmt::print("\nrecords per round        {} ({} threads x {}), {} rounds, medians:\n", logged, kThreads, per_thread,
             rounds);
  fmt::print("bare write, one thread   {:>12.0f} lines/s\n", bare_rate);
  fmt::print("pipeline into the files  {:>12.0f} records/s\n", median(to_files_rates));
  fmt::print("callers, working writer  p50 {:.0f} ns  p99 {:.0f} ns\n", median(working_p50), median(working_p99));
  fmt::print("callers, stalled writer  p50 {:.0f} ns  p99 {:.0f} ns\n", median(stalled_p50), median(stalled_p99));
  fmt::print("  stalled p99 / working p99 = {:.2f} (target at most 1.20)\n",
             median(stalled_p99) / median(working_p99));
  fs::remove_all(work);
  return ok ? 0 : 1;
}
