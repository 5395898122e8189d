// 导入所选 of 30,000 candidates staged by a workbook's commit (as the teacher
// does it: the sheet committed, then every candidate approved), through the
// command table with every state as the window has them, each round into a
// fresh library, beside the floor: the same question files written with bare
// system calls in the same steps and runs (the question's folder made and
// its parent synced, the file written, flushed and placed, its folder
// synced) and the same index rows, each step's in one write of the index
// (index_files) under its lock. Meanwhile another thread takes the index's lock every
// few milliseconds, as the window's saves and listings do: the longest it
// waited is reported. For reference, the first 1,000 approved one by one
// with import_approve, as 导入所选 did before.
//
// bench_approve_batch [work-dir] [rounds=3] [candidates=30000]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/bounded_parallel_map.hpp"
#include "app/base/runtime.hpp"
#include "app/import/approve.hpp"
#include "app/import/commands.hpp"
#include "app/import_model/store.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "bench/support/timing.hpp"
#include "bench/support/workbook_host.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::die;
using bench_support::fresh_library;
using bench_support::seconds_of;

namespace {

constexpr std::size_t kSideBySide = 16;
constexpr int kOneByOne = 1'000;

struct Host : bench_support::CommandHost {
  nlohmann::json call(std::string_view name, nlohmann::json args) {
    return call_with(name, std::move(args), [](const commands::Reply& r) { return nlohmann::json(r); });
  }
  SearchState& search() { return *states.find<SearchState>(); }
};

// A library with the workbook's rows staged; their ids in the order the inbox lists them.
std::vector<std::string> staged_library(Host& host, const fs::path& root, const fs::path& book,
                                        const nlohmann::json& mapping) {
  fresh_library(root);
  host.load(root);
  const nlohmann::json staged =
      host.call("import_excel_commit", {{"libPath", root.string()}, {"path", book.string()}, {"mapping", mapping}});
  std::vector<std::string> ids;
  for (const auto& c : staged) ids.push_back(c["item_id"]);
  return ids;
}

struct Question {
  std::string qid;
  std::string text;
};

// What approving each candidate writes.
std::vector<Question> questions_of(const fs::path& root, const std::vector<std::string>& ids) {
  std::vector<Question> out;
  for (const std::string& id : ids) {
    auto c = import::store::load_candidate(root, id);
    if (!c) die("load candidate " + id);
    auto checked = import::commands::check_new_question(c->tex);
    if (!checked) die("check " + id + ": " + checked.error().text());
    out.push_back({checked->id, checked->body});
  }
  return out;
}

void fsync_fd(int fd) {
  if (::fsync(fd) != 0) die("fsync");
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("open " + dir.string());
  fsync_fd(fd);
  ::close(fd);
}

// The floor: the same files and rows, in the batch's steps and runs; the
// seconds spent indexing go to `indexing`.
void floor(Host& host, const fs::path& root, const std::vector<Question>& all, double& indexing) {
  runtime::Runtime& pool = commands::ensure_runtime(host.states);
  const fs::path items = root / "items";
  if (::mkdir(items.c_str(), 0777) != 0 && errno != EEXIST) die("mkdir items");
  sync_dir(root);
  for (std::size_t start = 0; start < all.size(); start += import::approve::kApproveStep) {
    const std::size_t n = std::min(import::approve::kApproveStep, all.size() - start);
    import::concurrency::run_in_batches(&pool, n, kSideBySide, [&](std::size_t i) {
      const Question& q = all[start + i];
      const fs::path folder = items / (q.qid + ".q");
      if (::mkdir(folder.c_str(), 0777) != 0) die("mkdir " + folder.string());
      sync_dir(items);
      const fs::path tmp = folder / ".source.lrq.tmp";
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 || ::write(fd, q.text.data(), q.text.size()) != static_cast<ssize_t>(q.text.size())) die("write");
      fsync_fd(fd);
      ::close(fd);
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, (folder / "source.lrq").c_str(), RENAME_NOREPLACE) != 0)
        die("place");
      sync_dir(folder);
    });
    indexing += seconds_of([&] {
      std::vector<index::Index::FileText> files;
      for (std::size_t i = 0; i < n; ++i) {
        const Question& q = all[start + i];
        const std::string rel = "items/" + q.qid + ".q/source.lrq";
        files.push_back({root / rel, rel, q.text, {}});
        scan_cmds::split_fragments(q.text, files.back().fragments);
      }
      auto guard = host.search().index.lock_or_recover();
      for (const auto& r : (*guard)->index_files(files))
        if (!r) die("index: " + r.error().message);
    });
  }
}

// Takes the index's lock every few milliseconds until told to stop; the longest wait.
class Prober {
 public:
  explicit Prober(SearchState& search)
      : thread_([this, &search] {
          while (!stop_.load()) {
            const auto asked = std::chrono::steady_clock::now();
            { auto guard = search.index.lock_or_recover(); }
            longest_ = std::max(longest_, std::chrono::steady_clock::now() - asked);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  std::chrono::steady_clock::duration stop() {
    stop_ = true;
    thread_.join();
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::duration longest_{};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 3 ? std::max(100, std::atoi(argv[3])) : 30'000;
  const auto [work, rounds, book, mapping] = bench_support::workbook_run(argc, argv, "lorvix-bench-approve-batch", count);
  Host host;

  double batch = 1e300, bare = 1e300, one_by_one = 0, bare_indexing = 0;
  std::chrono::steady_clock::duration held{};
  for (int r = 0; r < rounds; ++r) {
    // The batch: its library staged and loaded untimed.
    const fs::path lib = work / "lib";
    std::vector<std::string> ids = staged_library(host, lib, book, mapping);
    if (ids.size() != static_cast<std::size_t>(count)) die(fmt::format("staged {} of {}", ids.size(), count));
    const std::vector<Question> questions = questions_of(lib, ids);
    auto run_batch = [&] {
      Prober prober(host.search());
      nlohmann::json out;
      batch = std::min(batch, seconds_of([&] {
                         out = host.call("import_approve_batch", {{"libPath", lib.string()}, {"itemIds", ids}});
                       }));
      held = std::max(held, prober.stop());
      if (out["succeeded"].size() != ids.size()) die("batch: " + out["failed"].dump().substr(0, 400));
    };
    // The floor into a library of its own, loaded the same way.
    const fs::path floor_lib = work / "floor";
    auto run_floor = [&] {
      fresh_library(floor_lib);
      host.load(floor_lib);
      double indexing = 0;
      const double took = seconds_of([&] { floor(host, floor_lib, questions, indexing); });
      if (took < bare) {
        bare = took;
        bare_indexing = indexing;
      }
    };
    // Each goes first in turn, so that neither always pays for what the other left to the disk.
    if (r % 2 == 0) {
      host.load(lib);
      run_batch();
      run_floor();
    } else {
      run_floor();
      host.load(lib);
      run_batch();
    }
    if (r == 0) {
      // Before: the first 1,000 one import_approve at a time, into a library staged afresh.
      ids = staged_library(host, lib, book, mapping);
      ids.resize(std::min<std::size_t>(ids.size(), kOneByOne));
      one_by_one = seconds_of([&] {
        for (const std::string& id : ids)
          host.call("import_approve", {{"libPath", lib.string()}, {"itemId", id}, {"reassignId", false}, {"markReview", false}});
      });
    }
    fs::remove_all(floor_lib);
  }

  fmt::print("best of {} rounds, {} candidates of a workbook\n", rounds, count);
  fmt::print("{:<66} {:8.2f} s  {:7.0f} questions/s   {:.2f}x the floor\n", "import_approve_batch", batch, count / batch,
             batch / bare);
  fmt::print("{:<66} {:8.2f} s  {:7.0f} questions/s\n", "  floor: the same files written bare, the same rows indexed", bare,
             count / bare);
  fmt::print("{:<66} {:8.2f} s\n", "    of which indexing", bare_indexing);
  fmt::print("{:<66} {:8.2f} s  {:7.0f} questions/s\n",
             fmt::format("  import_approve one by one ({} candidates, for reference)", kOneByOne), one_by_one,
             kOneByOne / one_by_one);
  fmt::print("longest wait for the index's lock beside the batch: {:.1f} ms\n",
             std::chrono::duration<double, std::milli>(held).count());
  fs::remove_all(work);
  return 0;
}
