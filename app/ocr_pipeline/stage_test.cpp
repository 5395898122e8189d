// Staging page groups into a real staging folder and committing them to a
// real job database.
#include "app/ocr_pipeline/stage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/base/os/file.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/gate.hpp"
#include "app/import_model/store.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::pipeline::stage {
namespace {

using jobs::OcrPageStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::TempDir;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, so a
// comparison with expected text fails instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PagedIds, StableIdsAndPagePrefixes) {
  EXPECT_EQ(stable_paged_candidate_id("01jx", 0, 0), "ocr-01jx-p0-q0");
  EXPECT_EQ(stable_paged_candidate_id("01jx", 12, 3), "ocr-01jx-p12-q3");
  EXPECT_EQ(paged_candidate_prefix("01jx", 1), "ocr-01jx-p1-q");
  EXPECT_TRUE(stable_paged_candidate_id("01jx", 1, 5).starts_with(paged_candidate_prefix("01jx", 1)));
  // "ocr-01jx-p10-q0" departs from the prefix "ocr-01jx-p1-q" right after "p1", where one has '0'
  // and the other '-'.
  EXPECT_FALSE(stable_paged_candidate_id("01jx", 10, 0).starts_with(paged_candidate_prefix("01jx", 1)));
}

// Shared setup: a library root holding both the job database and the staging folder, a separate
// folder for cached images, and one twelve-page job. Member order matters: `store` is opened on
// `lib.path()` in its initializer, so `lib` has to be declared above it.
struct Staging : ::testing::Test {
  TempDir lib;
  TempDir cache;
  jobs::OcrJobStore store = jobs::OcrJobStore::open(lib.path()).value();
  plan::PagedOcrPlan run;
  import::ImportGate gate;

  void SetUp() override {
    run.root = lib.path();
    run.document_hash = std::string(64, 'b');
    run.job = store
                  .create_or_resume_with_budget({.document_hash = std::string(64, 'b'), .snapshot_ref = "s.pdf",
                                                 .provider_ident = "mathpix", .total_pages = 12},
                                                40)
                  .value();
    // The plan keeps a pointer to the fixture's mutex, so `gate` must live as long as `run` is
    // used for staging.
    run.import_gate = &gate.mutex;
    test_support::write_bytes(cache / "fig.png", "PNGBYTES");
    // Candidates refer to this image by its bare name, "fig.png"; the last field is where the
    // cached bytes are found.
    run.document.images.push_back({"images/fig.png", "fig.png", cache / "fig.png"});
  }

  const std::string& job_id() const { return run.job.job_id; }

  // Unwraps twice, once for the store's result and once for the claim inside it, so call it for
  // pages that nobody holds yet.
  jobs::OcrPageClaim claim(std::vector<std::uint32_t> pages) {
    return store.claim_pages(job_id(), pages, jobs::current_epoch().value()).value().value();
  }

  // Builds a candidate in memory and writes nothing. The seam text goes into both the question
  // body and the seam key, so a staged file or a database row can be traced back to its candidate.
  // The ordinal likewise serves both the id and the question index.
  plan::PreparedPagedCandidate candidate(std::uint32_t page, std::uint32_t ordinal, std::string seam,
                                         std::vector<std::string> images = {}) {
    plan::PreparedPagedCandidate c;
    c.candidate.item_id = stable_paged_candidate_id(job_id(), page, ordinal);
    c.candidate.tex = "题目 " + seam;
    c.candidate.source_type = "ocr";
    c.candidate.status = "pending";
    c.candidate.created_at = "2026-12-20T02:00:00Z";
    c.candidate.ocr = import::OcrCandidateMeta{.job_id = job_id(), .page_index = page, .question_index = ordinal};
    c.image_refs = std::move(images);
    c.window_json = R"({"questions":[]})";
    c.seam_key = std::move(seam);
    // Names the window file: index 2 ends up as windows/2.json.
    c.window_index = 2;
    return c;
  }

  // Claims the pages as a side effect, so they are Processing from here on. To stage the same
  // pages a second time, reuse or copy the group rather than building another one.
  plan::PreparedOcrPageGroup group(std::vector<std::uint32_t> pages, std::vector<plan::PreparedPagedCandidate> cs) {
    plan::PreparedOcrPageGroup g;
    g.plan.page_indices = pages;
    g.plan.text = "第一页\n\n第二页";
    g.claim = claim(pages);
    g.candidates = std::move(cs);
    return g;
  }

  fs::path dir(std::string_view id) const { return lib / ".pending-import" / std::string(id); }
  std::vector<std::string> seams(std::uint32_t page) { return store.completed_page_seam_keys(job_id(), page).value(); }
  // A page absent from the unresolved list counts as Completed. An index outside the job would
  // read as Completed too, so ask about real pages of the job.
  OcrPageStatus status(std::uint32_t page) {
    // Held in a local because looping directly over a value taken from a temporary result could
    // leave the range dangling.
    const auto pages = store.unresolved_pages(job_id()).value();
    for (const auto& p : pages)
      if (p.page_index == page) return p.status;
    return OcrPageStatus::Completed;
  }
};

TEST_F(Staging, StagesEveryFileThenCommitsThePagesWithTheirSeamKeys) {
  // Two candidates whose ids say page 3 but whose metadata does not: one has none, the other names
  // page 9. Both are staged, yet neither seam key is recorded for page 3, because the commit goes
  // by the metadata and not by the id.
  auto orphan = candidate(3, 2, "无元数据");
  orphan.candidate.ocr.reset();
  auto elsewhere = candidate(3, 3, "别处");
  elsewhere.candidate.ocr->page_index = 9;
  // Page 4 is claimed without any candidate; it must still complete, with an empty list of seam
  // keys.
  auto g = group({3, 4}, {candidate(3, 0, "甲", {"fig.png"}), candidate(3, 1, "乙"), std::move(orphan),
                          std::move(elsewhere)});
  auto ids = stage_ocr_page_group_reliably(run, g);
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(ids->size(), 4u);
  EXPECT_EQ(ids->front(), "ocr-" + job_id() + "-p3-q0");

  const fs::path first = dir(ids->front());
  // Inside the raw literal, \n is a backslash and an n: the page text's line breaks are expected
  // in their JSON-escaped form.
  EXPECT_EQ(read(first / "ocr_raw.json"), R"({"text":"第一页\n\n第二页"})");
  EXPECT_EQ(read(first / "seam-key.txt"), "甲");
  EXPECT_EQ(read(first / "windows" / "2.json"), R"({"questions":[]})");
  EXPECT_EQ(read(first / "assets" / "fig.png"), "PNGBYTES");
  // Compared with the candidate in `g`, since staging also fills in the run and source there; a
  // freshly built candidate would lack them.
  EXPECT_EQ(import::store::load_candidate(lib.path(), ids->front()).value(), g.candidates[0].candidate);
  EXPECT_FALSE(fs::exists(dir(ids->at(1)) / "assets"));
  EXPECT_THAT(read(import::event_log_path(lib.path())), HasSubstr(R"("event":"import.staged")"));
  // Staged but not committed: the pages are still the run's.
  EXPECT_EQ(status(3), OcrPageStatus::Processing);

  ASSERT_TRUE(complete_paged_ocr_page_group(lib.path(), g));
  EXPECT_EQ(status(3), OcrPageStatus::Completed);
  EXPECT_EQ(status(4), OcrPageStatus::Completed);
  EXPECT_THAT(seams(3), ElementsAre("甲", "乙"));
  EXPECT_TRUE(seams(4).empty());
}

// A page with no questions creates no staging folder, but its commit still has to run or the page
// would stay Processing.
TEST_F(Staging, AnEmptyGroupStagesNothingAndStillCommits) {
  auto g = group({0}, {});
  EXPECT_TRUE(stage_ocr_page_group_reliably(run, g).value().empty());
  EXPECT_FALSE(fs::exists(lib / ".pending-import"));
  ASSERT_TRUE(complete_paged_ocr_page_group(lib.path(), g));
  EXPECT_EQ(status(0), OcrPageStatus::Completed);
}

TEST_F(Staging, AFailureShowsNothingOfTheGroupAndLeavesWhatWasThere) {
  auto earlier = candidate(5, 0, "旧");
  // Saved directly, not through group staging, so this folder has no seam-key.txt. That absence
  // later tells the old folder from a replaced one.
  ASSERT_TRUE(import::store::save_candidate(lib.path(), earlier.candidate));
  auto g = group({5}, {candidate(5, 0, "新"), candidate(5, 1, "新二", {"fig.png"}), candidate(5, 2, "新三")});
  // The second picture-less candidate's record is the one that fails.
  auto records = std::make_shared<int>(0);
  // Deleting the temporary file just before its rename makes that rename fail. The count lets the
  // first record through and hits the second, so the failure comes with part of the group already
  // written. The shared pointer lets the non-mutable lambda advance the count.
  os::test_hooks::set_before_rename([records](const fs::path& tmp) {
    if (tmp.filename().string().starts_with(".candidate.tmp") && ++*records == 2) fs::remove(tmp);
  });
  auto r = stage_ocr_page_group_reliably(run, g);
  // Cleared before the assertions: a failing ASSERT returns at once and would leave the hook
  // active for later tests.
  os::test_hooks::set_before_rename(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "E-CMD-OCR-FAILED");
  EXPECT_THAT(r.error().to_string(), HasSubstr("E-CMD-OCR-STAGE: "));
  EXPECT_EQ(import::store::load_candidate(lib.path(), earlier.candidate.item_id).value(), earlier.candidate);
  EXPECT_FALSE(fs::exists(dir(earlier.candidate.item_id) / "seam-key.txt"));
  EXPECT_FALSE(fs::exists(dir(g.candidates[1].candidate.item_id)));
  EXPECT_EQ(test_support::names_in(lib / ".pending-import"), std::vector<std::string>{earlier.candidate.item_id});
  EXPECT_FALSE(fs::exists(import::event_log_path(lib.path())));

  // Staged again with no cleaning in between, the group takes the place of
  // the earlier one, which none of it copies.
  ASSERT_TRUE(stage_ocr_page_group_reliably(run, g));
  // The second run finds its own first result under the same ids, so three candidates remain
  // rather than six, and none is marked as a duplicate of its predecessor.
  ASSERT_TRUE(stage_ocr_page_group_reliably(run, g));
  EXPECT_EQ(read(dir(earlier.candidate.item_id) / "seam-key.txt"), "新");
  const auto shown = import::store::list_candidates(lib.path()).value();
  EXPECT_EQ(shown.size(), 3u);
  for (const auto& c : shown) EXPECT_FALSE(c.dup_hint) << c.item_id;
}

TEST_F(Staging, AMissingCachedImageFailsBeforeAnyFileIsWritten) {
  // One image is cached and one is not. The error names the missing one alone, and the good one
  // leaves no folder behind.
  auto g = group({6}, {candidate(6, 0, "甲", {"fig.png", "gone.png"})});
  auto r = stage_ocr_page_group_reliably(run, g);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), HasSubstr(R"(OCR 页缓存缺少候选引用的图片 ["gone.png"]，需重新 OCR)"));
  EXPECT_FALSE(fs::exists(dir(g.candidates[0].candidate.item_id)));
}

TEST_F(Staging, AnInterruptedGroupIsReplacedByPrefixAndRedoneOnce) {
  auto g = group({1}, {candidate(1, 0, "甲"), candidate(1, 1, "乙"), candidate(1, 2, "丙")});
  ASSERT_TRUE(stage_ocr_page_group_reliably(run, g));
  // Another page, another job, and a plain file named like a candidate.
  auto page10 = candidate(10, 0, "十");
  ASSERT_TRUE(import::store::save_candidate(lib.path(), page10.candidate));
  auto other = candidate(1, 0, "他");
  other.candidate.item_id = "ocr-otherjob-p1-q0";
  ASSERT_TRUE(import::store::save_candidate(lib.path(), other.candidate));
  const fs::path file = dir("ocr-" + job_id() + "-p1-q7");
  test_support::write_bytes(file, "x");
  // Three, not four: the plain file matches the page prefix but is not a folder. Page 10 and the
  // other job do not match the prefix.
  EXPECT_EQ(uncommitted_paged_group_staging(lib.path(), job_id(), std::vector<std::uint32_t>{1}).value().size(), 3u);

  // The process died before the commit; the next attempt, which finds two
  // questions on the page, stages them in the place of the three.
  auto again = g;
  again.candidates = {candidate(1, 0, "甲二"), candidate(1, 1, "乙二")};
  EXPECT_EQ(stage_ocr_page_group_reliably(run, again).value(),
            (std::vector<std::string>{again.candidates[0].candidate.item_id, again.candidates[1].candidate.item_id}));
  std::vector<std::string> page_one;
  const auto listed = import::store::list_candidates(lib.path()).value();
  for (const auto& c : listed)
    if (c.item_id.starts_with(paged_candidate_prefix(job_id(), 1))) page_one.push_back(c.tex);
  // The old third question, p1-q2, has no successor in the new attempt and must vanish as well,
  // not just the two ids that are overwritten.
  EXPECT_EQ(page_one, (std::vector<std::string>{"题目 甲二", "题目 乙二"}));
  EXPECT_TRUE(fs::exists(dir(page10.candidate.item_id)));
  EXPECT_TRUE(fs::exists(dir(other.candidate.item_id)));
  EXPECT_TRUE(fs::exists(file));

  // A root without a staging folder gives an empty list, not an error.
  TempDir empty;
  EXPECT_TRUE(uncommitted_paged_group_staging(empty.path(), job_id(), std::vector<std::uint32_t>{1}).value().empty());
}

TEST_F(Staging, FailingGroupsAndPlannedPages) {
  // Pages another worker holds are left alone.
  const std::vector<std::uint32_t> held{7};
  auto other = claim(held);
  EXPECT_FALSE(fail_planned_pages_if_claimable(store, job_id(), held, "超预算").value());
  EXPECT_EQ(status(7), OcrPageStatus::Processing);

  const std::vector<std::uint32_t> free{8};
  EXPECT_TRUE(fail_planned_pages_if_claimable(store, job_id(), free, "超预算").value());
  const auto failed = store.failed_pages().value();
  // One entry, page 8: the refused call on page 7 recorded no failure.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].last_error_code, "E-CMD-OCR-AI-BUDGET");
  EXPECT_EQ(failed[0].last_error_message, "超预算");

  // Only the claim is filled in, which is enough: failing a group works from the claim's pages and
  // lease, not from its plan or candidates.
  plan::PreparedOcrPageGroup g;
  g.claim = other;
  fail_paged_ocr_page_group(run, g, "E-CMD-OCR-STAGE", "候选或图片尚未可靠暂存，页面不会标记完成；可从页缓存恢复");
  EXPECT_EQ(status(7), OcrPageStatus::Failed);
  // A claim whose lease was lost writes nothing.
  g.claim.lease_token = "stale";
  g.claim.page_indices = {9};
  fail_paged_ocr_page_group(run, g, "E-CMD-OCR-STAGE", "x");
  EXPECT_EQ(status(9), OcrPageStatus::Pending);
}

TEST_F(Staging, ImagesAndTheirFailureNotes) {
  const std::vector<recognize::ExtractedImage> images{{"images/a.png", "a.png", "A"}};
  const ImageRefs refs{{"cand-1", {"a.png", "unknown.png"}}, {"Bad_Id", {"a.png"}}};
  // With no images at hand every reference is passed over, so nothing is attempted: no folder
  // appears, and even "Bad_Id" is not reported.
  EXPECT_TRUE(stage_candidate_images(import::store::pictures_in_staging_folder(lib.path()), refs, {}).empty());
  EXPECT_FALSE(fs::exists(dir("cand-1")));
  // "unknown.png" is still skipped silently, while the write for "Bad_Id" is now tried, fails and
  // is returned.
  EXPECT_EQ(stage_candidate_images(import::store::pictures_in_staging_folder(lib.path()), refs, images), (std::vector<ImageStagingFailure>{{"Bad_Id", "a.png"}}));
  EXPECT_EQ(read(dir("cand-1") / "assets" / "a.png"), "A");

  std::vector<import::CandidateQuestion> cs(2);
  cs[0].item_id = "x";
  cs[1].item_id = "y";
  cs[1].note = "旧备注";
  // Both failures of "y" are appended in list order below its existing note, one line each; the
  // entry for "none" matches no candidate and is dropped.
  const std::vector<ImageStagingFailure> failures{{"y", "p1.png"}, {"none", "q.png"}, {"y", "p2.png"}};
  apply_staging_failure_notes(cs, failures);
  EXPECT_FALSE(cs[0].note);
  EXPECT_EQ(cs[1].note,
            "旧备注\n图片 p1.png 暂存失败，正文中的 \\includegraphics{assets/p1.png} "
            "引用暂时指向不存在的文件，请人工核查原始文档或重新识别\n图片 p2.png 暂存失败，正文中的 "
            "\\includegraphics{assets/p2.png} 引用暂时指向不存在的文件，请人工核查原始文档或重新识别");
}

}  // namespace
}  // namespace lorvix::ocr::pipeline::stage
