// Inbox and approval benchmark, each figure beside its baseline in the same
// run (best of the rounds, the two taking turns, warm page cache):
//   - inbox_list_impl (as on the window's thread) over 2,000 staged
//     candidates, 1,000 questions tagged needs_review and 500 failed OCR
//     pages, beside its bare reads: every candidate.json read and parsed
//     with nlohmann, the tag statement and the failed-page statement;
//   - one interactive approval with two staged images, beside a bare
//     exclusive create with fsync, two atomic copies and index_file;
//   - a batch approval for review of 200 candidates, beside 200 bare
//     atomic writes each followed by index_file;
//   - the listing of an empty inbox in generated libraries of 10,000 and
//     50,000 questions (kept between runs), and its look-up of the tagged
//     questions alone, beside every question's tags read bare; each within
//     0.2 s. With "old" the look-up's former statement is timed at 10,000
//     too (about a minute).
//
// bench_inbox [work-dir] [rounds=3] [old]
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/import/approve.hpp"
#include "app/import/commands.hpp"
#include "app/import/inbox.hpp"
#include "app/import_model/clock.hpp"
#include "app/import_model/store.hpp"
#include "app/index/query_fragments.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/ocr_model/jobs.hpp"
#include "app/plugin/hooks.hpp"
#include "app/storage/library.hpp"
#include "bench/library_gen.hpp"
#include "bench/support/timing.hpp"

namespace fs = std::filesystem;
using namespace lorvix;

using bench_support::best_of_both;
using bench_support::die;
using bench_support::seconds_of;

namespace {

// Takes seconds and prints milliseconds. The target is a ratio to the baseline, and missing it
// marks the line without stopping the run.
void report(const char* what, double measured, const char* baseline_name, double baseline, double target) {
  const double ratio = measured / baseline;
  fmt::print("{:<40} {:9.3f} ms   {:<44} {:9.3f} ms   {:.2f}x (target <= {:.1f}x){}\n", what, measured * 1e3,
             baseline_name, baseline * 1e3, ratio, target, ratio <= target ? "" : "  OVER");
}

// `extra` lands directly before the END-META line, so it must consist of whole header lines, each
// with its own newline. The body is filled to at least 1,500 bytes, overshooting by less than one
// sentence line.
std::string question(std::string_view id, std::string_view extra = "") {
  std::string body = fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n{}%%END-META\n\n"
                                 "\\begin{{question}}\n",
                                 id, extra);
  while (body.size() < 1500) body += "已知函数 $f(x)=\\frac{1}{2}x^2-a\\ln x$ 在区间 $(1,+\\infty)$ 上单调递增，求 $a$ 的取值范围。\n";
  return body + "\\end{question}\n";
}

import::CandidateQuestion candidate(std::string id, std::string tex, std::string source_type, int i) {
  import::CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = std::move(tex);
  c.confidence = 0.9;
  c.source_type = std::move(source_type);
  c.source_ref = "第三章.pdf";
  c.status = "pending";
  // The pattern repeats every 840 indices (the least common multiple of 28, 24 and 60), so a
  // listing of 2,000 candidates also meets equal times.
  c.created_at = fmt::format("2024-05-{:02}T{:02}:{:02}:00Z", 1 + i % 28, i % 24, i % 60);
  c.lint = {import::LintItem{"V-META", "warning", 2, "缺少 answer"}};
  return c;
}

// Unwraps a result or ends the run with its error. The branch is picked at compile time by what
// the error type offers: conversion to a string, a text() method, or neither, in which case only
// `what` is printed. The value is moved out, so a result passed by name is spent afterwards.
template <class R>
auto must(R&& r, const char* what) {
  if (!r) {
    if constexpr (requires { std::string(r.error()); }) die(fmt::format("{}: {}", what, r.error()));
    else if constexpr (requires { r.error().text(); }) die(fmt::format("{}: {}", what, r.error().text()));
    else die(what);
  }
  return std::move(*r);
}

using IndexSlot = PoisonMutex<std::optional<index::Index>>;

// Expects a library that already holds the 1,000 tagged questions and an index built over them; it
// adds the candidates and the failed pages itself. All of this is set up once, since listing
// leaves it as it is.
void bench_listing(const fs::path& root, index::Index& idx, int rounds) {
  for (int i = 0; i < 2000; ++i) {
    // Odd indices become ocr candidates and even ones text-ai, so the listing meets both sources.
    auto c = candidate(fmt::format("cand-{:05}", i), question(fmt::format("c-{:05}", i)), i % 2 ? "ocr" : "text-ai", i);
    if (!import::store::save_candidate(root, c)) die("save candidate");
  }
  auto jobs = must(ocr::jobs::OcrJobStore::open(root), "job store");
  auto job = must(jobs.create_or_resume_with_budget({"hash-bench", "snap", "mineru_saas", 500}, 40), "job");
  std::vector<std::uint32_t> pages(500);
  for (std::uint32_t p = 0; p < 500; ++p) pages[p] = p;
  // Fails the 500 pages, numbered from 0, in one call.
  if (!jobs.set_pages_status(job.job_id, pages, ocr::jobs::OcrPageStatus::Failed, "E-CMD-OCR-COVERAGE", "整文档 OCR 失败",
                             1'700'000'000))
    die("fail pages");

  std::size_t listed = 0;
  auto measured = [&] {
    auto items = must(import::inbox::inbox_list_impl(root, idx), "inbox_list_impl");
    listed = items.size();
  };
  // Does the three reads one after the other without merging or sorting them into inbox items.
  auto baseline = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root / import::store::kStagingDir)) {
      auto bytes = os::read_regular_file(e.path() / "candidate.json");
      if (!bytes) continue;
      // Adds up the members of each document, not the documents. The sum only serves to show that
      // something was read.
      n += nlohmann::json::parse(*bytes).size();
    }
    n += must(idx.questions_with_tag("needs_review"), "tag statement").size();
    // The job store is opened anew in each pass, so opening it is part of the baseline.
    n += must(ocr::jobs::OcrJobStore::open(root), "job store").failed_pages()->size();
    if (n == 0) die("baseline read nothing");
  };
  auto [m, b] = best_of_both(rounds, measured, baseline);
  // 2,000 candidates, 1,000 tagged questions and 500 failed pages. The exact count means that this
  // has to run before the approval benchmarks change the library.
  if (listed != 3500) die(fmt::format("listed {} items", listed));
  report("inbox_list (3,500 items)", m, "bare reads and the two statements", b, 1.3);
}

// Approving uses up what was staged, so each round needs 40 fresh candidates, prepared untimed.
// The slot must already hold an index, because both sides dereference it without a test.
void bench_approve(const fs::path& root, IndexSlot& slot, int rounds) {
  constexpr int kPerRound = 40;
  // Filler bytes in place of a picture: only the size matters to the copies being compared.
  const std::string png(24 * 1024, 'p');
  // Runs on across rounds, so an id that was approved is not staged a second time: the first
  // staging takes 0 to 39, the next 40 to 79.
  int serial = 0;
  std::vector<std::string> ids;
  auto stage = [&] {
    ids.clear();
    for (int i = 0; i < kPerRound; ++i, ++serial) {
      const std::string id = fmt::format("appr-{:05}", serial);
      // The media line names the two files staged just below, so the question and its images
      // agree.
      auto c = candidate(id, question("q-" + id, "%% media: [a.png, b.png]\n"), "text-ai", serial);
      if (!import::store::save_candidate(root, c)) die("save candidate");
      if (!import::store::stage_candidate_asset(root, id, "a.png", png) ||
          !import::store::stage_candidate_asset(root, id, "b.png", png))
        die("stage image");
      ids.push_back(id);
    }
  };
  plugin::PassThroughHooks hooks;
  auto measured = [&] {
    for (const std::string& id : ids) {
      // Preparing happens before the turn is taken and the index locked, so the lock is held for
      // the commit alone. The turn is passed on to commit_approval and lasts until the end of the
      // iteration.
      auto prepared = must(import::approve::prepare_approval(root, id, &hooks), "prepare");
      const auto turn = must(import::approve::take_approval_turn(root, os::monotonic_now()), "turn");
      // Locked and released for each approval, whereas the baseline holds the lock for its whole
      // pass.
      auto guard = slot.lock_or_recover();
      must(import::approve::commit_approval(root, id, false, false, prepared, **guard, turn), "approve");
    }
  };
  // Counts separately from serial, since the bare questions have ids of their own and the
  // exclusive create needs a path that does not exist yet.
  int bare = 0;
  auto baseline = [&] {
    auto guard = slot.lock_or_recover();
    for (int i = 0; i < kPerRound; ++i, ++bare) {
      const std::string qid = fmt::format("bare-{:05}", bare);
      const std::string rel = fmt::format("items/{}.q/source.lrq", qid);
      const fs::path dir = root / "items" / (qid + ".q");
      // Creates the question's folder along with assets, which both the create and the two copies
      // below need.
      fs::create_directories(dir / "assets");
      const std::string text = question(qid);
      if (!import::commands::create_only_write(root / rel, text)) die("bare create");
      const fs::path staged = root.parent_path() / "aside" / ids[static_cast<std::size_t>(i)];
      if (!os::atomic_copy(staged / "a.png", dir / "assets/a.png") ||
          !os::atomic_copy(staged / "b.png", dir / "assets/b.png"))
        die("bare copy");
      // The index takes the text together with its fragments, so splitting them is timed as part
      // of the bare work.
      std::vector<std::string> fragments;
      scan_cmds::split_fragments(text, fragments);
      if (!(*guard)->index_file(root / rel, rel, text, fragments)) die("bare index");
    }
  };
  // The bare run copies from the staged folders the measured run removes:
  // it copies them aside first (untimed), and the two take turns in going first.
  const fs::path aside = root.parent_path() / "aside";
  // Copies the contents of each assets folder straight into a folder named after the id, which is
  // why the baseline reads a.png without an assets level. The old copies are removed first, so
  // only the current round's images remain.
  auto keep_aside = [&] {
    fs::remove_all(aside);
    fs::create_directories(aside);
    for (std::size_t i = 0; i < ids.size(); ++i)
      fs::copy(root / import::store::kStagingDir / ids[i] / "assets", aside / ids[i]);
  };
  // The order inside the setup matters: stage fills ids, and keep_aside copies the folders they
  // name.
  auto [a, b] = best_of_both(rounds, measured, baseline, [&] {
    stage();
    keep_aside();
  });
  report("import_approve with two images (x40)", a, "exclusive create+fsync, two copies, index_file", b, 1.2);
}

// As with the single approvals, a round consumes its candidates, so stage writes 200 new ones with
// fresh ids before the timing.
void bench_batch(const fs::path& root, IndexSlot& slot, int rounds) {
  constexpr int kBatch = 200;
  int serial = 0;
  std::vector<std::string> ids;
  auto stage = [&] {
    ids.clear();
    for (int i = 0; i < kBatch; ++i, ++serial) {
      const std::string id = fmt::format("batch-{:05}", serial);
      auto c = candidate(id, question("r-" + id), "ocr", serial);
      if (!import::store::save_candidate(root, c)) die("save candidate");
      ids.push_back(id);
    }
  };
  auto measured = [&] {
    // The slot itself is passed and no guard is held here, unlike in the baseline, which locks it
    // once for all 200 writes.
    auto out = must(import::approve::approve_batch_for_review(root, ids, slot, os::monotonic_now()), "batch");
    // A batch can succeed in part. Fewer than 200 successes would make the time meaningless, so
    // the run ends with the first error, if there is one.
    if (out.succeeded.size() != kBatch) die(fmt::format("batch: {}", out.failed.empty() ? "" : out.failed[0].error));
  };
  int bare = 0;
  auto baseline = [&] {
    auto guard = slot.lock_or_recover();
    for (int i = 0; i < kBatch; ++i, ++bare) {
      const std::string qid = fmt::format("bbare-{:05}", bare);
      const std::string rel = fmt::format("items/{}.q/source.lrq", qid);
      fs::create_directories(root / "items" / (qid + ".q"));
      // The bare questions carry the review tag and an import key as well, so the index takes in
      // headers with those lines too.
      const std::string text = question(qid, "%% tags: [needs_review]\n%% ocr_import_key: k\n");
      if (!os::atomic_write(root / rel, text)) die("bare write");
      std::vector<std::string> fragments;
      scan_cmds::split_fragments(text, fragments);
      if (!(*guard)->index_file(root / rel, rel, text, fragments)) die("bare index");
    }
  };
  auto [m, b] = best_of_both(rounds, measured, baseline, stage);
  report("batch approval for review (200)", m, "200 atomic writes + index_file", b, 1.3);
}

// The library of `questions` generated questions, none tagged for review,
// nothing staged: an empty inbox.
void bench_large_library(int questions, int rounds, bool old_statement) {
  // One folder per size, outside the work folder, so main's clean-up leaves it for the next run.
  const fs::path root = fs::path(LORVIX_BENCH_INBOX_LIBRARIES) / std::to_string(questions);
  const bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
  bench_library::keep_or_generate(gen, root, questions, bench_library::question_folder_path);
  // Written only when missing, since a kept library has its marker from an earlier run.
  if (!fs::exists(root / ".lorvixlib") && !library::create_library(root, "基准库", "数学", "高中"))
    die("create the library's marker");
  auto scanned = must(scan_cmds::build_index(root), "scan");
  // Refers into `scanned`, which has to stay alive as long as the lambdas use the index. The scan
  // runs each time, also for a kept library, and is not timed.
  index::Index& idx = scanned.index;

  // Starts at 1 so that the test for an empty inbox passes only if a listing really set it to 0.
  std::size_t listed = 1;
  auto listing = [&] { listed = must(import::inbox::inbox_list_impl(root, idx), "inbox_list_impl").size(); };
  auto look_up = [&] { listed = must(idx.questions_with_tag("needs_review"), "tag look-up").size(); };
  auto bare = [&] {
    // Reads the tags column straight from the table's stored rows: the least a look-up does if it
    // visits every question.
    auto stmt = must(idx.conn().prepare_uncached("SELECT c6 FROM questions_content"), "bare tags");
    std::size_t rows = 0;
    while (*stmt.step() == sqlite::Step::row) ++rows;
    // Fewer rows than questions would mean a baseline that read only part of the library.
    if (rows < static_cast<std::size_t>(questions)) die("bare tags read too few rows");
  };
  // Works for whole thousands only: 10000 / 1000 gives 10, printed as "10,000".
  const std::string size = fmt::format("{},000", questions / 1000);
  auto [l, b] = best_of_both(rounds, listing, bare);
  // Has to come before the second timing, in which look_up writes to the same variable.
  if (listed != 0) die(fmt::format("the inbox of a library without tagged questions lists {} items", listed));
  // Judged by a fixed limit of 0.2 s and not by a ratio, so report is not used; the bare read is
  // printed for comparison.
  fmt::print("{:<40} {:9.3f} ms   {:<44} {:9.3f} ms   (target <= 200 ms){}\n",
             "inbox_list, empty (" + size + " questions)", l * 1e3, "every question's tags read bare", b * 1e3,
             l <= 0.2 ? "" : "  OVER");
  auto [t, b2] = best_of_both(rounds, look_up, bare);
  fmt::print("{:<40} {:9.3f} ms   {:<44} {:9.3f} ms\n", "  its tag look-up alone", t * 1e3,
             "every question's tags read bare", b2 * 1e3);
  // Timed once instead of as the best of the rounds, because a single pass takes so long.
  if (old_statement) {
    const double took = seconds_of([&] {
      auto stmt = must(idx.conn().prepare_uncached(
                           "SELECT d.qid, d.raw FROM docs d WHERE src_file NOT IN (SELECT path FROM files WHERE "
                           "tombstoned=1) AND EXISTS (SELECT 1 FROM questions q WHERE q.qid=d.qid AND q.tags LIKE ?1 "
                           "ESCAPE '\\') ORDER BY d.qid"),
                       "old statement");
      if (!stmt.bind(1, index::tag_like_pattern("needs_review"))) die("bind");
      // Stepping to the end makes SQLite produce all the rows; their values are not needed.
      while (*stmt.step() == sqlite::Step::row) {
      }
    });
    fmt::print("{:<40} {:9.3f} ms\n", "  the former look-up, through the FTS table", took * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // This folder is deleted both before and after the run, so it must not hold anything else.
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "lorvix-bench-inbox";
  // At least one round, even if the argument is not a number, for which atoi gives 0.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::remove_all(work);
  const fs::path root = work / "lib";
  fs::create_directories(root);
  if (!library::create_library(root, "基准库", "数学", "高中")) die("create library");
  // These questions must be on disk before the scan below, which is how they reach the index and
  // the listing's count.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = fmt::format("tagged-{:04}", i);
    const std::string text = question(id, fmt::format("%% tags: [needs_review]\n%% ocr_import_key: key-{:04}\n", i));
    fs::create_directories(root / "items" / (id + ".q"));
    if (!os::atomic_write(root / "items" / (id + ".q") / "source.lrq", text)) die("write question");
  }
  IndexSlot slot;
  {
    auto scanned = must(scan_cmds::build_index(root), "scan");
    *slot.lock_or_recover() = std::move(scanned.index);
  }
  {
    // The block ends the lock before the approval benchmarks, which lock the slot themselves.
    auto guard = slot.lock_or_recover();
    bench_listing(root, **guard, rounds);
  }
  // The approvals come after the listing because they add questions to the same library and index.
  bench_approve(root, slot, rounds);
  bench_batch(root, slot, rounds);
  fs::remove_all(work);
  // Recognised only as the third argument, so the work folder and the rounds have to be given
  // before it.
  const bool old_statement = argc > 3 && std::string_view(argv[3]) == "old";
  bench_large_library(10'000, rounds, old_statement);
  // The former statement is left out at this size whatever the arguments say.
  bench_large_library(50'000, rounds, false);
  return 0;
}
