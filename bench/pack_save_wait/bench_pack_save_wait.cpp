// How long a save waits beside a pack import. A generated library of N
// questions is scanned and loaded; a pack of P new questions is imported
// into it while another thread saves one of the library's questions back to
// every 50 ms, each save timed from its call to its answer. Three rows in one run:
// saves alone (the floor), saves beside the import as the window runs it
// (the open index taken for each batch's look-ups and its indexing), and
// saves beside the same import holding the open index from its start to its
// end, as the import used to. After each import its questions are removed
// and the library rescanned.
//
// bench_pack_save_wait [questions=10000] [pack=2000] [library folder]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/base/runtime.hpp"
#include "app/handout/export.hpp"
#include "app/import/pack.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/library/question_cmds.hpp"
#include "app/storage/library.hpp"
#include "bench/library_gen.hpp"
#include "bench/support/timing.hpp"
#include "tests/support/pack_library.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;

namespace {

using bench_support::die;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void load(SearchState& search, const fs::path& root) {
  auto scanned = scan_cmds::build_index(root);
  if (!scanned) die("scan: " + scanned.error().message);
  auto guard = search.index.lock_or_recover();
  *guard = std::move(scanned->index);
  search_state::publish(search, guard);
}

// A save as the command makes it: the open index locked, the source written
// and indexed.
void save(SearchState& search, const fs::path& root, int n) {
  auto guard = search.index.lock_or_recover();
  const std::string text = testing::pack_question("q00001", fmt::format("第 {} 次修改：求 $x^{}$ 的导数。", n, n));
  if (auto saved = question_cmds::do_save_question(root, "q00001", text, **guard, true); !saved)
    die("save: " + saved.error().text());
}

struct Waits {
  std::vector<double> seconds;
  double import_seconds = 0;
  double quantile(double q) const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
  }
  double max() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
};

// A save every kPause while `job` runs (or `count` of them without one),
// as a teacher edits beside an import.
constexpr std::chrono::milliseconds kPause{50};

Waits saves_beside(SearchState& search, const fs::path& root, const std::function<void()>& job, int count = 0) {
  Waits w;
  std::atomic<bool> running{static_cast<bool>(job)};
  std::thread saver([&] {
    for (int n = 0; job ? running.load() : n < count; ++n) {
      const auto t = Clock::now();
      save(search, root, n);
      w.seconds.push_back(seconds_since(t));
      std::this_thread::sleep_for(kPause);
    }
  });
  if (job) {
    const auto t = Clock::now();
    job();
    w.import_seconds = seconds_since(t);
    running = false;
  }
  saver.join();
  return w;
}

// The pack's questions gone again, and the library rescanned.
void take_back(SearchState& search, const fs::path& root) {
  for (const auto& e : fs::directory_iterator(root / "items"))
    if (e.path().filename().string().starts_with("pk")) fs::remove_all(e.path());
  fs::remove(root / "folders.json");
  load(search, root);
}

void row(const char* name, const Waits& w) {
  fmt::print("{:<44} {:>6} saves   median {:>8.1f} ms   p99 {:>8.1f} ms   max {:>8.1f} ms", name, w.seconds.size(),
             w.quantile(0.5) * 1e3, w.quantile(0.99) * 1e3, w.max() * 1e3);
  if (w.import_seconds > 0) fmt::print("   import {:.2f} s", w.import_seconds);
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int questions = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int pack_size = argc > 2 ? std::atoi(argv[2]) : 2000;
  const fs::path root = argc > 3 ? fs::path(argv[3]) : fs::path(fmt::format("{}-{}", LORVIX_BENCH_LIBRARY, questions));
  {
    const bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
    if (bench_library::keep_or_generate(gen, root, questions, bench_library::question_folder_path))
      fmt::print("generated {} questions\n", questions);
    if (!fs::exists(root / ".lorvixlib") && !library::create_library(root, "基准库", "数学", "高中"))
      die("create the library's marker");
  }
  const fs::path work = root.parent_path() / (root.filename().string() + "-pack");
  fs::remove_all(work);
  // One pack per import, of ids the library has never held.
  auto make_pack = [&](const std::string& prefix) {
    const fs::path src = work / prefix, pack = work / (prefix + ".lrpack");
    fs::create_directories(src);
    if (!library::create_library(src, "来源", "数学", "高中")) die("source library");
    for (int i = 0; i < pack_size; ++i)
      testing::put_question(src, fmt::format("{}{:05}", prefix, i), fmt::format("包内第 {} 题：求 $\\sin {}x$ 的导数。", i, i));
    if (auto exported = export_::export_library(src, std::nullopt, pack.string()); !exported) die(exported.error().text());
    return pack;
  };
  // Ids of this run: a question taken back stays known to the index.
  const fs::path pack_now = make_pack(fmt::format("pk{}n", ::getpid())),
                 pack_before = make_pack(fmt::format("pk{}b", ::getpid()));

  SearchState search;
  runtime::Runtime pool(8);
  take_back(search, root);
  fmt::print("library of {} questions, pack of {} questions\n\n", questions, pack_size);

  row("saves alone", saves_beside(search, root, {}, 50));
  const Waits now = saves_beside(search, root, [&] {
    auto report = import::pack::import_pack(root, pack_now, search, &pool);
    if (!report) die("import: " + report.error().to_string());
    if (report->imported.size() != static_cast<std::size_t>(pack_size))
      die(fmt::format("import: {} in, {} skipped, first failure {}", report->imported.size(), report->skipped_duplicate.size(),
                      report->failed.empty() ? std::string() : report->failed[0].second));
  });
  row("beside the import (the index per batch)", now);
  take_back(search, root);
  const Waits before = saves_beside(search, root, [&] {
    auto guard = search.index.lock_or_recover();
    auto report = import::pack::import_pack_impl(**guard, root, pack_before, &pool);
    if (!report) die("import: " + report.error().text());
    if (report->imported.size() != static_cast<std::size_t>(pack_size))
      die(fmt::format("import: {} in, {} skipped, first failure {}", report->imported.size(), report->skipped_duplicate.size(),
                      report->failed.empty() ? std::string() : report->failed[0].second));
  });
  row("beside the import holding the index throughout", before);
  take_back(search, root);
  return 0;
}
