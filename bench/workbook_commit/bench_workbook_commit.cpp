// import_excel_commit of a sheet of 30,000 rows (stem, four options,
// answer) through the command table, each round into a fresh library, beside
// two floors done with bare system calls on the same candidate.json bytes:
//  - its own pattern: the batches written into a folder the inbox does not
//    read (each batch in eight runs side by side, each run writing sixteen
//    files before it flushes, places them and syncs their folders; the hidden
//    folder synced once per batch), then every candidate folder moved into
//    the staging folder, both synced once;
//  - the pattern it replaced, for reference: every candidate saved alone
//    (the staging folder made again, its new folder synced into it, the file
//    flushed, placed and its folder synced).
// The commit's flushes are counted through the file layer's hooks (a placed
// file is one flush of it, a synced folder one more). Then the process's
// resident memory before the first commit, after it and after the inbox
// listing that follows it in the window, each reply written out and dropped
// on its worker as the window's bridge does.
//
// bench_workbook_commit [work-dir] [rounds=3]
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/import_model/store.hpp"
#include "bench/support/timing.hpp"
#include "bench/support/workbook_host.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::die;
using bench_support::fresh_library;
using bench_support::seconds_of;

namespace {

constexpr int kRows = 30'000;
constexpr std::size_t kBatch = 500;
constexpr std::size_t kRuns = 8;
constexpr std::size_t kChunk = 16;

double rss_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Host : bench_support::CommandHost {
  // As the window calls: the reply written out and dropped on the worker
  // that ran the command; its number of elements.
  std::size_t call_size(std::string_view name, nlohmann::json args) {
    return call_with(name, std::move(args), [](const commands::Reply& r) {
      if (r.dump().empty()) die("empty reply");
      return r.size();
    });
  }
};

struct Staged {
  std::string id;
  std::string bytes;
};

std::vector<Staged> staged_of(const fs::path& root) {
  std::vector<Staged> out;
  for (const auto& e : fs::directory_iterator(root / import::store::kStagingDir)) {
    auto bytes = os::read_regular_file(e.path() / "candidate.json");
    if (bytes) out.push_back({e.path().filename().string(), std::move(*bytes)});
  }
  std::sort(out.begin(), out.end(), [](const Staged& a, const Staged& b) { return a.id < b.id; });
  if (out.size() != static_cast<std::size_t>(kRows)) die(fmt::format("found {} staged", out.size()));
  return out;
}

void fsync_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("fsync " + p.string());
  ::close(fd);
}

void write_all(int fd, const std::string& bytes) {
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("write");
}

// Each batch in kRuns slices side by side.
void side_by_side(std::size_t n, const std::function<void(std::size_t, std::size_t)>& slice) {
  std::vector<std::thread> runs;
  for (std::size_t r = 0; r < kRuns; ++r) runs.emplace_back([&, r] { slice(r * n / kRuns, (r + 1) * n / kRuns); });
  for (auto& t : runs) t.join();
}

void floor_batched(const fs::path& dir, const std::vector<Staged>& all) {
  const fs::path p = dir / ".pending-import", h = p / ".publishing-floor";
  fs::create_directories(p);
  fsync_path(dir);
  const int lock = ::open((p / ".publishing-floor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) die("lock");
  if (::mkdir(h.c_str(), 0755) != 0) die("mkdir hidden");
  fsync_path(p);
  std::string ids;
  for (const Staged& s : all) ids += s.id + "\n";
  {
    const int fd = ::open((h / ".ids.tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    write_all(fd, ids);
    ::fsync(fd);
    ::close(fd);
    if (::rename((h / ".ids.tmp").c_str(), (h / "ids").c_str()) != 0) die("rename ids");
    fsync_path(h);
  }
  for (std::size_t start = 0; start < all.size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, all.size() - start);
    side_by_side(n, [&](std::size_t from, std::size_t to) {
      for (std::size_t c = from; c < to; c += kChunk) {
        std::vector<int> fds;
        for (std::size_t i = c; i < std::min(to, c + kChunk); ++i) {
          const Staged& s = all[start + i];
          if (::mkdir((h / s.id).c_str(), 0755) != 0) die("mkdir");
          const int fd = ::open((h / s.id / ".candidate.tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          write_all(fd, s.bytes);
          fds.push_back(fd);
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
          const fs::path folder = h / all[start + c + k].id;
          ::fsync(fds[k]);
          ::close(fds[k]);
          if (::rename((folder / ".candidate.tmp").c_str(), (folder / "candidate.json").c_str()) != 0) die("rename");
        }
        for (std::size_t k = 0; k < fds.size(); ++k) fsync_path(h / all[start + c + k].id);
      }
    });
    fsync_path(h);
  }
  for (const Staged& s : all)
    if (::renameat2(AT_FDCWD, (h / s.id).c_str(), AT_FDCWD, (p / s.id).c_str(), RENAME_NOREPLACE) != 0) die("move");
  fsync_path(h);
  fsync_path(p);
  ::unlink((h / "ids").c_str());
  ::rmdir(h.c_str());
  fsync_path(p);
  ::unlink((p / ".publishing-floor.lock").c_str());
  ::close(lock);
}

void floor_per_candidate(const fs::path& dir, const std::vector<Staged>& all) {
  const fs::path p = dir / ".pending-import";
  for (std::size_t start = 0; start < all.size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, all.size() - start);
    side_by_side(n, [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        const Staged& s = all[start + i];
        if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir staging");
        if (::mkdir((p / s.id).c_str(), 0755) != 0) die("mkdir");
        fsync_path(p);
        const int fd = ::open((p / s.id / ".candidate.tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        write_all(fd, s.bytes);
        ::fsync(fd);
        ::close(fd);
        if (::rename((p / s.id / ".candidate.tmp").c_str(), (p / s.id / "candidate.json").c_str()) != 0) die("rename");
        fsync_path(p / s.id);
      }
    });
  }
}

void report(const std::string& what, double seconds, double floor = 0) {
  fmt::print("{:<58} {:8.2f} s{}\n", what, seconds, floor > 0 ? fmt::format("   {:5.2f}x the floor", seconds / floor) : "");
}

}  // namespace

int main(int argc, char** argv) {
  const auto [work, rounds, book, mapping] = bench_support::workbook_run(argc, argv, "lorvix-bench-workbook-commit", kRows);
  Host host;

  // A placed temporary is one flush of a file; a moved folder is none.
  std::atomic<std::uint64_t> placed = 0, moved = 0, synced = 0;
  os::test_hooks::set_before_rename([&](const fs::path& p) {
    ++(p.filename().native().find(".tmp-") != std::string::npos ? placed : moved);
  });
  os::test_hooks::set_on_sync_dir([&](const fs::path&) { ++synced; });

  double commit = 1e300, own = 1e300, former = 1e300;
  double rss_before = 0, rss_after = 0, rss_listed = 0;
  std::uint64_t placed_once = 0, moved_once = 0, synced_once = 0;
  for (int r = 0; r < rounds; ++r) {
    const fs::path root = fresh_library(work / "lib");
    host.load(root);
    if (r == 0) rss_before = rss_mb();
    placed = 0;
    moved = 0;
    synced = 0;
    std::size_t staged = 0;
    commit = std::min(commit, seconds_of([&] {
      staged = host.call_size("import_excel_commit",
                              {{"libPath", root.string()}, {"path", book.string()}, {"mapping", mapping}});
    }));
    if (staged != static_cast<std::size_t>(kRows)) die(fmt::format("commit staged {} of {}", staged, kRows));
    if (r == 0) {
      // The worker gives the memory back once its job has ended, a moment after the reply.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rss_after = rss_mb();
      placed_once = placed;
      moved_once = moved;
      synced_once = synced;
      host.call_size("inbox_list", {{"libPath", root.string()}});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rss_listed = rss_mb();
    }
    const std::vector<Staged> all = staged_of(root);
    // The floors take turns in going first.
    auto run_floor = [&](auto fn, double& best) {
      const fs::path dir = work / "floor";
      fs::remove_all(dir);
      fs::create_directories(dir);
      best = std::min(best, seconds_of([&] { fn(dir, all); }));
      fs::remove_all(dir);
    };
    if (r % 2 == 0) {
      run_floor(floor_batched, own);
      run_floor(floor_per_candidate, former);
    } else {
      run_floor(floor_per_candidate, former);
      run_floor(floor_batched, own);
    }
  }
  os::test_hooks::set_before_rename(nullptr);
  os::test_hooks::set_on_sync_dir(nullptr);

  fmt::print("best of {} rounds, {} rows\n", rounds, kRows);
  report("import_excel_commit", commit);
  report("  floor: batched, hidden, moved into place at the end", own);
  report("  floor: each candidate saved alone (the former pattern)", former);
  fmt::print("commit/floor: {:.2f}x batched, {:.2f}x per candidate\n", commit / own, commit / former);
  fmt::print("commit flushes: {} files placed + {} folders synced = {} ({} folders moved)\n", placed_once, synced_once,
             placed_once + synced_once, moved_once);
  fmt::print("resident memory: {:.0f} MB before the first commit, {:.0f} MB after it, {:.0f} MB after its inbox listing\n",
             rss_before, rss_after, rss_listed);
  fs::remove_all(work);
  return 0;
}
