// Import store benchmark, each figure beside its baseline in the same run
// (best of the rounds, warm page cache):
//   - list_inbox_candidates over 2,000 candidates with ~2 KB of text each,
//     beside a bare loop that reads every candidate.json and parses it with nlohmann;
//   - the history of a 100,000-line event log, beside a bare read of its
//     lines each parsed with nlohmann (newest first, 200 kept, as the command);
//   - ImportBatchStore::update_file_status, beside its three statements
//     prepared once and run bare in one BEGIN IMMEDIATE each, both on WAL
//     files with synchronous=FULL: one of each in turn, medians compared.
//
// bench_import_store [work-dir] [rounds=5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/base/sqlite.hpp"
#include "app/import_model/batch.hpp"
#include "app/import_model/history.hpp"
#include "app/import_model/store.hpp"
#include "bench/support/timing.hpp"

namespace fs = std::filesystem;
using namespace lorvix;

using bench_support::best_of_both;
using bench_support::die;
using bench_support::median;
using bench_support::seconds_of;

namespace {

// Both times come in seconds and are printed as milliseconds. The verdict rests on their ratio
// alone: 0.012 s beside 0.010 s prints 1.20x, which passes a target of 1.3. A miss only appends
// OVER to the line; it does not stop the run or change the exit code.
void report(const char* what, double measured, const char* baseline_name, double baseline, double target) {
  const double ratio = measured / baseline;
  fmt::print("{:<44} {:9.3f} ms   {:<40} {:9.3f} ms   {:.2f}x (target <= {:.1f}x){}\n", what, measured * 1e3,
             baseline_name, baseline * 1e3, ratio, target, ratio <= target ? "" : "  OVER");
}

import::CandidateQuestion make_candidate(int i) {
  import::CandidateQuestion c;
  // Set first, because the body below repeats the id in its header. Six padded digits keep the ids
  // distinct and equally long over the 2,000 candidates.
  c.item_id = fmt::format("01hbench{:06}", i);
  std::string body = "%%LORVIX-META v=0.1\n%% id: " + c.item_id + "\n%% type: single_choice\n%% subject: 数学\n%%END-META\n";
  while (body.size() < 2048) body += "已知函数 $f(x)=\\frac{1}{2}x^2-a\\ln x$ 在区间 $(1,+\\infty)$ 上单调递增，求实数 $a$ 的取值范围。\n";
  c.tex = std::move(body);
  c.type = "single_choice";
  c.subject = "数学";
  c.confidence = 0.87;
  c.source_type = "text-ai";
  c.source_ref = "第三章.docx";
  // The indices 0, 10, 20 and so on are marked failed, so a tenth of the listing carries the other
  // status.
  c.status = i % 10 == 0 ? "failed" : "pending";
  // Each field is wrapped into its valid range, with days stopping at 28. Index 100 gives day 17
  // (1 + 100 % 28) at 04:40:40 (100 % 24, 100 % 60, 700 % 60).
  c.created_at = fmt::format("2024-05-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 28, i % 24, i % 60, (i * 7) % 60);
  c.lint = {import::LintItem{"V-META", "warning", 2, "缺少 answer"}};
  c.flags = {import::Flag{"ANSWER_PAIRING_UNCERTAIN", "答案区配对存疑", "warn"}};
  return c;
}

// The candidates are written once, untimed, through the store's own save_candidate. Both timed
// sides then read the same folder and change nothing in it.
void bench_listing(const fs::path& work, int rounds) {
  const fs::path lib = work / "list";
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i)
    if (auto r = import::store::save_candidate(lib, make_candidate(i)); !r) die(r.error().message());
  // Declared outside the two lambdas so that the counts of the last round can be checked after the
  // timing.
  std::size_t listed = 0, parsed = 0;
  const auto [store, bare] = best_of_both(rounds, [&] {
    auto all = import::store::list_inbox_candidates(lib);
    if (!all) die(all.error().message());
    listed = all->size();
  }, [&] {
    // The parsed documents are kept until the end of the pass, so the bare side also pays for
    // holding the whole list in memory.
    std::vector<nlohmann::json> all;
    for (const auto& e : fs::directory_iterator(lib / ".pending-import")) {
      auto bytes = os::read_regular_file(e.path() / "candidate.json");
      if (!bytes) die("read");
      all.push_back(nlohmann::json::parse(*bytes));
    }
    parsed = all.size();
  });
  // A side that read fewer candidates would look faster than it is, so both counts must match
  // before a ratio is printed.
  if (listed != kCount || parsed != kCount) die("listing lost candidates");
  report("list_inbox_candidates (2,000 x ~2 KB)", store, "bare read + nlohmann::json::parse", bare, 1.3);
}

// The log is written straight to the file, not through the import code, so the cost of appending
// events stays out of the figures.
void bench_history(const fs::path& work, int rounds) {
  const fs::path lib = work / "history";
  // An ofstream does not create missing folders, so this one has to exist before the log is
  // opened.
  fs::create_directories(lib / ".index");
  constexpr int kLines = 100000;
  {
    // The block around the stream closes it, and so flushes the last buffered lines, before either
    // timed side opens the file.
    std::ofstream out(lib / ".index/import-events.jsonl", std::ios::binary);
    for (int i = 0; i < kLines; ++i) {
      nlohmann::ordered_json r = nlohmann::ordered_json::object();
      r["count"] = i % 7;
      // The same test picks the event below, so a third of the lines are failures with a message
      // and the rest have an empty detail.
      r["detail"] = i % 3 == 0 ? std::string("E-CMD-IMPORT-PARSE: 无法解析第 ") + std::to_string(i) + " 题" : "";
      r["event"] = i % 3 == 0 ? "import.failed" : "import.staged";
      r["source_type"] = i % 2 ? "text-ai" : "ocr";
      r["ts"] = "2024-05-01T08:00:00Z";
      out << r.dump() << '\n';
    }
  }
  std::size_t kept = 0, bare_kept = 0;
  const auto [command, bare] = best_of_both(rounds, [&] {
    auto records = import::history::read_history(lib, std::nullopt);
    if (!records) die(records.error().to_string());
    kept = records->size();
  }, [&] {
    std::ifstream in(lib / ".index/import-events.jsonl", std::ios::binary);
    std::vector<nlohmann::json> records;
    // All lines are parsed although 200 are kept, which makes the baseline the cost of the full
    // log.
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    // The file is oldest first. Reversing before the cut keeps the newest lines, 99,999 down to
    // 99,800; cutting first would keep the oldest.
    std::reverse(records.begin(), records.end());
    records.resize(200);
    bare_kept = records.size();
  });
  if (kept != 200 || bare_kept != 200) die("history");
  report("import_history (100,000 lines)", command, "bare getline + nlohmann::json::parse", bare, 1.3);
}

// Each side has a database of its own, so neither waits for the other's lock. Both are created by
// ImportBatchStore::open and seeded with the same rows, which leaves the way of updating as the
// difference.
void bench_update(const fs::path& work, int rounds) {
  constexpr int kFiles = 200;
  const fs::path store_lib = work / "batch-store";
  const fs::path bare_lib = work / "batch-bare";
  auto store = import::batch::ImportBatchStore::open(store_lib);
  auto bare_store = import::batch::ImportBatchStore::open(bare_lib);
  if (!store || !bare_store) die("open");
  // One batch row and its 200 file rows, all pending. The batch id 'b' and the indices 0 to 199
  // are what both update lambdas address.
  auto seed = [](sqlite::Connection& c) {
    if (!c.exec("INSERT INTO import_batches VALUES ('b', 'ocr', 200, 'processing', 1, 1, NULL)")) die("seed");
    for (int i = 0; i < kFiles; ++i)
      if (!c.exec(fmt::format("INSERT INTO import_batch_files VALUES ('b', {}, '/s/{}.pdf', 'pending', NULL, NULL, 1, 1)", i, i)))
        die("seed");
  };
  seed(store->connection());
  // A reference into bare_store, which therefore has to outlive the bare_update calls.
  sqlite::Connection& bare = bare_store->connection();
  seed(bare);

  // One update of each in turn, so that the disk's varying sync times meet
  // both alike; the medians are compared.
  auto store_update = [&](int i, const char* status) {
    if (auto r = store->update_file_status("b", static_cast<std::uint32_t>(i), status, std::nullopt, 1); !r)
      die(r.error().message());
  };
  auto bare_update = [&](int i, const char* status) {
    // Takes the write lock at the start, so the count further down sees the row just updated and
    // no other writer can come between the statements.
    if (!bare.exec("BEGIN IMMEDIATE")) die("begin");
    {
      auto up = bare.prepare(
          "UPDATE import_batch_files SET status = ?1, error_message = ?2, candidate_count = ?3, updated_at = ?4 "
          "WHERE batch_id = ?5 AND file_index = ?6");
      if (!up || !up->bind_all(status, nullptr, 1, 1700000000, "b", i) || !up->run()) die("update");
    }
    // The batch counts as completed only if no file is pending or processing. In the first round
    // the update of file i leaves 199 - i files pending, so the status stays processing until file
    // 199. In a "processing" round it never becomes completed.
    const char* batch = "completed";
    {
      auto count = bare.prepare(
          "SELECT COALESCE(SUM(CASE WHEN status IN ('pending', 'processing') THEN 1 ELSE 0 END), 0), "
          "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) FROM import_batch_files WHERE batch_id = ?1");
      if (!count || !count->bind(1, "b") || !count->step()) die("count");
      if (count->column_int64(0) > 0) batch = "processing";
    }
    {
      auto up_batch = bare.prepare("UPDATE import_batches SET status = ?1, updated_at = ?2 WHERE batch_id = ?3");
      if (!up_batch || !up_batch->bind_all(batch, 1700000000, "b") || !up_batch->run()) die("batch");
    }
    if (!bare.exec("COMMIT")) die("commit");
  };
  // One entry per update, not per round: 5 rounds over 200 files give 1,000 samples a side.
  std::vector<double> store_times, bare_times;
  for (int r = 0; r < rounds; ++r) {
    // Alternating the status makes an update of a later round change the value the row already
    // holds.
    const char* status = r % 2 ? "processing" : "done";
    for (int i = 0; i < kFiles; ++i) {
      store_times.push_back(seconds_of([&] { store_update(i, status); }));
      bare_times.push_back(seconds_of([&] { bare_update(i, status); }));
    }
  }
  const double measured = median(store_times);
  const double baseline = median(bare_times);
  // The formatted label is a temporary; it lives until the end of this statement, which is long
  // enough for the pointer passed to report.
  report(fmt::format("update_file_status (median of {})", store_times.size()).c_str(), measured,
         "3 statements bare, BEGIN IMMEDIATE, FULL", baseline, 1.2);
}

}  // namespace

int main(int argc, char** argv) {
  // An empty first argument counts as none. The process id in the default name keeps two runs at
  // the same time out of each other's folder.
  const fs::path work = argc > 1 && *argv[1] ? fs::path(argv[1])
                                             : fs::temp_directory_path() / fmt::format("bench-import-store-{}", ::getpid());
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // The work folder is deleted whole here and again at the end, so the argument must not name a
  // folder with anything worth keeping.
  fs::remove_all(work);
  bench_listing(work, rounds);
  bench_history(work, rounds);
  bench_update(work, rounds);
  fs::remove_all(work);
  return 0;
}
