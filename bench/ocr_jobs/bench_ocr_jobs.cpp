// OCR job store benchmark, on WAL files with synchronous=FULL:
//   - claim_pages of a 10-page group then update_claimed_pages with seam keys,
//     beside the same statements prepared once and run bare in one BEGIN
//     IMMEDIATE each; one group of each in turn, medians compared (target
//     at most 1.3 times);
//   - one and four processes, each with its own store, working one
//     1,000-page job to the end: pages per second, SQLite busy waits (calls
//     of a busy handler with SQLite's own back-off) and claims lost to
//     another process.
//
// bench_ocr_jobs [work-dir] [rounds=5]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/sqlite.hpp"
#include "app/ocr_model/jobs.hpp"
#include "bench/ocr_jobs/pending_run.hpp"
#include "bench/support/timing.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using ocr::jobs::OcrJobStore;

using bench_support::die;
using bench_support::median;
using bench_support::seconds_of;

namespace {

// The clock handed to the store and the bare statements stands still apart from the + 1 at
// completion. A bare lease, set to kNow + 1800, therefore does not expire however long the run
// takes.
constexpr std::int64_t kNow = 1'700'000'000;
// Must divide the 1,000 pages evenly: the loops step by it and seam_keys fills a whole group from
// its first page, so the last one covers 990 to 999.
constexpr std::uint32_t kGroup = 10;


// Callers that want untouched pages pass a hash not yet used in that store, since the call may
// also resume an existing job.
std::string new_job(OcrJobStore& store, const std::string& hash, std::uint32_t pages) {
  auto job = store.create_or_resume_with_budget(
      {.document_hash = hash, .snapshot_ref = "snap/source.pdf", .provider_ident = "mineru_saas", .total_pages = pages},
      40);
  if (!job) die(job.error().message());
  return job->job_id;
}

// Seam keys of a group: two normalised question texts per page.
OcrJobStore::SeamKeys seam_keys(std::uint32_t first) {
  // Keyed by page index, as update_claimed_pages expects for the pages of the claim. The page
  // number goes into both texts, so no two pages share a key.
  OcrJobStore::SeamKeys keys;
  for (std::uint32_t p = first; p < first + kGroup; ++p)
    keys[p] = {fmt::format("已知函数f(x)=x^{}+2x+1求f(x)的最小值第{}页", p, p),
               fmt::format("设数列an的前n项和为Sn且Sn=2an-{}求通项公式", p)};
  return keys;
}

// Each side has its own database, so neither one's writes or file growth burden the other. The
// bare side is opened through OcrJobStore too, which gives it the same schema and connection
// settings.
void bench_group(const fs::path& work, int rounds) {
  auto store = OcrJobStore::open(work / "store");
  auto bare_store = OcrJobStore::open(work / "bare");
  if (!store || !bare_store) die("open");
  sqlite::Connection& bare = bare_store->connection();
  constexpr std::uint32_t kPages = 1000;

  // Two store calls, one to claim and one to complete, set against the two transactions of
  // bare_group.
  auto store_group = [&](const std::string& job, std::uint32_t first) {
    std::vector<std::uint32_t> pages(kGroup);
    for (std::uint32_t i = 0; i < kGroup; ++i) pages[i] = first + i;
    auto claim = store->claim_pages(job, pages, kNow);
    if (!claim || !*claim) die("claim");
    const auto keys = seam_keys(first);
    if (!store->update_claimed_pages(**claim, kNow + 1, ocr::jobs::OcrPageStatus::Completed, std::nullopt,
                                     std::nullopt, &keys))
      die("complete");
  };
  // Derives the job's status from its page rows. It runs inside the caller's open transaction, so
  // page and job changes are committed together.
  auto recompute = [&](const std::string& job, std::int64_t now) {
    std::int64_t rows = 0, completed = 0, failed = 0, open = 0;
    {
      auto stmt = bare.prepare(
          "SELECT COUNT(*), COALESCE(SUM(status = 'completed'), 0), COALESCE(SUM(status = 'failed'), 0), "
          "COALESCE(SUM(status IN ('pending', 'processing')), 0) FROM ocr_pages WHERE job_id = ?1");
      if (!stmt || !stmt->bind(1, job) || !stmt->step()) die("sums");
      rows = stmt->column_int64(0);
      completed = stmt->column_int64(1);
      failed = stmt->column_int64(2);
      open = stmt->column_int64(3);
    }
    // With 10 of 1,000 pages completed and 990 open the job is "processing"; with 990 completed,
    // 10 failed and none open it is "completed_with_errors". The test rows >= 1 keeps a job
    // without pages from counting as completed.
    const char* status = rows >= 1 && completed == rows ? "completed"
                         : open == 0 && failed >= 1     ? "completed_with_errors"
                                                        : "processing";
    auto up = bare.prepare("UPDATE ocr_jobs SET status = ?1, updated_at = ?2 WHERE job_id = ?3");
    if (!up || !up->bind_all(status, now, job) || !up->run()) die("status");
  };
  auto bare_group = [&](const std::string& job, std::uint32_t first) {
    // Distinct for each group of a job; the completing update finds its pages again by this token.
    const std::string token = fmt::format("tok{}", first);
    if (!bare.exec("BEGIN IMMEDIATE")) die("begin");
    for (std::uint32_t p = first; p < first + kGroup; ++p) {
      // A page can be claimed when it is pending or failed, or when its lease ran out before ?3,
      // the current time. Exactly one row must change, otherwise the page was not free and the
      // comparison is void.
      auto up = bare.prepare(
          "UPDATE ocr_pages SET status = 'processing', lease_until = ?1, lease_token = ?2, attempts = attempts + 1, "
          "updated_at = ?3 WHERE job_id = ?4 AND page_index = ?5 AND (status IN ('pending', 'failed') OR "
          "(status = 'processing' AND lease_until < ?3))");
      if (!up || !up->bind_all(kNow + 1800, token, kNow, job, p) || !up->run() || bare.changes() != 1) die("bare claim");
    }
    recompute(job, kNow);
    if (!bare.exec("COMMIT")) die("commit");
    // Built between the two transactions: the work is timed, but the write lock is not held
    // meanwhile.
    const auto keys = seam_keys(first);
    std::vector<std::string> json(kGroup);
    for (std::uint32_t i = 0; i < kGroup; ++i) json[i] = nlohmann::json(keys.at(first + i)).dump();
    if (!bare.exec("BEGIN IMMEDIATE")) die("begin");
    for (std::uint32_t i = 0; i < kGroup; ++i) {
      auto up = bare.prepare(
          "UPDATE ocr_pages SET status = ?1, lease_until = NULL, lease_token = NULL, last_error_code = ?2, "
          "last_error_message = ?3, seam_keys_json = ?4, updated_at = ?5 WHERE job_id = ?6 AND page_index = ?7 AND "
          "status = 'processing' AND lease_token = ?8");
      // Status and token must both still match the claim. Zero changed rows would mean that the
      // lease was lost.
      if (!up || !up->bind_all("completed", nullptr, nullptr, json[i], kNow + 1, job, first + i, token) || !up->run() ||
          bare.changes() != 1)
        die("bare complete");
    }
    recompute(job, kNow + 1);
    if (!bare.exec("COMMIT")) die("commit");
  };

  std::vector<double> store_times, bare_times;
  for (int r = 0; r < rounds; ++r) {
    // A new hash per round gives each side a job with all its pages pending, so every group does
    // the same kind of work.
    const std::string store_job = new_job(*store, fmt::format("h{}", r), kPages);
    const std::string bare_job = new_job(*bare_store, fmt::format("h{}", r), kPages);
    // Timing the two sides group by group spreads slow spells of the disk over both. Five rounds
    // of 100 groups give 500 samples a side.
    for (std::uint32_t first = 0; first < kPages; first += kGroup) {
      store_times.push_back(seconds_of([&] { store_group(store_job, first); }));
      bare_times.push_back(seconds_of([&] { bare_group(bare_job, first); }));
    }
  }
  const double measured = median(store_times), baseline = median(bare_times);
  const double ratio = measured / baseline;
  fmt::print("{:<52} {:8.3f} ms   {:<44} {:8.3f} ms   {:.2f}x (target <= 1.3x){}\n",
             fmt::format("claim + complete a 10-page group (median of {})", store_times.size()), measured * 1e3,
             "same statements bare, BEGIN IMMEDIATE, FULL", baseline * 1e3, ratio, ratio <= 1.3 ? "" : "  OVER");
}

// Sent through a pipe as raw bytes, so it must stay trivially copyable: no strings, containers or
// pointers. It must also stay small enough for one write to go through whole.
struct Tally {
  std::int64_t pages = 0, busy = 0, lost = 0;
};

// SQLite's own busy back-off (the one busy_timeout installs), counting calls.
int counting_busy(void* count, int n) {
  // kTotals[i] is the sum of the delays before call i. For n = 3 the delay is 10 ms after 8 ms of
  // waiting; past the table each call adds 100 ms, so n = 13 has waited 228 + 2 * 100 = 428 ms.
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  const int last = static_cast<int>(std::size(kDelays)) - 1;
  const int delay = n <= last ? kDelays[n] : kDelays[last];
  const int prior = n <= last ? kTotals[n] : kTotals[last] + kDelays[last] * (n - last);
  // Returning 0 tells SQLite to give up and report the database as busy; returning 1 makes it try
  // again. The sleep is refused if it would pass the time limit.
  if (prior + delay > sqlite::kBusyTimeoutMs) return 0;
  ++*static_cast<std::int64_t*>(count);
  sqlite3_sleep(delay);
  return 1;
}

// One worker: the first run of up to ten pending pages, claimed and completed,
// until none is left.
Tally work_job(const fs::path& lib, const std::string& job) {
  Tally t;
  auto store = OcrJobStore::open(lib);
  if (!store) die(store.error().message());
  // A connection has one busy handler, so this replaces any set when the store was opened. `t` is
  // declared before the store and so outlives it, which keeps the pointer to t.busy valid.
  sqlite3_busy_handler(store->connection().handle(), &counting_busy, &t.busy);
  for (;;) {
    auto open = store->unresolved_pages(job);
    if (!open) die(open.error().message());
    const std::vector<std::uint32_t> pages = bench_ocr_jobs::first_pending_run(*open, kGroup);
    if (pages.empty()) {
      // No unresolved page at all means the job is finished. Otherwise the loop asks again at
      // once, without a pause.
      if (open->empty()) return t;
      continue;  // only pages held by others: wait for them to finish
    }
    auto claim = store->claim_pages(job, pages, kNow);
    if (!claim) die(claim.error().message());
    // The pages were read as pending outside the claim's transaction, so another process can take
    // them in between. That is no error: count it and read the list afresh.
    if (!*claim) {
      ++t.lost;
      continue;
    }
    const auto keys = seam_keys(pages.front());
    if (auto done = store->update_claimed_pages(**claim, kNow + 1, ocr::jobs::OcrPageStatus::Completed, std::nullopt,
                                                std::nullopt, &keys);
        !done)
      die(done.error().message());
    // Counted after the completion succeeded, so the sum over all processes can be checked against
    // the job's size.
    t.pages += static_cast<std::int64_t>(pages.size());
  }
}

void bench_processes(const fs::path& work, int processes, int rounds) {
  double best = 1e300;
  Tally total_best;
  for (int r = 0; r < rounds; ++r) {
    // A new store for each process count and round, so no run starts with completed pages or a
    // grown file.
    const fs::path lib = work / fmt::format("shared-{}-{}", processes, r);
    std::string job;
    {
      // The block closes the parent's store before the forks, because an SQLite connection must
      // not be carried into a child process. Each worker opens its own.
      auto store = OcrJobStore::open(lib);
      if (!store) die("open");
      job = new_job(*store, "h", 1000);
    }
    int results[2];
    if (::pipe(results) != 0) die("pipe");
    Tally total;
    // The time covers starting the processes, opening their stores and waiting for the slowest one
    // to exit.
    const double secs = seconds_of([&] {
      std::vector<pid_t> children;
      for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          const Tally t = work_job(lib, job);
          (void)!::write(results[1], &t, sizeof t);
          // Leaves without flushing stdio or running exit handlers, so the child does not print
          // the parent's buffered output a second time.
          std::_Exit(0);
        }
        children.push_back(pid);
      }
      // Waiting before reading is possible because the tallies, 24 bytes each, fit in the pipe's
      // buffer and no child blocks on its write.
      for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    });
    ::close(results[1]);
    // The loop ends at end of file, which comes once every write end is closed: the children's by
    // their exit, the parent's just above. With that one open, read would block.
    Tally t;
    while (::read(results[0], &t, sizeof t) == sizeof t) {
      total.pages += t.pages;
      total.busy += t.busy;
      total.lost += t.lost;
    }
    ::close(results[0]);
    // A sum above 1,000 means that a page was completed twice, a sum below it that one was left
    // out.
    if (total.pages != 1000) die(fmt::format("{} pages completed", total.pages));
    // Time and tallies are kept together, so the busy waits and lost claims printed belong to the
    // fastest round.
    if (secs < best) {
      best = secs;
      total_best = total;
    }
  }
  fmt::print("{} process{} working one 1,000-page job to the end: {:8.0f} pages/s ({:.3f} s), {} busy waits, "
             "{} claims lost (best of {})\n",
             processes, processes == 1 ? "" : "es", 1000 / best, best, total_best.busy, total_best.lost, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 && *argv[1] ? fs::path(argv[1])
                                             : fs::temp_directory_path() / fmt::format("bench-ocr-jobs-{}", ::getpid());
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Empties the directory, also one given as an argument, before and after the run; its earlier
  // contents are lost.
  fs::remove_all(work);
  bench_group(work, rounds);
  // One process alone shows the rate without competition, against which the run with four can be
  // read.
  bench_processes(work, 1, rounds);
  bench_processes(work, 4, rounds);
  fs::remove_all(work);
  return 0;
}
