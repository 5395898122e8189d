// Live preview benchmark, one run:
//  - a 10-page, 30-question plan re-rendered unchanged in one session (it
//    must write no file) against the engine compile of the same document
//    alone (world built, compiled and hashed, nothing else), the two
//    alternating call by call on the shared machine, median of each side;
//  - a one-question edit in the middle of the paper: time and pages written;
//  - list_exam_archives over 1,000 archived records with drift.
//
// bench_preview [iterations=30]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/exam/exam_manifest.hpp"
#include "app/exam/preview_document.hpp"
#include "app/exam/preview_sessions.hpp"
#include "app/exam/records.hpp"
#include "app/index/duplicates.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/render/preview.hpp"
#include "app/storage/library.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;

namespace {

// Sets the size of the library, the plan and the list of hashed ids alike; they have to agree, as
// the plan names each question by its number.
constexpr int kQuestions = 30;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Sorts its own copy and needs at least one value. An even count gives the upper middle one: 90
// values give index 45.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_preview: %s\n", what.c_str());
  std::exit(1);
}

// Names both the question's folder and the id inside its file, zero-padded to two digits: 6
// becomes q-06.
std::string qid(int i) { return fmt::format("q-{:02}", i); }

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // can be read straight afterwards.
  std::ofstream(p, std::ios::binary) << text;
}

// A library of 30 questions (choice and solve) that the translator takes.
void make_library(const fs::path& root) {
  fs::create_directories(root);
  if (!library::create_library(root, "基准库", "数学", "高中")) die("create library");
  for (int i = 1; i <= kQuestions; ++i) {
    // Every third question is a choice question, 10 of the 30; the other 20 are solve questions.
    // make_plan repeats this test to put each one under the matching heading.
    std::string body = i % 3 == 0 ? fmt::format(
                                        "下列各数中与 ${}$ 相等的是（ ）\n\\begin{{choices}}\n\\item* ${}+0$\n\\item ${}+1$\n"
                                        "\\item ${}+2$\n\\item ${}+3$\n\\end{{choices}}",
                                        i, i, i, i, i)
                                  : fmt::format("已知数列的第 ${}$ 项为 ${}$，求其前 ${}$ 项的和，并说明理由。", i, 2 * i, i);
    write_file(root / "items" / (qid(i) + ".q") / "source.lrq",
               fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
                           "\\begin{{question}}\n{}\n\\end{{question}}\n\n\\begin{{solution}}\n答案略。\n\\end{{solution}}\n",
                           qid(i), body));
  }
  // The scan also leaves the index on disk that main opens later for the content hashes.
  if (!scan_cmds::build_index(root)) die("scan");
}

exam::ExamPlanWire make_plan() {
  exam::ExamPlanWire p;
  p.name = "基准试卷";
  p.subject = "数学";
  p.variant = "student";
  p.groups.push_back({"一、选择题", "每题 3 分", {}});
  p.groups.push_back({"二、解答题", std::nullopt, {}});
  for (int i = 1; i <= kQuestions; ++i) {
    p.groups[i % 3 == 0 ? 0 : 1].items.push_back({qid(i), 3, 68});
    // Kept in step with the score of 3 given to each item, adding 90 over the 30 questions.
    p.total_score += 3;
  }
  return p;
}

// One stamp per page: the modification time in nanoseconds plus the inode number. A page rewritten
// in place changes the first, and one replaced by a new file normally changes the second even if
// the times were equal.
std::vector<std::int64_t> page_mtimes(const fs::path& folder, std::size_t count) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    struct stat st {};
    ::stat(exam::preview::preview_page_path(folder, i).c_str(), &st);
    out.push_back(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec + static_cast<std::int64_t>(st.st_ino));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 30;
  const fs::path work = fs::temp_directory_path() / fmt::format("lorvix-bench-preview-{}", ::getpid());
  const fs::path root = work / "lib";
  make_library(root);
  // Needs an existing path, so it follows make_library. Everything after this uses the resolved
  // path, with no symbolic links left in it.
  const fs::path lib = fs::canonical(root);
  const auto plan = make_plan();

  // Carries what is known of earlier renders from call to call. Reusing this object with the same
  // session name is what lets a later render find its pages unchanged.
  exam::preview::PreviewSessions sessions;
  auto t = Clock::now();
  // The first render of the session, timed on its own since it has to draw every page. Its page
  // count and files are what later steps are checked against.
  auto first = exam::preview::render_exam_preview_impl(sessions, lib, "bench", plan, std::nullopt);
  const double first_ms = ms_since(t);
  if (!first) die(first.error().text());
  const std::size_t pages = first->page_count;
  const fs::path folder = exam::preview::preview_output_dir(lib, "bench");

  // The baseline: the same document, compiled and hashed by the engine alone.
  auto core = exam_plan::ExamPlan::try_from(plan);
  // Flattened in group order, not by number: q-03, q-06 and so on to q-30, then q-01, q-02, q-04.
  // The baseline must see the questions in the plan's order to compile the same paper.
  std::vector<exam::preview::ResolvedQuestion> resolved;
  for (const auto& g : core->groups)
    for (const auto& item : g.items) resolved.push_back({item.qid, item.score, lib / "items" / (item.qid + ".q") / "source.lrq"});
  auto material = exam::preview::exam_document_material(lib, *core, resolved);
  if (!material) die(material.error().text());
  auto built = preview::build_preview_source(*material);
  if (!built) die(built.error().to_string());
  const preview::Stages stages{"document-render", "compile", "rasterize", std::chrono::milliseconds(60'000)};
  // Builds a new world on each call, so building it is part of the baseline's time. The source
  // built above is reused and its cost left out.
  auto engine_alone = [&] {
    auto world = world::LorvixWorld::create_with_question_sources(built->first, built->second, lib, lib);
    if (!world) die(world.error());
    std::function<Result<preview::PagedDocument, preview::PreviewError>(preview::Clock::time_point)> job =
        [&](preview::Clock::time_point deadline) { return preview::compile_paged_document(stages, *world, true, deadline); };
    auto doc = preview::run_with_budget<preview::PagedDocument>(stages.budget, stages.budget_ms, job);
    // A different page count would mean the two sides were not compiling the same document, and
    // the ratio would say nothing.
    if (!doc || doc->page_count != pages) die("engine compile");
  };

  // The machine is shared: the two sides alternate call by call, so that a
  // busy moment hits both; each side's median counts.
  const auto written_before = page_mtimes(folder, pages);
  // Untimed warm-up for the baseline; the other side has already had its first render.
  for (int i = 0; i < 3; ++i) engine_alone();
  std::vector<double> ours_ms, base_ms;
  // Three pairs per iteration, so the default of 30 gives 90 timings on each side.
  for (int i = 0; i < 3 * iterations; ++i) {
    t = Clock::now();
    auto r = exam::preview::render_exam_preview_impl(sessions, lib, "bench", plan, std::nullopt);
    ours_ms.push_back(ms_since(t));
    // Checked after the time is taken, so the check costs the measured side nothing.
    if (!r || r->refreshed_pages != 0) die("an unchanged render drew pages");
    t = Clock::now();
    engine_alone();
    base_ms.push_back(ms_since(t));
  }
  const double ours = median(ours_ms), base = median(base_ms);
  // A second proof that does not rely on the reported count: the stamps on disk must equal those
  // taken before the loop.
  if (page_mtimes(folder, pages) != written_before) die("an unchanged render wrote a page file");

  // One question edited in the middle of the paper.
  auto edited = plan;
  // Group 1 holds the questions not divisible by 3, so index 10 is q-16. Only its spacing changes;
  // the question's file stays as it was.
  edited.groups[1].items[10].spacing_after_mm = 64;
  std::vector<double> edit_ms;
  std::size_t edit_pages = 0;
  // Edited and original plan take turns, so each render differs from the one before. It must start
  // with the edited one, because the session last drew the original. The default of 30 gives 7
  // renders.
  for (int i = 0; i < std::max(3, iterations / 4); ++i) {
    const auto& p = i % 2 == 0 ? edited : plan;
    t = Clock::now();
    auto r = exam::preview::render_exam_preview_impl(sessions, lib, "bench", p, std::nullopt);
    edit_ms.push_back(ms_since(t));
    if (!r) die(r.error().text());
    // Keeps the largest number of pages redrawn by any of these renders, not the median.
    edit_pages = std::max(edit_pages, r->refreshed_pages);
  }

  // 1,000 archived records of the 30 questions, listed with drift.
  auto index = index::Index::open(lib);
  std::vector<std::string> ids;
  for (int i = 1; i <= kQuestions; ++i) ids.push_back(qid(i));
  auto hashes = index::content_hashes_for(*index, ids);
  for (int i = 0; i < 1000; ++i) {
    exam_manifest::ExamManifest m{.status = exam_manifest::ExamRecordStatus::Archived,
                                  .plan = plan,
                                  .created_at = 1'766'000'000 + i,
                                  .updated_at = 1'766'000'000 + i,
                                  .item_hashes = *hashes};
    // The id must be set before the path is asked for, as the path is derived from it. Distinct
    // ids, exam-000000 to exam-000999, keep the records from overwriting each other.
    m.plan.exam_id = fmt::format("exam-{:06}", i);
    write_file(exam_manifest::manifest_path(lib, *m.plan.exam_id), *exam_manifest::write_manifest(m));
  }
  std::vector<double> list_ms;
  std::size_t rows = 0;
  for (int i = 0; i < 5; ++i) {
    t = Clock::now();
    // Reading the manifests from disk is timed together with listing them.
    auto records = exam_manifest::read_manifests(lib);
    auto listed = exam::records::list_exam_archives(lib, *records);
    list_ms.push_back(ms_since(t));
    rows = listed.size();
    // Makes sure the listing really did the comparison with the stored hashes; without it a
    // listing that skipped the drift would look fast.
    if (!listed.front().drifted_qids) die("drift not computed");
  }

  std::printf("preview of %d questions, %zu pages\n", kQuestions, pages);
  std::printf("  first render (all pages drawn and written): %.1f ms\n", first_ms);
  // The zero is fixed text: a run in which an unchanged render wrote a page has already ended
  // above. The target is only printed.
  std::printf("  unchanged re-render: %.1f ms   engine compile alone: %.1f ms   ratio %.2f (target <= 1.10), files written 0\n",
              ours, base, ours / base);
  std::printf("  one-question edit: %.1f ms median, %zu of %zu pages drawn and written\n", median(edit_ms), edit_pages,
              pages);
  std::printf("list_exam_archives over %zu records: %.1f ms median\n", rows, median(list_ms));
  std::error_code ec;
  // The error_code form does not throw, so a failed clean-up cannot spoil a run whose figures are
  // already printed.
  fs::remove_all(work, ec);
  return 0;
}
