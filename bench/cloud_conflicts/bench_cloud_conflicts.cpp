// The cloud conflict listing and one resolution on a generated library of
// 1,000 questions with its real index and sync database, each beside the
// same bare work in the same run (best of the rounds, the two taking turns):
//  - the listing with no conflicts folder and with 50 conflict folders,
//    beside the marker read, the sync database opened as every sync command
//    opens it (its schema statements and the version stamp), one bare SELECT
//    per folder and the same folder listings and file reads done bare
//    (target: at most 1.3 times; its milliseconds, as the window's thread
//    waits them);
//  - one resolution, re-index included, beside a bare atomic write of the
//    same text plus index_file (target: at most 1.3 times).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/sqlite.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/storage/library.hpp"
#include "app/sync_engine/conflicts.hpp"
#include "app/sync_engine/frame.hpp"
#include "bench/library_gen.hpp"
#include "bench/support/timing.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::best_of_both;
using bench_support::die;

namespace {

constexpr int kQuestions = 1000;
constexpr int kConflicts = 50;
constexpr int kListings = 20;  // per timed run: one is below the clock's grain
constexpr int kRounds = 7;

void report(const char* what, std::pair<double, double> t, int per) {
  std::printf("%-44s %9.3f ms %9.3f ms %6.2fx  (target <= 1.3x)\n", what, t.first * 1000 / per,
              t.second * 1000 / per, t.first / t.second);
}

// The lint takes only the current schema; the generated library is a newer one.
std::string lintable(std::string text) {
  if (auto at = text.find("v=0.2"); at != std::string::npos) text.replace(at, 5, "v=0.1");
  return text;
}

std::string cloud_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
std::string rel_of(int n) {
  return bench_library::question_path(fs::path(), n).generic_string();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("lorvix-bench-cloud-conflicts-{}", ::getpid());
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  auto made = library::create_library(root, "基准库", "数学", "高中");
  if (!made) die(made.error().text());
  const bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
  bench_library::generate(gen, root, kQuestions);

  cloud_sync::commands::SyncPaths paths{
      .app_data_dir = [&]() -> Result<fs::path> { return dir / "data"; },
      .app_config_dir = [&]() -> Result<fs::path> { return dir / "config"; },
      .stable_device_id = [](const fs::path&) -> Result<std::string> { return std::string("bench-device"); }};
  {
    auto db = cloud_sync::commands::open_db(paths, *made->uuid);
    if (!db) die(db.error().to_string());
    for (int n = 0; n < kQuestions; ++n)
      if (!db->upsert_state({cloud_id(n), fmt::format("q{:05}", n), rel_of(n), "h", 1, 1})) die("upsert_state");
  }

  SearchState search;
  {
    auto scanned = scan_cmds::build_index(root);
    if (!scanned) die(scanned.error().message);
    **search.index.lock() = std::move(scanned->index);
  }

  // The same reads done bare: marker, database, one SELECT and the files per folder.
  auto bare_listing = [&] {
    fs::path r = (**search.index.lock())->root();
    if (!library::read_library(r)) die("marker");
    auto db = cloud_sync::commands::open_db(paths, *made->uuid);
    if (!db) die("open");
    std::size_t found = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(r / ".index" / "sync-conflicts", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      auto stmt = db->connection().prepare("SELECT local_qid FROM sync_state WHERE cloud_uuid = ?1");
      if (!stmt || !stmt->bind(1, it->path().filename().string()) || !stmt->step()) die("select");
      for (const auto& f : fs::directory_iterator(it->path())) found += os::read_text(f.path()).value_or("").size();
    }
    if (found == 1) die("unreachable");
  };
  auto listing = [&] {
    auto list = cloud_sync::commands::cloud_sync_list_conflicts(paths, search);
    if (!list) die(list.error().to_string());
  };
  auto many = [](auto f) {
    return [f] {
      for (int i = 0; i < kListings; ++i) f();
    };
  };

  std::printf("%-44s %12s %12s %7s\n", "", "measured", "bare", "ratio");
  report("listing, no conflicts folder", best_of_both(kRounds, many(listing), many(bare_listing)), kListings);

  auto leave = [&](int n) {
    const fs::path folder = cloud_sync::conflicts::conflicts_dir(root) / cloud_id(n);
    const std::string text = lintable(gen.question(n, 1));
    bench_library::write_file(folder / "mine.lrq", gen.question(n), 0);
    bench_library::write_file(folder / "theirs.lrq", text, 0);
    bench_library::write_file(folder / "00000001700000000000-source (云端冲突副本).lrq", text, 0);
  };
  for (int n = 0; n < kConflicts; ++n) leave(n);
  report("listing, 50 conflict folders", best_of_both(kRounds, many(listing), many(bare_listing)), kListings);

  // One resolution against a bare write of the same text plus its re-index.
  int next = 0;
  const std::string chosen = lintable(gen.question(kConflicts, 1));
  auto resolve = [&] {
    if (auto r = cloud_sync::commands::cloud_sync_resolve_conflict(paths, search, cloud_id(kConflicts), "theirs"); !r)
      die(r.error().to_string());
  };
  auto bare_resolve = [&] {
    const fs::path file = root / rel_of(kConflicts);
    if (!os::atomic_write(file, chosen)) die("atomic_write");
    std::vector<std::string> fragments;
    scan_cmds::split_fragments(chosen, fragments);
    auto guard = search.index.lock();
    // A different text each time, so the index really rewrites the rows.
    const std::string text = chosen + fmt::format("% {}\n", next++);
    if (!(**guard)->index_file(file, rel_of(kConflicts), text, fragments)) die("index_file");
  };
  auto prepare = [&] {
    bench_library::write_file(root / rel_of(kConflicts), gen.question(kConflicts), 0);
    leave(kConflicts);
  };
  report("one resolution, re-index included", best_of_both(kRounds, resolve, bare_resolve, prepare), 1);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
