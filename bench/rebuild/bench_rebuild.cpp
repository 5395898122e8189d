// bench_rebuild [questions] [work folder]: rebuilds the index of a generated
// library twice, while three threads keep sending compose_exam, search and
// save_question through the command table: first the way rebuilds went
// before (the open index's writer held, the readers sent to wait for it, the
// index files deleted and filled again in place), then rebuild_index, which
// fills the new index beside the old one. For each: the rebuild's time and,
// per call, how many were sent, how many failed, how long they waited
// (median and longest), and how many saves the rebuilt index lost. Each way
// runs once alone first, for its own time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/command_table/all.hpp"
#include "app/index/fetch.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/storage/library.hpp"
#include "bench/library_gen.hpp"
#include "bench/support/timing.hpp"

namespace {

using namespace lorvix;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using bench_support::die;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Calls {
  std::mutex mutex;
  std::vector<double> waits;
  int failed = 0;
  void add(double wait, bool ok) {
    std::lock_guard lock(mutex);
    waits.push_back(wait);
    failed += ok ? 0 : 1;
  }
};

std::string qid(int n) { return fmt::format("q{:05}", n); }

// What a save during the rebuild writes for question `n`.
std::string saved_text(int n) {
  return fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
                     "\\begin{{question}}\n重建时保存的第 {} 题：求 $x$。\n\\end{{question}}\n",
                     qid(n), n);
}

json exam_plan(int first, int count) {
  json items = json::array();
  for (int i = 0; i < 3; ++i) items.push_back({{"qid", qid((first + i * 997) % count)}, {"score", 5}});
  return {{"name", "重建时组的卷"}, {"subject", "数学"},      {"totalScore", 15},
          {"durationMin", 90},     {"variant", "student"}, {"allowMissing", false},
          {"layout", {{"paper", "a4"}, {"titlePreset", "standard"}, {"sealline", false}}},
          {"groups", json::array({{{"title", "一、解答题"}, {"items", items}}})}};
}

class Bench {
 public:
  Bench(fs::path root, int count) : root_(std::move(root)), count_(count) {
    commands::manage_all_states(states_);
    commands::register_all_commands(all_);
  }

  Result<json, commands::Failure> invoke(std::string_view name, json args) {
    return all_.invoke(name, commands::Payload{std::move(args)}, app_);
  }

  void open_library() {
    auto scanned = scan_cmds::build_index(root_);
    if (!scanned) die("scan: " + scanned.error().message);
    install(std::move(scanned->index));
  }

  // The rebuild as it went before: the writer held throughout, the readers
  // waiting for it, the files deleted and the index filled in their place.
  void rebuild_in_place() {
    auto& search = *states_.find<SearchState>();
    auto open = search.index.lock_or_recover();
    search.readers.retire();
    open->reset();
    std::error_code ec;
    for (const char* name : {"lib.db", "lib.db-wal", "lib.db-shm"}) fs::remove(root_ / ".index" / name, ec);
    auto built = scan_cmds::build_index(root_);
    if (!built) die("rebuild in place: " + built.error().message);
    *open = std::move(built->index);
    search_state::publish(search, open);
  }

  void rebuild_beside() {
    auto r = invoke("rebuild_index", {{"libPath", root_.string()}});
    if (!r) die("rebuild_index: " + r.error().payload().dump());
  }

  // Runs `rebuild` with the three kinds of calls kept coming meanwhile.
  void run(const char* name, const std::function<void()>& rebuild) {
    Calls composes, searches, saves;
    std::atomic<bool> done = false;
    std::vector<int> saved;
    std::mutex saved_mutex;
    const int round_base = next_round_;
    auto keep = [&](Calls& calls, const std::function<bool(int)>& call, std::chrono::milliseconds pause = {}) {
      return std::thread([&, call, pause] {
        for (int i = 0; !done; ++i) {
          const auto t = Clock::now();
          const bool ok = call(i);
          if (!done || ok) calls.add(seconds_since(t), ok);
          std::this_thread::sleep_for(pause);
        }
      });
    };
    const auto started = Clock::now();
    std::thread rebuilding([&] {
      rebuild();
      done = true;
    });
    // The calls start once the rebuild has begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::thread> threads;
    threads.push_back(keep(composes, [&](int i) {
      return invoke("compose_exam", {{"libraryRoot", root_.string()}, {"plan", exam_plan(i * 31, count_)}}).has_value();
    }));
    threads.push_back(keep(searches, [&](int) {
      auto r = invoke("search", {{"query", {{"query", "洛必达法则"}, {"limit", 20}}}});
      return r && !r->empty();
    }));
    threads.push_back(keep(saves, [&](int i) {
      const int n = (round_base + i * 13) % count_;
      const std::string text = saved_text(n);
      auto r = invoke("save_question", {{"id", qid(n)}, {"content", text}, {"libPath", root_.string()}});
      if (r) {
        std::lock_guard lock(saved_mutex);
        saved.push_back(n);
      } else if (saves.failed == 0) {
        fmt::print(stderr, "save_question failed: {}\n", r.error().payload().dump());
      }
      return r.has_value();
    }, std::chrono::milliseconds(200)));
    rebuilding.join();
    const double took = seconds_since(started);
    for (auto& t : threads) t.join();
    next_round_ += 100'000;

    int lost = 0;
    auto idx = index::Index::open(root_);
    if (!idx) die("open after the rebuild");
    for (int n : saved) {
      auto rows = idx->get({qid(n)});
      if (!rows || rows->empty() || rows->front().raw.find(fmt::format("重建时保存的第 {} 题", n)) == std::string::npos)
        ++lost;
    }
    fmt::print("{}: rebuild {:.1f} s\n", name, took);
    report("  compose_exam ", composes);
    report("  search       ", searches);
    report("  save_question", saves);
    fmt::print("  saves lost by the rebuilt index: {} of {}\n", lost, saved.size());
  }

  bench_library::Generator gen_{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};

 private:
  void install(index::Index idx) {
    auto& search = *states_.find<SearchState>();
    auto guard = search.index.lock_or_recover();
    *guard = std::move(idx);
    search_state::publish(search, guard);
  }
  static void report(const char* name, Calls& calls) {
    std::vector<double> w = calls.waits;
    std::sort(w.begin(), w.end());
    const double median = w.empty() ? 0 : w[w.size() / 2], longest = w.empty() ? 0 : w.back();
    fmt::print("{}: {} sent, {} failed, wait median {:.3f} s, longest {:.3f} s\n", name, w.size(), calls.failed,
               median, longest);
  }

  fs::path root_;
  int count_;
  int next_round_ = 0;
  commands::StateRegistry states_;
  commands::AppHandle app_{states_, nullptr};
  commands::Registry all_;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "lorvix-bench-rebuild";
  const fs::path root = work / fmt::format("library-{}", count);
  fs::create_directories(work);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "LORVIX_APP_CONFIG_DIR"}) {
    fs::create_directories(work / "env" / name);
    ::setenv(name, (work / "env" / name).c_str(), 1);
  }
  if (!bench_library::made_by_this_generator(root) || !fs::exists(root / ".lorvixlib")) {
    fs::remove_all(root);
    fs::create_directories(root);
    if (!library::create_library(root, "大库", "数学", "高中")) die("library marker");
    bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
    bench_library::generate(gen, root, count, bench_library::question_folder_path);
    std::ofstream(root / ".generated", std::ios::binary) << bench_library::kEdition;
  }
  Bench bench(root, count);
  bench.open_library();
  fmt::print("library: {} questions\n", count);
  // Alone, then with the calls coming; the two ways take turns.
  auto alone = [&](const char* name, const std::function<void()>& rebuild) {
    const auto t = Clock::now();
    rebuild();
    fmt::print("{}, alone: rebuild {:.1f} s\n", name, seconds_since(t));
  };
  alone("before (deleted and filled in place)", [&] { bench.rebuild_in_place(); });
  alone("rebuild_index (filled beside, copied in)", [&] { bench.rebuild_beside(); });
  bench.run("before (deleted and filled in place)", [&] { bench.rebuild_in_place(); });
  bench.run("rebuild_index (filled beside, copied in)", [&] { bench.rebuild_beside(); });
  return 0;
}
