// The OCR clock, and the job store on real SQLite files: jobs and pages,
// claims and their leases, budgets, seam keys, row checks, the migration of
// an older file, and processes sharing one job.
#include "app/ocr_model/jobs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::ocr::jobs {
namespace {

using test_support::TempDir;

// epoch_of takes its instant as an argument, so the limits can be tested without touching the
// system clock.
TEST(OcrClock, WholeSecondsAfterTheEpochOnly) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // Fractions are cut off, not rounded: 1700000000.999 s gives 1700000000.
  EXPECT_EQ(epoch_of(epoch + seconds(1700000000) + milliseconds(999)).value(), 1700000000);
  // Half a second after the epoch is still whole second 0, so it is refused with the same reason
  // as the epoch itself.
  EXPECT_EQ(epoch_of(epoch + milliseconds(500)).error().message(),
            "E-CMD-OCR-CLOCK: 读取系统时间失败（时钟为 Unix 纪元起点）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试");
  // An earlier instant gets a reason of its own, which gives the distance to the epoch with nine
  // decimals: 1500 ms reads 1.500000000.
  EXPECT_EQ(epoch_of(epoch - milliseconds(1500)).error().message(),
            "E-CMD-OCR-CLOCK: 读取系统时间失败（时钟早于 Unix 纪元 1.500000000 秒）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试");
  EXPECT_EQ(to_app_error(epoch_of(epoch).error()).code(), "E-CMD-IO");
}

// Lease expectations are written relative to this instant. A page claimed at kNow, for example, is
// held up to and including 1700001800.
constexpr std::int64_t kNow = 1'700'000'000;

// A store whose clock reads `now` and whose tokens count up: "t1", "t2", …
struct Sources {
  // Shared with the stores made from it, so a test can set *sources_.now after opening a store and
  // the store reads the new time. Methods that take `now` as an argument use that argument
  // instead.
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kNow);
  // Job ids and lease tokens come from this one counter. The first job of a test is therefore
  // "t1", and the first claim after it holds "t2".
  std::shared_ptr<int> issued = std::make_shared<int>(0);
  StoreSources make() const {
    // The lambdas capture copies of the shared pointers, not this object. The retry budget and the
    // lock hook keep their defaults.
    return StoreSources{.now = [n = now]() -> Result<std::int64_t, ClockError> { return *n; },
                        .token = [i = issued] { return "t" + std::to_string(++*i); }};
  }
};

// GoogleTest builds a new fixture for each test, so each starts with its own library folder and a
// token count of zero. That is what lets the tests write "t1" as a literal.
class JobStore : public ::testing::Test {
 protected:
  OcrJobStore open() { return OcrJobStore::open(lib_.path(), sources_.make()).value(); }
  // With a hash whose job is unfinished this returns that job, and `pages` and `budget` have no
  // effect. A test that needs a second job must pass another hash.
  OcrJob create(OcrJobStore& s, std::string hash = "h1", std::uint32_t pages = 5, std::uint32_t budget = 40) {
    return s.create_or_resume_with_budget({.document_hash = std::move(hash), .snapshot_ref = "snap/a.pdf",
                                           .provider_ident = "mineru_saas", .total_pages = pages},
                                          budget)
        .value();
  }
  // Reads the first column of the first row. Queries without a job id in them rely on the test
  // having a single job, or on an aggregate.
  std::int64_t scalar(OcrJobStore& s, const std::string& sql) {
    auto stmt = s.connection().prepare(sql).value();
    EXPECT_EQ(stmt.step().value(), sqlite::Step::row) << sql;
    return stmt.column_int64(0);
  }
  // None means the column is SQL NULL. A query without a row is a test failure instead.
  std::optional<std::string> text(OcrJobStore& s, const std::string& sql) {
    auto stmt = s.connection().prepare(sql).value();
    EXPECT_EQ(stmt.step().value(), sqlite::Step::row) << sql;
    return stmt.column_optional_text(0);
  }
  // Writes around the store, so the job status is not recomputed and no lease is checked. The
  // assertion leaves this helper only; the calling test goes on.
  void exec(OcrJobStore& s, const std::string& sql) { ASSERT_TRUE(s.connection().exec(sql)) << sql; }
  OcrJobStatus job_status(OcrJobStore& s, const std::string& id) { return s.load_job(id).value()->status; }
  // The dereference needs a row with a status, so ask only for pages that exist.
  std::string page_status(OcrJobStore& s, const std::string& id, std::uint32_t page) {
    return *text(s, "SELECT status FROM ocr_pages WHERE job_id = '" + id + "' AND page_index = " + std::to_string(page));
  }
  // A claim that fails is recorded here and the test goes on with an empty claim.
  // update_claimed_pages accepts an empty claim and writes nothing, so the failure to look at is
  // the one from this helper.
  OcrPageClaim claim(OcrJobStore& s, const std::string& id, std::vector<std::uint32_t> pages, std::int64_t now = kNow) {
    auto c = s.claim_pages(id, pages, now);
    EXPECT_TRUE(c && *c) << (c ? "taken" : c.error().message());
    return c && *c ? **c : OcrPageClaim{};
  }

  // Stores are locals of the test bodies, so they close before the fixture's folder is destroyed.
  TempDir lib_;
  Sources sources_;
};

TEST_F(JobStore, ANewJobHasPendingPagesAndASecondCreateResumesItUnchanged) {
  auto s = open();
  const OcrJob job = create(s, "h1", 3, 40);
  // The whole struct is compared through its defaulted operator==, so a field added to OcrJob is
  // covered here as well.
  EXPECT_EQ(job, (OcrJob{.job_id = "t1", .document_hash = "h1", .snapshot_ref = "snap/a.pdf",
                         .provider_ident = "mineru_saas", .total_pages = 3, .batch_size = 10, .max_ai_windows = 40,
                         .ai_windows_reserved = 0, .answer_verifications_reserved = 0,
                         .status = OcrJobStatus::Pending, .created_at = kNow, .updated_at = kNow}));
  EXPECT_EQ(s.load_job("t1").value(), job);
  // No page is completed yet, so the unresolved pages are all of them, and they come back in index
  // order.
  const auto pages = s.unresolved_pages("t1").value();
  ASSERT_EQ(pages.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(pages[i], (OcrJobPage{.job_id = "t1", .page_index = i, .status = OcrPageStatus::Pending,
                                    .created_at = kNow, .updated_at = kNow}));

  // Another budget, another provider, another page count, even a budget out
  // of range: the unfinished job stands as it was.
  for (std::uint32_t budget : {7u, 0u, 401u}) {
    // 0 and 401 would be refused for a new job. They pass here because the unfinished job is found
    // before the budget is checked.
    auto again = s.create_or_resume_with_budget(
        {.document_hash = "h1", .snapshot_ref = "x", .provider_ident = "mathpix", .total_pages = 9}, budget);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, job);
  }
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM ocr_jobs"), 1);
  // Still the three pages of the first call, although the later ones asked for nine.
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM ocr_pages"), 3);
  // An unknown id is not an error: the call succeeds and the optional inside is empty. The
  // assertion tests that optional, not the result around it.
  EXPECT_FALSE(s.load_job("nope").value());
  EXPECT_EQ(find_unfinished_job(s.connection(), "h1").value(), job);
}

TEST_F(JobStore, ABudgetOutOfRangeWritesNothingAndACompletedJobBlocksNoNewOne) {
  auto s = open();
  for (std::uint32_t budget : {0u, 401u}) {
    auto r = s.create_or_resume_with_budget({.document_hash = "h", .snapshot_ref = "s", .provider_ident = "p",
                                             .total_pages = 2},
                                            budget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JobError::Kind::Budget);
    EXPECT_EQ(r.error().message(), "AI 窗口预算必须在 1–400 之间，收到 " + std::to_string(budget));
  }
  // The budget is checked before the first insert, so a refused call leaves neither a job nor
  // pages behind.
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM ocr_jobs"), 0);
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM ocr_pages"), 0);
  // Both limits are allowed. The claim below names this job "t1", which also holds the store to
  // drawing no id for the two refused calls.
  EXPECT_EQ(create(s, "h", 1, 1).max_ai_windows, 1u);
  EXPECT_EQ(create(s, "h2", 1, 400).max_ai_windows, 400u);

  // Completed, the job no longer counts as unfinished: the next import of the
  // document starts a job of its own.
  const auto c = claim(s, "t1", {0});
  // The job's single page is now completed, and the same call recomputes the job status from it.
  ASSERT_TRUE(s.update_claimed_pages(c, kNow, OcrPageStatus::Completed, std::nullopt, std::nullopt, nullptr));
  EXPECT_EQ(job_status(s, "t1"), OcrJobStatus::Completed);
  EXPECT_FALSE(find_unfinished_job(s.connection(), "h").value());
  // This pending job is also what the raw INSERT below collides with.
  EXPECT_NE(create(s, "h", 1, 40).job_id, "t1");
  // The partial unique index refuses a second unfinished job for a hash.
  auto dup = s.connection().exec(
      "INSERT INTO ocr_jobs (job_id, document_hash, snapshot_ref, provider_ident, total_pages, batch_size, status, "
      "created_at, updated_at) VALUES ('x', 'h', 's', 'p', 1, 10, 'failed', 1, 1)");
  // 'failed' counts as unfinished, so the row clashes with the pending job for the same hash. The
  // INSERT goes around the store's own lookup, which leaves the refusal to the index.
  EXPECT_FALSE(dup);
}

TEST_F(JobStore, ClaimsAreAllOrNothing) {
  auto s = open();
  create(s, "h", 6);
  // An empty request gives a claim without a token, not an empty optional: none is the answer for
  // pages that could not be taken.
  const auto empty = s.claim_pages("t1", {}, kNow).value();
  EXPECT_EQ(empty, (OcrPageClaim{.job_id = "t1", .page_indices = {}, .lease_token = ""}));
  EXPECT_EQ(*sources_.issued, 1);  // no token drawn for an empty claim

  const auto held = claim(s, "t1", {4});
  EXPECT_EQ(held.lease_token, "t2");
  EXPECT_EQ(job_status(s, "t1"), OcrJobStatus::Processing);
  // Page 4 is under a live lease: nothing of [3, 4] is taken.
  EXPECT_FALSE(s.claim_pages("t1", std::vector<std::uint32_t>{3, 4}, kNow + 1).value());
  // Page 3 was free and stood first in the request, so it shows that a claim failing at a later
  // page leaves the earlier ones as they were.
  EXPECT_EQ(page_status(s, "t1", 3), "pending");
  // The attempt count is part of the same all-or-nothing write, so a refused claim does not use up
  // an attempt.
  EXPECT_EQ(scalar(s, "SELECT attempts FROM ocr_pages WHERE page_index = 3"), 0);
  // A page asked for twice, or one that does not exist, fails the claim too.
  EXPECT_FALSE(s.claim_pages("t1", std::vector<std::uint32_t>{2, 2}, kNow).value());
  EXPECT_FALSE(s.claim_pages("t1", std::vector<std::uint32_t>{2, 99}, kNow).value());
  // Page 2 could have been claimed by itself. The repetition and the missing page 99 alone made
  // the two claims fail.
  EXPECT_EQ(page_status(s, "t1", 2), "pending");

  // Pending, failed and expired pages are claimable, in the order asked.
  exec(s, "UPDATE ocr_pages SET status = 'failed' WHERE page_index = 1");
  // The lease on page 4 ends at kNow + 1800, so kNow + 1801 is the first second at which it can be
  // taken over. The three pages were pending, failed and expired, in this order.
  const auto taken = claim(s, "t1", {5, 1, 4}, kNow + kPageLeaseSecs + 1);
  EXPECT_EQ(taken.page_indices, (std::vector<std::uint32_t>{5, 1, 4}));
  // One attempt from the first claim and one from the takeover: the count grows with each
  // successful claim.
  EXPECT_EQ(scalar(s, "SELECT attempts FROM ocr_pages WHERE page_index = 4"), 2);
  // The new lease runs from the time of the claim, not from the old expiry: kNow + 1801 + 1800 =
  // kNow + 3601.
  EXPECT_EQ(scalar(s, "SELECT lease_until FROM ocr_pages WHERE page_index = 5"), kNow + 2 * kPageLeaseSecs + 1);
  EXPECT_EQ(*text(s, "SELECT lease_token FROM ocr_pages WHERE page_index = 1"), taken.lease_token);
  // The lease runs until its last second.
  EXPECT_FALSE(s.claim_pages("t1", std::vector<std::uint32_t>{5}, kNow + 2 * kPageLeaseSecs + 1).value());
}

TEST_F(JobStore, APageUnderALeaseWithoutExpiryIsFreedOnlyByAReclaim) {
  auto s = open();
  create(s, "h", 2);
  // Set up by SQL, because claim_pages stores an expiry together with its token.
  exec(s, "UPDATE ocr_pages SET status = 'processing', lease_token = 'gone', lease_until = NULL WHERE page_index = 0");
  // The latest time at which adding the 1800 s lease still fits 64 bits. The refusal thus comes
  // from the missing expiry and not from the overflow check, which would be an error.
  EXPECT_FALSE(s.claim_pages("t1", std::vector<std::uint32_t>{0}, std::numeric_limits<std::int64_t>::max() - 1800).value());

  // Without a file lock another process may still be working on the job, so its leases must stand.
  OcrJobProcessLock degraded{.job_id = "t1", .file_lock = std::nullopt};
  EXPECT_FALSE(s.reclaim_orphaned_leases(degraded, kNow).value());
  EXPECT_EQ(page_status(s, "t1", 0), "processing");

  TempDir locks;
  // A real lock on a real file: holding it is the proof that the leases recorded for the job
  // belong to no running process.
  auto file = process_lock::try_lock_file(locks / "t1.lock").value();
  ASSERT_EQ(file.state, process_lock::LockState::acquired);
  // The lock is moved in and stays held until the end of the test, which covers both reclaims
  // below.
  OcrJobProcessLock held{.job_id = "t1", .file_lock = std::move(file.lock)};
  // Puts live document and runner leases on the job row, so the reclaim has to clear the leases of
  // the job as well as those of its pages.
  ASSERT_TRUE(s.claim_document_ocr("t1", kNow).value());
  ASSERT_TRUE(s.claim_paged_runner("t1", kNow).value());
  // Values a reclaim must leave alone: it frees the page without hiding how often it was tried or
  // why it last failed.
  exec(s, "UPDATE ocr_pages SET last_error_code = 'E-X', attempts = 3 WHERE page_index = 0");
  // At kNow + 5 the document and runner leases are far from expiry. The held file lock is what
  // allows clearing them, not the time.
  EXPECT_TRUE(s.reclaim_orphaned_leases(held, kNow + 5).value());
  EXPECT_EQ(page_status(s, "t1", 0), "pending");
  EXPECT_EQ(scalar(s, "SELECT attempts FROM ocr_pages WHERE page_index = 0"), 3);  // attempts and error stay
  EXPECT_EQ(*text(s, "SELECT last_error_code FROM ocr_pages WHERE page_index = 0"), "E-X");
  // One row counts only when all four lease columns are NULL and the time stamp is the reclaim's,
  // so a single number checks them together.
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM ocr_jobs WHERE ocr_lease_token IS NULL AND ocr_lease_until IS NULL AND "
                      "runner_lease_token IS NULL AND runner_lease_until IS NULL AND updated_at = " +
                          std::to_string(kNow + 5)),
            1);
  EXPECT_EQ(job_status(s, "t1"), OcrJobStatus::Processing);  // never back to pending
  // The result says whether there was anything to clear, so repeating a reclaim does no harm.
  EXPECT_FALSE(s.reclaim_orphaned_leases(held, kNow + 6).value());  // nothing left to reclaim
  // The page that no claim could take before can now be claimed; the helper records a failure if
  // it cannot.
  claim(s, "t1", {0});
}

TEST_F(JobStore, AWorkerThatLostItsLeaseWritesNothing) {
  auto s = open();
  create(s, "h", 3);
  // Two pages under one token. The test turns on losing just one of them.
  const auto mine = claim(s, "t1", {0, 1});
  // Its lease expires and another worker takes page 1.
  const auto theirs = claim(s, "t1", {1}, kNow + kPageLeaseSecs + 1);
  // Keys for both pages, so a partial write would show in the seam keys of page 0.
  const OcrJobStore::SeamKeys keys{{0, {"a"}}, {1, {"b"}}};
  // Page 0 still carries this claim's token and page 1 carries the other worker's. One lost page
  // is enough to refuse the whole write.
  auto late = s.update_claimed_pages(mine, kNow + 2000, OcrPageStatus::Completed, std::nullopt, std::nullopt, &keys);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, JobError::Kind::LeaseLost);
  EXPECT_EQ(late.error().message(), "OCR 页组 lease 已失效，未写入过期 worker 结果");
  // Page 0, which nobody else took, was not written either.
  EXPECT_EQ(page_status(s, "t1", 0), "processing");
  EXPECT_EQ(*text(s, "SELECT lease_token FROM ocr_pages WHERE page_index = 0"), mine.lease_token);
  // The column is still NULL, so the keys offered with the late result were not stored either.
  EXPECT_FALSE(text(s, "SELECT seam_keys_json FROM ocr_pages WHERE page_index = 0"));

  // An expired lease that nobody took still lets its holder write.
  ASSERT_TRUE(s.update_claimed_pages(theirs, kNow + 10 * kPageLeaseSecs, OcrPageStatus::Failed,
                                     std::string("E-CMD-OCR-AI-SPLIT"), std::string("拆题失败"), nullptr));
  const auto failed = s.failed_pages().value();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].page_index, 1u);
  EXPECT_EQ(failed[0].last_error_code, "E-CMD-OCR-AI-SPLIT");
  EXPECT_EQ(failed[0].last_error_message, "拆题失败");
  // Writing an outcome ends the lease, which is why the second write of this claim below is
  // refused.
  EXPECT_EQ(failed[0].lease_until, std::nullopt);
  // A second write of the same claim finds the pages no longer processing.
  EXPECT_FALSE(s.update_claimed_pages(theirs, kNow, OcrPageStatus::Completed, std::nullopt, std::nullopt, nullptr));
  // A claim without pages writes nothing and succeeds.
  EXPECT_TRUE(s.update_claimed_pages(OcrPageClaim{.job_id = "t1"}, kNow, OcrPageStatus::Completed, std::nullopt,
                                     std::nullopt, nullptr));
}

TEST_F(JobStore, TheJobStatusFollowsItsPages) {
  auto s = open();
  create(s, "h", 3);
  const auto c = claim(s, "t1", {0, 1});
  ASSERT_TRUE(s.update_claimed_pages(c, kNow, OcrPageStatus::Completed, std::nullopt, std::nullopt, nullptr));
  // Two pages are completed and page 2 is still pending, so the job is not done.
  EXPECT_EQ(job_status(s, "t1"), OcrJobStatus::Processing);
  const auto last = claim(s, "t1", {2});
  ASSERT_TRUE(s.update_claimed_pages(last, kNow, OcrPageStatus::Failed, std::string("E-CMD-OCR-STAGE"),
                                     std::string("m"), nullptr));
  // Nothing is left to do and one page failed. The two completed pages do not hide the failure.
  EXPECT_EQ(job_status(s, "t1"), OcrJobStatus::CompletedWithErrors);
  EXPECT_EQ(find_unfinished_job(s.connection(), "h").value()->job_id, "t1");  // still resumable

  // Retrying a page that did not fail changes nothing but the recomputation.
  ASSERT_TRUE(s.retry_page("t1", 0, kNow + 1));
  EXPECT_EQ(page_status(s, "t1", 0), "completed");
  ASSERT_TRUE(s.retry_page("t1", 2, kNow + 2));
  // Two completed pages and one pending again: work is left, so the job returns from completed
  // with errors to processing.
  EXPECT_EQ(job_status(s, "t1"), OcrJobStatus::Processing);
  const auto retried = s.unresolved_pages("t1").value();
  ASSERT_EQ(retried.size(), 1u);
  // The fields left out compare as none, so this also requires the error code and message to be
  // gone. The one attempt remains.
  EXPECT_EQ(retried[0], (OcrJobPage{.job_id = "t1", .page_index = 2, .status = OcrPageStatus::Pending,
                                    .attempts = 1, .created_at = kNow, .updated_at = kNow + 2}));

  // Whole-document failure marks pages whatever their state, clearing leases.
  const auto held = claim(s, "t1", {2});
  const std::vector<std::uint32_t> all{0, 1, 2};
  ASSERT_TRUE(s.set_pages_status("t1", all, OcrPageStatus::Failed, std::string("E-CMD-OCR-COVERAGE"),
                                 std::string("识别失败"), kNow + 3));
  // Pages 0 and 1 were completed before, so a finished page is overwritten too.
  EXPECT_EQ(s.failed_pages().value().size(), 3u);
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM ocr_pages WHERE lease_token IS NULL AND lease_until IS NULL"), 3);
  // Even with all pages failed the recomputation gives completed with errors; Failed is not among
  // the states it chooses from.
  EXPECT_EQ(job_status(s, "t1"), OcrJobStatus::CompletedWithErrors);
  // The overwrite cleared the token of the claim taken just before, so its holder can no longer
  // write a result.
  EXPECT_FALSE(s.update_claimed_pages(held, kNow, OcrPageStatus::Completed, std::nullopt, std::nullopt, nullptr));

  // All pages completed: completed.
  ASSERT_TRUE(s.set_pages_status("t1", all, OcrPageStatus::Completed, std::nullopt, std::nullopt, kNow + 4));
  EXPECT_EQ(job_status(s, "t1"), OcrJobStatus::Completed);

  // A job without page rows: its sums count as 0, and it reads processing.
  const std::string bare = create(s, "empty", 0).job_id;
  // recompute_job_status_on leaves the transaction to its caller, so the test opens and commits
  // one around it.
  auto tx = s.connection().transaction(true).value();
  ASSERT_TRUE(recompute_job_status_on(s.connection(), bare, kNow));
  ASSERT_TRUE(tx.commit());
  // With zero pages, "as many completed as there are" would hold as well. The separate condition
  // that there is at least one page keeps an empty job from reading as completed.
  EXPECT_EQ(job_status(s, bare), OcrJobStatus::Processing);
}

TEST_F(JobStore, FailedPagesOfEveryJobInJobAndPageOrder) {
  auto s = open();
  create(s, "a", 3);
  create(s, "b", 2);
  // The second job is marked first and its pages in reverse, so the expected order can only come
  // from the query, not from the order of writing.
  ASSERT_TRUE(s.set_pages_status("t2", std::vector<std::uint32_t>{1, 0}, OcrPageStatus::Failed, std::nullopt,
                                 std::nullopt, kNow));
  ASSERT_TRUE(s.set_pages_status("t1", std::vector<std::uint32_t>{2}, OcrPageStatus::Failed, std::nullopt,
                                 std::nullopt, kNow));
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  const auto failed = s.failed_pages().value();
  for (const auto& p : failed) seen.emplace_back(p.job_id, p.page_index);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint32_t>>{{"t1", 2}, {"t2", 0}, {"t2", 1}}));
}

TEST_F(JobStore, DocumentAndRunnerLeases) {
  auto s = open();
  create(s, "h", 1);
  const auto doc = s.claim_document_ocr("t1", kNow).value();
  ASSERT_TRUE(doc);
  // Taking the document lease by itself moves the job from pending to processing; no page has been
  // claimed.
  EXPECT_EQ(job_status(s, "t1"), OcrJobStatus::Processing);
  EXPECT_EQ(scalar(s, "SELECT ocr_lease_until FROM ocr_jobs"), kNow + kDocumentLeaseSecs);
  // The expiry second still belongs to the holder: at kNow + 900 the lease is held, and one second
  // later it would be free.
  EXPECT_FALSE(s.claim_document_ocr("t1", kNow + kDocumentLeaseSecs).value());
  // Releasing with a foreign token succeeds but changes nothing. Success therefore does not mean
  // that a lease was given up, as the refused claim after it shows.
  ASSERT_TRUE(s.release_document_ocr("t1", "someone-else"));
  EXPECT_FALSE(s.claim_document_ocr("t1", kNow + 1).value());
  ASSERT_TRUE(s.release_document_ocr("t1", *doc));
  EXPECT_TRUE(s.claim_document_ocr("t1", kNow + 1).value());
  EXPECT_TRUE(s.claim_document_ocr("t1", kNow + 2 + kDocumentLeaseSecs).value());  // expired: taken over

  // The runner lease is separate from the document lease, which is still held here.
  const auto runner = *s.claim_paged_runner("t1", kNow).value();
  EXPECT_FALSE(s.claim_paged_runner("t1", kNow + kRunnerLeaseSecs).value());
  EXPECT_FALSE(s.renew_paged_runner("t1", "someone-else", kNow).value());
  EXPECT_TRUE(s.renew_paged_runner("t1", runner, kNow + kRunnerLeaseSecs).value());  // at its last second
  // A renewal counts from the time it is made: renewed at kNow + 1800, the lease runs to kNow +
  // 3600.
  const std::int64_t until = kNow + 2 * kRunnerLeaseSecs;
  EXPECT_EQ(scalar(s, "SELECT runner_lease_until FROM ocr_jobs"), until);
  // One second after expiry the lease is lost, though no other runner took it.
  EXPECT_FALSE(s.renew_paged_runner("t1", runner, until + 1).value());
  // The refused renewal did not extend the lease, so an expired runner cannot bring it back to
  // life.
  EXPECT_EQ(scalar(s, "SELECT runner_lease_until FROM ocr_jobs"), until);
  ASSERT_TRUE(s.release_paged_runner("t1", "someone-else"));
  EXPECT_FALSE(s.claim_paged_runner("t1", until).value());
  ASSERT_TRUE(s.release_paged_runner("t1", runner));
  EXPECT_TRUE(s.claim_paged_runner("t1", until).value());
}

TEST_F(JobStore, LeaseArithmeticThatOverflowsChangesNothing) {
  auto s = open();
  create(s, "h", 1);
  const auto runner = *s.claim_paged_runner("t1", kNow).value();
  // late + 900 is one more than the 64-bit maximum. The shortest lease thus overflows here, and
  // the 1800 s page and runner leases do so too.
  constexpr std::int64_t late = std::numeric_limits<std::int64_t>::max() - 899;
  EXPECT_EQ(s.claim_pages("t1", std::vector<std::uint32_t>{0}, late).error().message(), "OCR 页面租约时间溢出");
  EXPECT_EQ(s.claim_paged_runner("t1", late).error().message(), "OCR 分页 runner 租约时间溢出");
  // The runner lease expired long before `late`, and an expired lease would give false. The error
  // shows that the sum is checked before the lease is looked at.
  EXPECT_EQ(s.renew_paged_runner("t1", runner, late).error().message(), "OCR 分页 runner 续租时间溢出");
  EXPECT_TRUE(s.claim_document_ocr("t1", late - 1).value());  // now + 900 is exactly the maximum
  // The lease taken on the line above is still held at this time, yet the answer is the overflow
  // error and not none: here too the sum comes first.
  EXPECT_EQ(s.claim_document_ocr("t1", late).error().message(), "OCR 文档租约时间溢出");
  EXPECT_EQ(s.claim_document_ocr("t1", late).error().kind, JobError::Kind::Overflow);
  EXPECT_EQ(page_status(s, "t1", 0), "pending");
  // The expiry from the first claim is unchanged, so neither the failed claim nor the failed
  // renewal wrote anything.
  EXPECT_EQ(scalar(s, "SELECT runner_lease_until FROM ocr_jobs"), kNow + kRunnerLeaseSecs);
}

TEST_F(JobStore, AiWindowBudgetAtItsEdges) {
  auto s = open();
  create(s, "h", 1, 40);
  EXPECT_TRUE(s.reserve_ai_windows("t1", 38, kNow + 1).value());
  // 38 + 3 = 41 is over the budget of 40. The request is refused whole; the two windows that would
  // fit are not granted.
  EXPECT_FALSE(s.reserve_ai_windows("t1", 3, kNow + 2).value());
  // Still the time of the first reservation: a refusal does not touch the row.
  EXPECT_EQ(s.load_job("t1").value()->updated_at, kNow + 1);
  EXPECT_TRUE(s.reserve_ai_windows("t1", 2, kNow + 3).value());  // exactly the budget
  EXPECT_FALSE(s.reserve_ai_windows("t1", 1, kNow + 4).value());
  // Zero windows fit even a full budget. This counts as a successful write and moves the time
  // stamp, which is checked further down.
  EXPECT_TRUE(s.reserve_ai_windows("t1", 0, kNow + 5).value());
  // An unknown job gives false just as a spent budget does, so the caller cannot tell the two
  // apart. record_extra_ai_windows below reports it as an error.
  EXPECT_FALSE(s.reserve_ai_windows("no-such-job", 0, kNow).value());

  // Leaves room for two windows again, so the next calls meet the budget exactly and then pass it.
  exec(s, "UPDATE ocr_jobs SET ai_windows_reserved = 38");
  *sources_.now = kNow + 10;
  // Unlike reserve_ai_windows with zero, this returns true without writing, as the unchanged time
  // stamp shows.
  EXPECT_TRUE(s.record_extra_ai_windows("t1", 0).value());
  EXPECT_EQ(s.load_job("t1").value()->updated_at, kNow + 5);  // zero touches nothing
  EXPECT_TRUE(s.record_extra_ai_windows("t1", 2).value());
  EXPECT_EQ(s.load_job("t1").value()->ai_windows_reserved, 40u);
  exec(s, "UPDATE ocr_jobs SET ai_windows_reserved = 38");
  // 38 + 5 = 43 does not fit. These windows are already used, so the count is still written, at
  // 40, and false reports the excess.
  EXPECT_FALSE(s.record_extra_ai_windows("t1", 5).value());
  const auto job = *s.load_job("t1").value();
  EXPECT_EQ(job.ai_windows_reserved, 40u);  // capped at the budget
  // The time stamp moved although the call returned false, so false does not mean here that
  // nothing was written.
  EXPECT_EQ(job.updated_at, kNow + 10);
  auto missing = s.record_extra_ai_windows("no-such-job", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, JobError::Kind::Database);
  EXPECT_TRUE(missing.error().message().starts_with("OCR job 数据库操作失败：")) << missing.error().message();

  // A clock that fails is reported as it is, and nothing is written.
  OcrJobStore broken = OcrJobStore::open(lib_.path(), {.now = [] { return epoch_of({}); }, .token = {}}).value();
  // The store opens even with this clock; the failure appears when a write asks for the time.
  EXPECT_EQ(broken.record_extra_ai_windows("t1", 1).error().kind, JobError::Kind::Clock);
  // The clock's message passes through without the database prefix, and it is the same on a second
  // try.
  EXPECT_EQ(broken.record_extra_ai_windows("t1", 1).error().message(), epoch_of({}).error().message());
}

TEST_F(JobStore, AnswerVerificationsUpToFifty) {
  auto s = open();
  create(s, "h", 1);
  *sources_.now = kNow + 7;
  EXPECT_EQ(s.reserve_answer_verifications("t1", 30).value(), 30u);
  // The odd time stamp is a marker: it shows below whether a call wrote the row.
  exec(s, "UPDATE ocr_jobs SET answer_verifications_reserved = 48, updated_at = 1");
  // Ten are wanted and 50 - 48 = 2 are left. Unlike AI windows, verifications are granted in part,
  // so the caller must go by the returned number.
  EXPECT_EQ(s.reserve_answer_verifications("t1", 10).value(), 2u);
  EXPECT_EQ(s.load_job("t1").value()->answer_verifications_reserved, 50u);
  EXPECT_EQ(s.load_job("t1").value()->updated_at, kNow + 7);
  exec(s, "UPDATE ocr_jobs SET updated_at = 1");
  // With the cap reached the answer is a grant of zero, not an error.
  EXPECT_EQ(s.reserve_answer_verifications("t1", 1).value(), 0u);
  EXPECT_EQ(s.load_job("t1").value()->updated_at, 1);  // nothing written
  exec(s, "UPDATE ocr_jobs SET answer_verifications_reserved = 70");
  // A stored count above the cap leaves 50 - 70 = -20. The grant must be zero and not that
  // difference turned into a huge unsigned number.
  EXPECT_EQ(s.reserve_answer_verifications("t1", 1).value(), 0u);
  exec(s, "UPDATE ocr_jobs SET answer_verifications_reserved = -1");
  // A negative count is refused as a bad row. Used as it is, it would have raised the number left
  // above 50.
  EXPECT_EQ(s.reserve_answer_verifications("t1", 1).error().message(), "OCR 任务已预留答案核验数无效");
}

TEST_F(JobStore, SeamKeysRoundTripPerPage) {
  auto s = open();
  create(s, "h", 4);
  const auto c = claim(s, "t1", {0, 1, 2});
  // Page 0 has quotes and non-ASCII text that must survive JSON, page 1 has no entry, page 2 has
  // an empty list, and page 9 is not in the claim.
  const OcrJobStore::SeamKeys keys{{0, {"设函数f(x)=x²", "已知\"a\""}}, {2, {}}, {9, {"elsewhere"}}};
  ASSERT_TRUE(s.update_claimed_pages(c, kNow, OcrPageStatus::Completed, std::nullopt, std::nullopt, &keys));
  EXPECT_EQ(s.completed_page_seam_keys("t1", 0).value(), (std::vector<std::string>{"设函数f(x)=x²", "已知\"a\""}));
  // With a map given, a page without an entry gets an empty list and not NULL, which is what a
  // write without a map leaves.
  EXPECT_EQ(*text(s, "SELECT seam_keys_json FROM ocr_pages WHERE page_index = 1"), "[]");  // no entry: empty list
  EXPECT_TRUE(s.completed_page_seam_keys("t1", 1).value().empty());
  EXPECT_TRUE(s.completed_page_seam_keys("t1", 3).value().empty());   // not completed
  EXPECT_TRUE(s.completed_page_seam_keys("t1", 99).value().empty());  // no row

  const auto bad = claim(s, "t1", {3});
  // The byte 0xFF occurs in no valid UTF-8 text, so the key cannot be written as JSON.
  const OcrJobStore::SeamKeys invalid{{3, {std::string("\xff")}}};
  auto r = s.update_claimed_pages(bad, kNow, OcrPageStatus::Completed, std::nullopt, std::nullopt, &invalid);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("序列化 OCR 页 seam key 失败：")) << r.error().message();
  // The failed serialisation changed nothing: the page keeps its lease, and the worker could still
  // write another outcome.
  EXPECT_EQ(page_status(s, "t1", 3), "processing");

  // Valid JSON, but not a list of strings. The 1 is the seventh character of the text, hence
  // column 7 in the message.
  exec(s, "UPDATE ocr_pages SET seam_keys_json = '[\"a\", 1]' WHERE page_index = 0");
  auto corrupt = s.completed_page_seam_keys("t1", 0);
  // Stored keys that cannot be read are an error and not an empty list, which would look like a
  // page without keys.
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(),
            "解析 OCR 页 seam key checkpoint 失败：invalid type: integer `1`, expected a string at line 1 column 7");
  exec(s, "UPDATE ocr_pages SET seam_keys_json = NULL WHERE page_index = 0");
  EXPECT_TRUE(s.completed_page_seam_keys("t1", 0).value().empty());
}

// Another connection holds the write lock past the store's busy wait. Each
// write waits it out instead of failing the group: the holder lets go when
// the store first finds the database locked, and the write then goes
// through. A lock that stays held ends the write when its budget is spent.
TEST_F(JobStore, WritesWaitOutALockHeldPastTheBusyTimeout) {
  int locked_seen = 0;
  std::optional<sqlite::Connection> holder;
  StoreSources sources = sources_.make();
  // Runs in the store's own thread between two attempts. The holder can thus let go at a known
  // point, without a second thread or a sleep.
  sources.on_locked = [&] {
    ++locked_seen;
    if (holder) {
      ASSERT_TRUE(holder->exec("COMMIT"));
    }
    holder.reset();
  };
  auto s = OcrJobStore::open(lib_.path(), sources).value();
  // Cuts the busy wait to 20 ms, so each locked attempt gives up quickly and the test reaches the
  // store's own retries.
  ASSERT_TRUE(s.connection().busy_wait_in_steps(std::chrono::milliseconds(20), std::chrono::milliseconds(1)));
  const OcrJob job = create(s, "h1", 20, 40);
  const std::string runner = s.claim_paged_runner(job.job_id, kNow).value().value();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without any change to the data. The second
  // connection stands in for another process.
  const auto hold = [&] {
    holder.emplace(sqlite::Connection::open((lib_.path() / ".index" / kJobsDbFile).string()).value());
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  };
  // What went wrong, empty when the write went through.
  const auto outcome = [](const auto& r, bool taken = true) -> std::string {
    // Returns the error text so that a failed comparison prints the cause. A claim or renewal that
    // was merely refused reads "not taken".
    if (!r) return r.error().message();
    return taken ? "" : "not taken";
  };
  const std::vector<std::uint32_t> group{0, 1};
  std::optional<OcrPageClaim> claimed;
  // The order matters: update_claimed_pages dereferences the claim that the claim_pages entry
  // stores, so it must run after it.
  const std::vector<std::pair<std::string, std::function<std::string()>>> writes{
      {"reserve_ai_windows", [&] { return outcome(s.reserve_ai_windows(job.job_id, 3, kNow)); }},
      {"reserve_answer_verifications", [&] { return outcome(s.reserve_answer_verifications(job.job_id, 2)); }},
      {"record_extra_ai_windows", [&] { return outcome(s.record_extra_ai_windows(job.job_id, 1)); }},
      {"renew_paged_runner",
       [&] {
         auto r = s.renew_paged_runner(job.job_id, runner, kNow + 5);
         return outcome(r, r && *r);
       }},
      {"claim_pages",
       [&] {
         auto r = s.claim_pages(job.job_id, group, kNow);
         if (r && *r) claimed = **r;
         return outcome(r, r && *r);
       }},
      {"update_claimed_pages",
       [&] {
         return outcome(
             s.update_claimed_pages(*claimed, kNow + 1, OcrPageStatus::Completed, std::nullopt, std::nullopt, nullptr));
       }},
  };
  for (const auto& [name, write] : writes) {
    hold();
    const int before = locked_seen;
    EXPECT_EQ(write(), "") << name;
    // Exactly one wait per write: the first attempt meets the lock, the hook releases it, and the
    // second attempt goes through.
    EXPECT_EQ(locked_seen, before + 1) << name;
  }
  const OcrJob after = *s.load_job(job.job_id).value();
  // 3 reserved plus 1 extra. An attempt that had written something before it was found locked
  // would have made the sum larger.
  EXPECT_EQ(after.ai_windows_reserved, 4u);
  EXPECT_EQ(after.answer_verifications_reserved, 2u);
  EXPECT_EQ(page_status(s, job.job_id, 0), "completed");
  EXPECT_EQ(page_status(s, job.job_id, 1), "completed");

  // A lock that is never let go: the write fails, as locked, once its budget is spent.
  StoreSources short_budget = sources_.make();
  // Small enough to run out within the test; the default of 30 s would keep it waiting that long.
  short_budget.lock_retry_budget = std::chrono::milliseconds(150);
  int waits = 0;
  // This hook only counts and leaves the holder alone, so the lock outlasts the budget.
  short_budget.on_locked = [&] { ++waits; };
  // Opened before the lock is taken, so that the reservation meets the lock and not the opening.
  auto impatient = OcrJobStore::open(lib_.path(), short_budget).value();
  ASSERT_TRUE(impatient.connection().busy_wait_in_steps(std::chrono::milliseconds(20), std::chrono::milliseconds(1)));
  hold();
  auto refused = impatient.reserve_ai_windows(job.job_id, 1, kNow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().locked()) << refused.error().message();
  EXPECT_TRUE(refused.error().message().starts_with("OCR job 数据库操作失败：")) << refused.error().message();
  EXPECT_GE(waits, 1);
  // Closing the connection with its transaction still open rolls it back and frees the lock.
  holder.reset();
  // Still the 4 from before: the write that gave up reserved nothing.
  EXPECT_EQ(s.load_job(job.job_id).value()->ai_windows_reserved, 4u);
}

TEST(OcrJobRows, RangeChecksInTheirOrder) {
  // A row that passes at its edges: 4294967295 is the largest 32-bit count, and the negative
  // creation time shows that time stamps are not range-checked.
  const JobRowValues job{.job_id = "j", .document_hash = "h", .snapshot_ref = "s", .provider_ident = "p",
                         .total_pages = 4294967295, .batch_size = 10, .max_ai_windows = 40, .ai_windows_reserved = 0,
                         .answer_verifications_reserved = 0, .status = "completed_with_errors", .created_at = -5,
                         .updated_at = 9};
  const auto ok = job_from_values(job).value();
  EXPECT_EQ(ok.total_pages, 4294967295u);
  EXPECT_EQ(ok.status, OcrJobStatus::CompletedWithErrors);
  EXPECT_EQ(job_from_values([&] { auto v = job; v.status = "failed"; return v; }()).value().status, OcrJobStatus::Failed);

  struct Case {
    std::function<void(JobRowValues&)> change;
    std::string text;
  };
  // Several cases break two columns at once, and the expected message names the one tested first.
  // With total_pages and batch_size both -1, for example, the page count is reported. "Completed"
  // shows that the status is matched by exact case.
  const std::vector<Case> job_cases{
      {[](JobRowValues& v) { v.total_pages = 4294967296; }, "OCR 任务页数无效"},
      {[](JobRowValues& v) { v.total_pages = -1; v.batch_size = -1; }, "OCR 任务页数无效"},
      {[](JobRowValues& v) { v.batch_size = -1; v.max_ai_windows = -1; }, "OCR 任务批大小无效"},
      {[](JobRowValues& v) { v.max_ai_windows = 1LL << 40; v.ai_windows_reserved = -1; }, "OCR 任务 AI 窗口预算无效"},
      {[](JobRowValues& v) { v.ai_windows_reserved = -1; v.status = "x"; }, "OCR 任务已预留 AI 窗口数无效"},
      {[](JobRowValues& v) { v.answer_verifications_reserved = -1; v.status = "x"; }, "OCR 任务已预留答案核验数无效"},
      {[](JobRowValues& v) { v.status = "Completed"; }, "未知 OCR 任务状态：Completed"},
  };
  for (const auto& c : job_cases) {
    auto v = job;
    c.change(v);
    auto r = job_from_values(v);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().kind, JobError::Kind::Row);
  }

  const PageRowValues page{.job_id = "j", .page_index = 3, .status = "processing", .lease_until = 7, .attempts = 2};
  EXPECT_EQ(page_from_values(page).value().lease_until, 7);
  // The same method for pages: a bad index hides a bad status, and a bad status hides a bad
  // attempt count. 4294967296 is one more than 32 bits hold.
  const std::vector<std::pair<std::function<void(PageRowValues&)>, std::string>> page_cases{
      {[](PageRowValues& v) { v.page_index = -1; v.status = "x"; }, "OCR 页面索引无效"},
      {[](PageRowValues& v) { v.status = ""; v.attempts = -1; }, "未知 OCR 页面状态："},
      {[](PageRowValues& v) { v.attempts = 4294967296; }, "OCR 页面尝试次数无效"},
  };
  for (const auto& [change, expected] : page_cases) {
    auto v = page;
    change(v);
    EXPECT_EQ(page_from_values(v).error().message(), expected);
  }
  EXPECT_EQ(page_status_from_db("failed").value(), OcrPageStatus::Failed);
  EXPECT_EQ(job_status_from_db("pending").value(), OcrJobStatus::Pending);
}

TEST_F(JobStore, AStoredValueOutOfRangeFailsTheRead) {
  auto s = open();
  create(s, "h", 2);
  // Nothing in the table stops such a value, so the check has to happen when the row is read.
  exec(s, "UPDATE ocr_jobs SET max_ai_windows = -3");
  EXPECT_EQ(s.load_job("t1").error().message(), "OCR 任务 AI 窗口预算无效");
  // 'lost' is not 'completed', so the page is among the unresolved ones. This one bad row fails
  // the whole list, although page 0 is fine.
  exec(s, "UPDATE ocr_pages SET status = 'lost' WHERE page_index = 1");
  EXPECT_EQ(s.unresolved_pages("t1").error().message(), "未知 OCR 页面状态：lost");
}

TEST(OcrJobMigration, AnOlderFileGetsTheNewColumnsOnce) {
  TempDir lib;
  {
    // The folder is made by hand because no store has been opened yet. The inner scope closes this
    // connection before the store opens the file.
    fs::create_directories(lib / ".index");
    auto conn = sqlite::Connection::open((lib / ".index" / kJobsDbFile).string()).value();
    // These tables have no columns for budgets, document or runner leases, lease tokens or seam
    // keys, and each holds one row that must survive.
    ASSERT_TRUE(conn.exec(
        "CREATE TABLE ocr_jobs (job_id TEXT PRIMARY KEY, document_hash TEXT NOT NULL, snapshot_ref TEXT NOT NULL, "
        "provider_ident TEXT NOT NULL, total_pages INTEGER NOT NULL, batch_size INTEGER NOT NULL, status TEXT NOT "
        "NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
        "CREATE TABLE ocr_pages (job_id TEXT NOT NULL REFERENCES ocr_jobs(job_id) ON DELETE CASCADE, page_index "
        "INTEGER NOT NULL, page_hash TEXT, status TEXT NOT NULL, lease_until INTEGER, attempts INTEGER NOT NULL "
        "DEFAULT 0, last_error_code TEXT, last_error_message TEXT, created_at INTEGER NOT NULL, updated_at INTEGER "
        "NOT NULL, PRIMARY KEY (job_id, page_index));"
        "INSERT INTO ocr_jobs VALUES ('old', 'h', 's', 'mathpix', 1, 10, 'processing', 1, 2);"
        "INSERT INTO ocr_pages (job_id, page_index, status, created_at, updated_at) VALUES ('old', 0, 'pending', 1, 2);"));
  }
  auto columns = [](OcrJobStore& s, std::string_view table) {
    std::vector<std::string> out;
    auto stmt = s.connection().prepare("SELECT name FROM pragma_table_info(?1)").value();
    EXPECT_TRUE(stmt.bind(1, table));
    while (stmt.step().value() == sqlite::Step::row) out.push_back(stmt.column_text(0));
    return out;
  };
  auto version = [](OcrJobStore& s) {
    // SQLite raises this number whenever the schema changes, so an equal value later proves that
    // nothing was added.
    auto stmt = s.connection().prepare("PRAGMA schema_version").value();
    EXPECT_EQ(stmt.step().value(), sqlite::Step::row);
    return stmt.column_int64(0);
  };
  std::int64_t migrated = 0;
  {
    auto s = OcrJobStore::open(lib.path()).value();
    // Added columns stand at the end, so their order differs from that of kJobColumns. Rows must
    // be read through named columns, not through SELECT *.
    EXPECT_EQ(columns(s, "ocr_jobs"),
              (std::vector<std::string>{"job_id", "document_hash", "snapshot_ref", "provider_ident", "total_pages",
                                        "batch_size", "status", "created_at", "updated_at", "max_ai_windows",
                                        "ai_windows_reserved", "answer_verifications_reserved", "ocr_lease_token",
                                        "ocr_lease_until", "runner_lease_token", "runner_lease_until"}));
    EXPECT_EQ(columns(s, "ocr_pages").back(), "seam_keys_json");
    const auto job = s.load_job("old").value();
    ASSERT_TRUE(job);
    // The old row gets its budget from the default of the new column, so an import begun earlier
    // can go on.
    EXPECT_EQ(job->max_ai_windows, 40u);
    EXPECT_EQ(job->ai_windows_reserved, 0u);
    // The lease columns added to the old row are NULL, which counts as free.
    EXPECT_TRUE(s.claim_paged_runner("old", 5).value());
    const auto c = s.claim_pages("old", std::vector<std::uint32_t>{0}, 5).value();
    ASSERT_TRUE(c);
    const OcrJobStore::SeamKeys keys{{0, {"k"}}};
    ASSERT_TRUE(s.update_claimed_pages(*c, 6, OcrPageStatus::Completed, std::nullopt, std::nullopt, &keys));
    migrated = version(s);
  }
  auto again = OcrJobStore::open(lib.path()).value();
  EXPECT_EQ(version(again), migrated);  // nothing added the second time
  EXPECT_EQ(again.completed_page_seam_keys("old", 0).value(), std::vector<std::string>{"k"});
  EXPECT_EQ(again.load_job("old").value()->status, OcrJobStatus::Completed);
}

TEST(OcrJobStoreOpen, AnIndexFolderThatCannotBeMadeIsReported) {
  TempDir lib;
  // A plain file already has the folder's name, so the folder cannot be created.
  test_support::write_bytes(lib / ".index", "a file");
  auto r = OcrJobStore::open(lib.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JobError::Kind::CreateDir);
  EXPECT_TRUE(r.error().message().starts_with("创建 OCR 索引目录失败：")) << r.error().message();
  EXPECT_EQ(to_app_error(r.error()).code(), "E-CMD-IO");
}

// Several processes, each with its own store on one file, released at once.
class SharedJob : public ::testing::Test {
 protected:
  // Forks `n` children that wait for the start signal, run `work` on their own
  // store and write one number back; returns the numbers.
  std::vector<std::int64_t> race(int n, const std::function<std::int64_t(OcrJobStore&)>& work) {
    // Closing the first pipe starts the children together; the second carries their numbers back.
    int start[2], results[2];
    EXPECT_EQ(::pipe(start), 0);
    EXPECT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
      // A SQLite connection must not be carried across a fork, so the callers close their own
      // store before they call race.
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(start[1]);
        // Opened before the wait for the signal, so that the work itself is what the children race
        // for.
        auto store = OcrJobStore::open(lib_.path());
        char go = 0;
        (void)!::read(start[0], &go, 1);  // the end of file is the signal
        // The read before this returns once no process holds the write end of the start pipe. Each
        // child has to close its own copy first, or it would wait for itself.
        const std::int64_t value = store ? work(*store) : -1000;
        (void)!::write(results[1], &value, sizeof value);
        // Leaves without running destructors or exit handlers. The child has a copy of the fixture
        // and must not clean up the folder the others are using.
        std::_Exit(0);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    ::close(results[1]);
    // Numbers arrive in the order the children finish, not the order they were started. Writes
    // this short are atomic on a pipe, and the end of file comes when the last child has gone,
    // because the parent closed its own write end.
    std::vector<std::int64_t> out;
    std::int64_t value = 0;
    while (::read(results[0], &value, sizeof value) == sizeof value) out.push_back(value);
    ::close(results[0]);
    for (pid_t pid : children) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      // A child that crashed sends no number, so its exit status is checked as well.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return out;
  }

  TempDir lib_;
};

TEST_F(SharedJob, TwoProcessesClaimingTheSamePagesNeverBothWin) {
  std::string id;
  {
    auto s = OcrJobStore::open(lib_.path()).value();
    id = s.create_or_resume_with_budget({.document_hash = "h", .snapshot_ref = "s", .provider_ident = "p",
                                         .total_pages = 10},
                                        40)
             .value()
             .job_id;
  }
  // Each round the previous round's leases have expired, so both may claim.
  for (int round = 0; round < 5; ++round) {
    const auto outcomes = race(2, [&](OcrJobStore& s) -> std::int64_t {
      const std::vector<std::uint32_t> pages{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
      // The rounds lie 10000 s apart, well past the 1800 s lease. Both children claim with the
      // same time, so neither sees the other's lease as expired.
      auto claim = s.claim_pages(id, pages, kNow + round * 10'000);
      if (!claim) return -1;
      return *claim ? 1 : 0;
    });
    ASSERT_EQ(outcomes.size(), 2u);
    // The values are 1, 0 and, for errors, negative numbers, so a sum of 1 can only be one winner
    // and one refusal.
    EXPECT_EQ(outcomes[0] + outcomes[1], 1) << outcomes[0] << " " << outcomes[1];
    // All ten pages went to the one winner, each claimed once more.
    auto s = OcrJobStore::open(lib_.path()).value();
    auto stmt = s.connection()
                    .prepare("SELECT COUNT(DISTINCT lease_token), MIN(attempts), MAX(attempts) FROM ocr_pages")
                    .value();
    ASSERT_EQ(stmt.step().value(), sqlite::Step::row);
    // A claim split between the two processes would leave two tokens here.
    EXPECT_EQ(stmt.column_int64(0), 1);
    // The smallest and the largest count are equal, so no page was missed and none was claimed
    // twice: 1 after round 0, 5 after round 4.
    EXPECT_EQ(stmt.column_int64(1), round + 1);
    EXPECT_EQ(stmt.column_int64(2), round + 1);
  }
}

TEST_F(SharedJob, FourProcessesSpendingOneBudgetLoseNoUpdate) {
  std::string id;
  {
    auto s = OcrJobStore::open(lib_.path()).value();
    id = s.create_or_resume_with_budget({.document_hash = "h", .snapshot_ref = "s", .provider_ident = "p",
                                         .total_pages = 1},
                                        400)
             .value()
             .job_id;
  }
  // 4 × 110 single windows against a budget of 400, and 4 × 15 verification
  // requests of one against the cap of 50.
  const auto report = [](const JobError& e) -> std::int64_t {
    // A test failure recorded in a child would be lost with its process, so the cause goes to
    // stderr and -1 goes to the parent.
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return -1;
  };
  const auto granted = race(4, [&](OcrJobStore& s) -> std::int64_t {
    std::int64_t windows = 0, checks = 0;
    for (int i = 0; i < 110; ++i) {
      auto r = s.reserve_ai_windows(id, 1, kNow);
      if (!r) return report(r.error());
      // Adds 1 for a granted window and 0 for a refused one; running out of budget is an expected
      // result here, not an error.
      windows += *r;
      if (i < 15) {
        auto c = s.reserve_answer_verifications(id, 1);
        if (!c) return report(c.error());
        checks += *c;
      }
    }
    // Packs both totals into the one number a child may send. 100 windows and 13 checks give
    // 100013; checks stay at 15 or below, so they never reach the thousands.
    return windows * 1000 + checks;
  });
  ASSERT_EQ(granted.size(), 4u);
  std::int64_t windows = 0, checks = 0;
  for (auto g : granted) {
    // Negative numbers report a child that failed, and unpacking them would give meaningless
    // totals.
    ASSERT_GE(g, 0);
    windows += g / 1000;
    checks += g % 1000;
  }
  // 440 windows were asked for and exactly 400 granted. A lost update would have let the children
  // be granted more than the budget.
  EXPECT_EQ(windows, 400);
  EXPECT_EQ(checks, 50);
  auto s = OcrJobStore::open(lib_.path()).value();
  const auto job = *s.load_job(id).value();
  // The stored counts equal the sums of what the children were told, so each grant was recorded
  // once.
  EXPECT_EQ(job.ai_windows_reserved, 400u);
  EXPECT_EQ(job.answer_verifications_reserved, 50u);
}

}  // namespace
}  // namespace lorvix::ocr::jobs
