// OCR job store soak: eight processes, each with its own store, work one
// 2,000-page job to the end on a few cores that busy loops keep loaded, as a
// paged run does beside other heavy work: claim a group of up to ten pending
// pages, reserve an AI window and an answer verification, renew the runner
// lease, complete the group. Checked at the end from the database and from
// what each process reports: no page done twice (one claim each), none
// lost, no group failed for a locked database. Printed: time, pages per
// second, the writes that found the database locked past the busy timeout
// and were tried again, the longest single write, and the same run with the
// lock retry switched off for comparison.
//
// Thirty busy loops on two cores make a load of about thirty there: a
// process holding the write lock then waits for a core long enough that
// another one's busy timeout (5 s) runs out.
//
// bench_ocr_jobs_soak [work-dir] [hogs=30] [cores=2] [processes=8] [pages=2000]
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/base/sqlite.hpp"
#include "app/ocr_model/jobs.hpp"
#include "bench/ocr_jobs/pending_run.hpp"
#include "bench/support/timing.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using ocr::jobs::OcrJobStore;
using ocr::jobs::OcrPageStatus;

using bench_support::die;
using bench_support::seconds_of;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint32_t kGroup = 10;

struct Tally {
  std::int64_t pages = 0;          // completed by this process
  std::int64_t groups = 0;         // committed
  std::int64_t lock_failures = 0;  // groups given up for a locked database
  std::int64_t other_failures = 0;
  std::int64_t lost_claims = 0;    // another process took the pages first
  std::int64_t locked_retries = 0;
  double longest_write = 0;        // seconds
};

// Every core of the first `cores` the machine has.
void pin(int cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

std::vector<pid_t> start_hogs(int hogs, int cores) {
  std::vector<pid_t> out;
  for (int i = 0; i < hogs; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      pin(cores);
      volatile std::uint64_t spin = 0;
      for (;;) spin = spin + 1;
    }
    out.push_back(pid);
  }
  return out;
}

void stop(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

// One process: groups of the first pending pages until none is left; every
// completed page index goes to `done_fd`.
Tally work(const fs::path& lib, const std::string& job, const std::string& runner, bool retry, int done_fd) {
  Tally t;
  ocr::jobs::StoreSources sources;
  if (!retry) sources.lock_retry_budget = std::chrono::milliseconds(0);
  sources.on_locked = [&t] { ++t.locked_retries; };
  auto store = OcrJobStore::open(lib, sources);
  if (!store) die(store.error().message());
  const auto timed = [&t](auto&& write) {
    const auto start = std::chrono::steady_clock::now();
    auto r = write();
    t.longest_write = std::max(t.longest_write, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return r;
  };
  // A failed write gives the group up, as a paged run fails a group: its
  // pages are marked failed when that write goes through.
  const auto failed = [&](const ocr::jobs::JobError& e, const ocr::jobs::OcrPageClaim* claim) {
    ++(e.locked() ? t.lock_failures : t.other_failures);
    if (claim)
      (void)store->update_claimed_pages(*claim, kNow + 1, OcrPageStatus::Failed, std::string("E-BENCH"), e.message(),
                                        nullptr);
  };
  // Polls without a pending page while others hold the rest; a soak whose
  // groups failed may leave pages processing for good.
  std::size_t last_open = 0;
  int idle = 0;
  for (;;) {
    auto open = store->unresolved_pages(job);
    if (!open) die(open.error().message());
    const std::vector<std::uint32_t> pages = bench_ocr_jobs::first_pending_run(*open, kGroup);
    if (pages.empty()) {
      const bool held = std::any_of(open->begin(), open->end(),
                                    [](const auto& p) { return p.status == OcrPageStatus::Processing; });
      if (!held) return t;  // done, or only failed pages left
      idle = open->size() == last_open ? idle + 1 : 0;
      last_open = open->size();
      if (idle > 2000) return t;  // ten seconds without progress: held by a failed group
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    idle = 0;
    auto claim = timed([&] { return store->claim_pages(job, pages, kNow); });
    if (!claim) {
      failed(claim.error(), nullptr);
      continue;
    }
    if (!*claim) {
      ++t.lost_claims;
      continue;
    }
    if (auto r = timed([&] { return store->reserve_ai_windows(job, 1, kNow); }); !r) {
      failed(r.error(), &**claim);
      continue;
    }
    if (auto r = timed([&] { return store->reserve_answer_verifications(job, 1); }); !r) {
      failed(r.error(), &**claim);
      continue;
    }
    if (auto r = timed([&] { return store->renew_paged_runner(job, runner, kNow); }); !r) {
      failed(r.error(), &**claim);
      continue;
    }
    OcrJobStore::SeamKeys keys;
    for (std::uint32_t p : pages) keys[p] = {fmt::format("第{}页的题目", p)};
    if (auto r = timed([&] {
          return store->update_claimed_pages(**claim, kNow + 1, OcrPageStatus::Completed, std::nullopt, std::nullopt,
                                             &keys);
        });
        !r) {
      failed(r.error(), &**claim);
      continue;
    }
    for (std::uint32_t p : pages) (void)!::write(done_fd, &p, sizeof p);
    t.pages += static_cast<std::int64_t>(pages.size());
    ++t.groups;
  }
}

struct Soak {
  double seconds = 0;
  Tally total;
  std::int64_t done_twice = 0, lost = 0, claimed_twice = 0;
};

Soak soak(const fs::path& lib, int processes, std::uint32_t pages, int cores, bool retry) {
  std::string job, runner;
  {
    auto store = OcrJobStore::open(lib);
    if (!store) die(store.error().message());
    auto created = store->create_or_resume_with_budget(
        {.document_hash = "soak", .snapshot_ref = "snap/source.pdf", .provider_ident = "mineru_saas", .total_pages = pages},
        400);
    if (!created) die(created.error().message());
    job = created->job_id;
    auto lease = store->claim_paged_runner(job, kNow);
    if (!lease || !*lease) die("runner lease");
    runner = **lease;
  }
  int tallies[2], done[2];
  if (::pipe(tallies) != 0 || ::pipe(done) != 0) die("pipe");
  Soak out;
  out.seconds = seconds_of([&] {
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        pin(cores);
        ::close(tallies[0]);
        ::close(done[0]);
        const Tally t = work(lib, job, runner, retry, done[1]);
        (void)!::write(tallies[1], &t, sizeof t);
        std::_Exit(0);
      }
      children.push_back(pid);
    }
    ::close(tallies[1]);
    ::close(done[1]);
    std::vector<int> completions(pages, 0);
    std::uint32_t p = 0;
    while (::read(done[0], &p, sizeof p) == sizeof p)
      if (p < pages) ++completions[p];
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    for (int c : completions) {
      if (c > 1) ++out.done_twice;
      if (c == 0) ++out.lost;
    }
  });
  Tally t;
  while (::read(tallies[0], &t, sizeof t) == sizeof t) {
    out.total.pages += t.pages;
    out.total.groups += t.groups;
    out.total.lock_failures += t.lock_failures;
    out.total.other_failures += t.other_failures;
    out.total.lost_claims += t.lost_claims;
    out.total.locked_retries += t.locked_retries;
    out.total.longest_write = std::max(out.total.longest_write, t.longest_write);
  }
  ::close(tallies[0]);
  ::close(done[0]);
  auto store = OcrJobStore::open(lib);
  if (!store) die(store.error().message());
  auto stmt = store->connection().prepare("SELECT COUNT(*) FROM ocr_pages WHERE job_id = ?1 AND attempts > 1");
  if (!stmt || !stmt->bind(1, job) || !stmt->step()) die("attempts");
  out.claimed_twice = stmt->column_int64(0);
  return out;
}

void report(std::string_view label, const Soak& s, std::uint32_t pages) {
  fmt::print("{:<14} {:7.2f} s  {:6.0f} pages/s  groups {:4}  lost claims {:4}  locked writes retried {:4}  "
             "longest write {:6.3f} s\n",
             label, s.seconds, double(s.total.pages) / s.seconds, s.total.groups, s.total.lost_claims,
             s.total.locked_retries, s.total.longest_write);
  fmt::print("{:<14} pages done twice {}  claimed twice {}  lost {} of {}  groups failed for a lock {}  other failures {}{}\n",
             "", s.done_twice, s.claimed_twice, s.lost, pages, s.total.lock_failures, s.total.other_failures,
             s.done_twice + s.claimed_twice + s.lost + s.total.lock_failures + s.total.other_failures == 0 ? "" : "  FAIL");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 && *argv[1] ? fs::path(argv[1])
                                             : fs::temp_directory_path() / fmt::format("bench-ocr-soak-{}", ::getpid());
  const int hogs = argc > 2 ? std::atoi(argv[2]) : 30;
  const int cores = argc > 3 ? std::atoi(argv[3]) : 2;
  const int processes = argc > 4 ? std::atoi(argv[4]) : 8;
  const auto pages = static_cast<std::uint32_t>(argc > 5 ? std::atoi(argv[5]) : 2000);
  fs::remove_all(work);
  fmt::print("{} processes, one {}-page job, {} busy loops, all on cores 0-{}\n", processes, pages, hogs, cores - 1);
  const auto hog_pids = start_hogs(hogs, cores);
  const Soak with = soak(work / "retry", processes, pages, cores, true);
  const Soak without = soak(work / "no-retry", processes, pages, cores, false);
  stop(hog_pids);
  report("lock retry", with, pages);
  report("retry off", without, pages);
  fs::remove_all(work);
  const bool sound = with.done_twice + with.claimed_twice + with.lost + with.total.lock_failures + with.total.other_failures == 0;
  return sound ? 0 : 1;
}
