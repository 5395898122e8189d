// Planning over recognised pages and job page rows, the lock file shared by
// two processes, the runner lease on a real job database, and whole-document
// recognition against the MinerU fake.
#include "app/ocr_pipeline/plan.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/import/text/ai_split.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::pipeline::plan {
namespace {

using jobs::OcrJobPage;
using jobs::OcrPageStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::TempDir;

const ai::types::Provider kAi = ai::types::Provider::of(ai::types::Provider::Kind::OpenAi);
// A fixed time makes the lease cases exact: kNow - 1 has expired and kNow + 60 is live, whatever
// the real clock says.
constexpr std::int64_t kNow = 1'800'000'000;

// Uses the provider and model name that the planning tests also pass, so its counts can be set
// against kMaxGroupWindows.
std::size_t windows_of(std::string_view text) { return import::ai_split::select_import_windows(text, kAi, "m").size(); }

// Paragraphs of 99 letters and a blank line: the most of them that make at
// most `n` windows, so one more paragraph (or any context) tips it over.
std::string text_of_windows(std::size_t n) {
  const std::string para = std::string(99, 'x') + "\n\n";
  // The answer must lie between 1 and 8000 paragraphs. Each paragraph is 101 bytes, the 99 letters
  // and two line breaks.
  std::size_t lo = 1, hi = 8000;
  auto build = [&](std::size_t k) {
    std::string s;
    for (std::size_t i = 0; i < k; ++i) s += para;
    return s;
  };
  while (lo < hi) {
    // Rounds up so that lo = mid always moves. With lo = 4 and hi = 5, mid is 5 and either bound
    // closes the range; rounding down would give 4 again and never end. The search relies on the
    // window count not falling as paragraphs are added.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (windows_of(build(mid)) <= n) lo = mid; else hi = mid - 1;
  }
  return build(lo);
}

std::vector<recognize::OcrPage> pages_of(std::vector<std::string> texts) {
  std::vector<recognize::OcrPage> out;
  // Page numbers start at 1 while positions start at 0, so the page at index 9 carries number 10.
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back({static_cast<std::uint32_t>(i + 1), texts[i]});
  return out;
}

// Pending without a lease is the default, which planning treats as claimable.
OcrJobPage row(std::uint32_t index, OcrPageStatus status = OcrPageStatus::Pending,
               std::optional<std::int64_t> lease_until = std::nullopt) {
  OcrJobPage p;
  p.job_id = "job";
  p.page_index = index;
  p.status = status;
  p.lease_until = lease_until;
  return p;
}

// Both ends are included: pending(0, 14) makes fifteen rows.
std::vector<OcrJobPage> pending(std::uint32_t from, std::uint32_t to) {
  std::vector<OcrJobPage> out;
  for (std::uint32_t i = from; i <= to; ++i) out.push_back(row(i));
  return out;
}

// Reduces a plan to its page indices so that the grouping can be compared in one expectation.
std::vector<std::vector<std::uint32_t>> group_pages(const PagePlanning& p) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& g : p.groups) out.push_back(g.page_indices);
  return out;
}

// Covers how rows are sorted into groups, leased pages and oversized pages, each block with the
// smallest input that forces its case.
TEST(PagePlanning, GroupsLeasesAndOverBudgetPages) {
  std::vector<std::string> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back("第" + std::to_string(i + 1) + "页 题目");
  const auto short_pages = pages_of(fifteen);

  {  // Ten pages at most; the second group reads the tail of page 9 first.
    auto p = plan_page_groups(short_pages, pending(0, 14), kNow, kAi, "m").value();
    EXPECT_THAT(group_pages(p), ElementsAre(ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9), ElementsAre(10, 11, 12, 13, 14)));
    EXPECT_FALSE(p.groups[0].has_boundary_context);
    // Without context, pages and source pages match one to one.
    EXPECT_EQ(p.groups[0].attribution_page_indices, p.groups[0].page_indices);
    const auto& second = p.groups[1];
    EXPECT_TRUE(second.has_boundary_context);
    // Six entries for five pages: the leading 10 belongs to the context page, which is credited to
    // the group's first page.
    EXPECT_THAT(second.attribution_page_indices, ElementsAre(10, 10, 11, 12, 13, 14));
    // The context entry carries the previous page's own number, 10 for index 9, along with its
    // text.
    EXPECT_EQ(second.pages.front(), (recognize::OcrPage{10, "第10页 题目"}));
    EXPECT_THAT(second.text, StartsWith("第10页 题目\n\n第11页 题目\n\n第12页"));
    EXPECT_EQ(second.windows, 1u);
  }
  {  // A live lease and a lease without expiry are listed; an expired one is claimable.
    // Pages 2 and 4 are pending, 9 has failed, 6 ran out one second ago, 3 is live and 7 has no
    // expiry.
    std::vector<OcrJobPage> rows{row(2), row(3, OcrPageStatus::Processing, kNow + 60), row(4),
                                 row(6, OcrPageStatus::Processing, kNow - 1), row(7, OcrPageStatus::Processing),
                                 row(9, OcrPageStatus::Failed)};
    auto p = plan_page_groups(short_pages, rows, kNow, kAi, "m").value();
    // Pages 2 and 4 stay apart because 3 is leased between them; a group never reaches across a
    // page it does not own.
    EXPECT_THAT(group_pages(p), ElementsAre(ElementsAre(2), ElementsAre(4), ElementsAre(6), ElementsAre(9)));
    EXPECT_THAT(p.leased_pages, ElementsAre(3, 7));
    // Page 4 still reads the tail of leased page 3, because context comes from the recognised text
    // and not from the rows.
    EXPECT_EQ(p.groups[1].pages.front().text, "第4页 题目");
    EXPECT_THAT(p.groups[1].attribution_page_indices, ElementsAre(4, 4));
  }
  {  // A page over 40 windows is set aside; the next page still gets its tail.
    const std::string huge = text_of_windows(41);
    // text_of_windows promises at most 41, so the exact count is asserted before the test depends
    // on it.
    ASSERT_EQ(windows_of(huge), 41u);
    auto p = plan_page_groups(pages_of({"甲", huge, "丙"}), pending(0, 2), kNow, kAi, "m").value();
    EXPECT_THAT(group_pages(p), ElementsAre(ElementsAre(0), ElementsAre(2)));
    // The fields are the window count and then the page index: 41 windows on page 1.
    EXPECT_EQ(p.over_budget, (std::vector<OverBudgetPage>{{41, 1}}));
    EXPECT_TRUE(p.groups[1].has_boundary_context);
    // The page set aside still serves as context. Its letters are single bytes, so 400 characters
    // are 400 bytes.
    EXPECT_EQ(p.groups[1].pages.front().text.size(), 400u);
  }
  {  // A page that would tip the group over 40 windows opens the next group.
    // Each page fits the limit of 40 alone, but two of them together do not.
    const std::string big = text_of_windows(39);
    auto p = plan_page_groups(pages_of({big, big}), pending(0, 1), kNow, kAi, "m").value();
    EXPECT_THAT(group_pages(p), ElementsAre(ElementsAre(0), ElementsAre(1)));
    // Checked as a bound because the second group may gain a window from its context.
    for (const auto& g : p.groups) EXPECT_LE(g.windows, kMaxGroupWindows);
  }
}

// Only the later page is claimed in these cases, so the page before it can enter the group solely
// as context.
TEST(PagePlanning, BoundaryContextKeptCutOrDropped) {
  {  // The tail counts characters, not bytes; a short page gives all of itself.
    auto p = plan_page_groups(pages_of({std::string(500 * 3, 'a'), "乙"}), pending(1, 1), kNow, kAi, "m").value();
    std::string chinese;
    for (int i = 0; i < 500; ++i) chinese += "题";
    auto q = plan_page_groups(pages_of({chinese, "乙"}), pending(1, 1), kNow, kAi, "m").value();
    // Each of the 400 characters takes three bytes in UTF-8, which gives 1200 bytes; a cut by
    // bytes would fail here.
    EXPECT_EQ(q.groups[0].pages.front().text.size(), 400u * 3);
    std::string short_page(300, 'b');
    auto r = plan_page_groups(pages_of({short_page, "乙"}), pending(1, 1), kNow, kAi, "m").value();
    // With 300 characters the page is shorter than the limit of 400, so it is taken whole.
    EXPECT_EQ(r.groups[0].pages.front().text, short_page);
    EXPECT_EQ(r.groups[0].text, short_page + "\n\n乙");
    EXPECT_EQ(p.groups[0].pages.front().text, std::string(400, 'a'));
  }
  {  // Context that would break the limit is left out and said so.
    const std::string full = text_of_windows(40);
    // Makes sure the context really would pass the limit; otherwise the dropped flag below would
    // be tested on the wrong case.
    ASSERT_GT(windows_of(join_page_text(std::string(400, 'c'), full)), 40u);
    auto p = plan_page_groups(pages_of({std::string(400, 'c'), full}), pending(1, 1), kNow, kAi, "m").value();
    ASSERT_EQ(p.groups.size(), 1u);
    EXPECT_FALSE(p.groups[0].has_boundary_context);
    EXPECT_TRUE(p.groups[0].boundary_context_dropped);
    // The attribution list has no extra entry, matching pages, which received no context page
    // either.
    EXPECT_THAT(p.groups[0].attribution_page_indices, ElementsAre(1));
    // The count is that of the group's text alone, exactly at the limit, which is still allowed.
    EXPECT_EQ(p.groups[0].windows, 40u);
  }
  {  // A blank previous page or a blank group gives no context.
    // Page 1 follows a blank page, and page 3 is blank itself although page 2 before it has text.
    auto p = plan_page_groups(pages_of({"  \n", "乙", "甲", "   "}), {row(1), row(3)}, kNow, kAi, "m").value();
    EXPECT_FALSE(p.groups[0].has_boundary_context);
    // Dropped means that context existed and did not fit. Here there was none to drop, so the flag
    // stays false.
    EXPECT_FALSE(p.groups[0].boundary_context_dropped);
    EXPECT_FALSE(p.groups[1].has_boundary_context);
  }
}

// A missing page is noticed in two places, when it would extend a group and when it would open
// one, and each has its own message.
TEST(PagePlanning, AStalePageCacheFailsThePlanning) {
  auto missing = plan_page_groups(pages_of({"甲", "乙"}), pending(0, 2), kNow, kAi, "m");
  // Page 2 joins page 1's group unless the cache lacks it.
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), HasSubstr("OCR 页缓存页索引无效"));
  // Index 3 opens the group here, and the message counts from one, so it names page 4.
  auto first = plan_page_groups(pages_of({"甲"}), {row(3)}, kNow, kAi, "m");
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().to_string(), HasSubstr("OCR 页缓存缺少第 4 页，需重新 OCR"));
  EXPECT_EQ(first.error().code(), "E-CMD-OCR-FAILED");
}

TEST(PageText, JoinAndAnswerKey) {
  // A blank side vanishes together with its separator, so no leading or trailing blank lines
  // arise.
  EXPECT_EQ(join_page_text("  ", "b"), "b");
  EXPECT_EQ(join_page_text("a", " \n"), "a");
  // Text that is not blank keeps its own surrounding spaces.
  EXPECT_EQ(join_page_text(" a ", "b "), " a \n\nb ");
  // Each page is its own source, numbered by its place in the document.
  const auto key = build_answer_key(pages_of({"习题\n1. 求函数的最大值并写出过程", "参考答案\n1. 最大值为二"}));
  // The numbered question on the first page and the answer on the second pair into a single entry,
  // with question source 0 and answer source 1.
  ASSERT_EQ(key.entries.size(), 1u);
  EXPECT_EQ(key.entries[0].question_source, 0u);
  EXPECT_EQ(key.answer_sources, (std::set<std::uint32_t>{1}));
}

// Questions are chosen so that matching and position give different offsets, which shows which
// rule was applied.
TEST(Attribution, MatchedOrProportionalPages) {
  auto split = [](std::vector<std::string> questions) {
    std::vector<ai_split::SplitResult> out;
    for (auto& q : questions) out.push_back({.question = q});
    return out;
  };
  // Numbers 5 and 6 are the printed page numbers, 4 and 5 the zero-based source pages, and the
  // function under test returns neither but offsets 0 and 1.
  OcrPageGroupPlan plain{.page_indices = {4, 5}, .pages = {{5, "第一题 甲"}, {6, "第二题 乙。第三题"}},
                         .attribution_page_indices = {4, 5}};
  // Nothing matches, so position decides: 0*2/3 = 0, 1*2/3 = 0, 2*2/3 = 1.
  EXPECT_THAT(attribute_paged_group_page_index(split({"x", "y", "z"}), plain), ElementsAre(0, 0, 1));
  // The first question is found on the second page although its position gives 0, and the last on
  // the first page although its position gives 1. The empty one falls back to 1*2/3 = 0.
  EXPECT_THAT(attribute_paged_group_page_index(split({"第三题", "", "第一题 甲"}), plain), ElementsAre(1, 0, 0));
  EXPECT_THAT(attribute_paged_group_page_index(split({"x"}), plain), ElementsAre(0));

  OcrPageGroupPlan context = plain;
  // The context repeats the question that also stands on the group's second page, so a search that
  // included it would stop at offset 0.
  context.pages.insert(context.pages.begin(), {4, "第三题"});
  context.attribution_page_indices = {4, 4, 5};
  context.has_boundary_context = true;
  const auto offsets = attribute_paged_group_page_index(split({"x", "y", "第三题"}), context);
  // The two unmatched questions get 0 plus 1 for the skipped context page; the match at 1 among
  // the group's own pages becomes 2.
  EXPECT_THAT(offsets, ElementsAre(1, 1, 2));
  EXPECT_EQ(attributed_page(context, offsets[2]).value(), 5u);
  // There are three entries, so offset 3 is the first one outside.
  EXPECT_THAT(attributed_page(context, 3).error().to_string(), HasSubstr("OCR 页组归属索引越界"));

  OcrPageGroupPlan only_context{.pages = {{1, "上下文"}}, .has_boundary_context = true};
  // With no page besides the context there is nothing to share out, and each question gets offset
  // 0.
  EXPECT_THAT(attribute_paged_group_page_index(split({"a", "b"}), only_context), ElementsAre(0, 0));
}

// Only a window error whose cause is itself AiSplit passes through unchanged; the other two cases
// are rebuilt from their detail text.
TEST(GroupConversions, SplitErrorsBecomeAiSplitErrorsWithTheCallsCode) {
  using import::ai_split::SplitError;
  using OcrError = error::OcrError;
  OcrError refused = OcrError::of(OcrError::Kind::AiSplit, "超时");
  // The code is set apart from the text, so the test can tell whether the original error survived
  // or was rebuilt.
  refused.ai_code = "E-EXT-AI-TIMEOUT";
  const SplitError window{.kind = SplitError::Kind::Window, .cause = refused};
  // A cause of another kind is wrapped: its text stays readable inside the message, but the result
  // has no ai_code.
  const SplitError other_cause{.kind = SplitError::Kind::Window, .cause = OcrError::of(OcrError::Kind::Unknown, "x")};
  struct Case {
    SplitError split;
    std::string_view text;
    std::string_view ai_code;
  } cases[] = {
      {window, "E-CMD-OCR-AI_SPLIT: AI 拆区块失败：超时", "E-EXT-AI-TIMEOUT"},
      {other_cause, "E-CMD-OCR-AI_SPLIT: AI 拆区块失败：OCR 未知错误：x", ""},
      {SplitError{.kind = SplitError::Kind::NoQuestions},
       "E-CMD-OCR-AI_SPLIT: AI 拆区块失败：AI 未能从文本中识别出任何题目", ""},
  };
  for (const auto& c : cases) {
    const auto e = ai_split_error(c.split);
    // Callers see the same command code in each case, whatever the cause was.
    EXPECT_EQ(error::to_app_error(e).code(), "E-CMD-OCR-AI_SPLIT");
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(e.ai_code, c.ai_code) << c.text;
  }
}

// Runs through the life of the lock: held, refused to a second taker, free for another job,
// released and taken again.
TEST(ProcessLock, OneHolderAcrossProcessesAndRuns) {
  TempDir lib;
  auto held = acquire_job_process_lock(lib.path(), "job-1");
  ASSERT_TRUE(held) << held.error().to_string();
  // Needs a temporary directory on a file system with file locks; a degraded lock would shut
  // nobody out and the checks below would mean nothing.
  EXPECT_FALSE(held->degraded());
  const fs::path file = lock_file_path(lib.path(), "job-1");
  EXPECT_EQ(file, lib.path() / ".index" / "ocr-job-locks" / "job-1.lock");

  // A second run in this process and one in another process are both shut out.
  auto again = acquire_job_process_lock(lib.path(), "job-1");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().to_string(), HasSubstr(kRunnerLeaseBusy));
  // The child inherits held, so it tests a fresh attempt from another process while the parent
  // keeps its lock.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status and leaves with _exit, which skips destructors and
  // test teardown that belong to the parent, such as removing the temporary directory.
  if (child == 0) {
    auto r = acquire_job_process_lock(lib.path(), "job-1");
    const bool busy = !r && r.error().to_string().find(kRunnerLeaseBusy) != std::string::npos;
    // Another job's lock must be free at the same moment, which shows that exclusion is per job
    // id.
    auto other = acquire_job_process_lock(lib.path(), "job-2");
    ::_exit(busy && other && !other->degraded() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  held = acquire_job_process_lock(lib.path(), "job-x");  // drops the lock of job-1
  EXPECT_TRUE(acquire_job_process_lock(lib.path(), "job-1"));
  // Releasing the lock leaves the file in place; its existence alone does not mean that a run is
  // active.
  EXPECT_TRUE(fs::exists(file));

  // One id climbs out of the directory, one is empty and one adds a directory level. Each must be
  // refused with a message that names the field.
  for (std::string_view bad : {"../job", "", "a/b"}) {
    auto r = acquire_job_process_lock(lib.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().to_string(), HasSubstr("job id"));
  }
}

// The store opens inside lib, so lib is declared first; it is then built before the store and
// removed after it.
struct JobFixture {
  TempDir lib;
  jobs::OcrJobStore store = jobs::OcrJobStore::open(lib.path()).value();

  // Creates the job with a budget of 40 windows. The hash is a filler of 64 letters, which the
  // recognition tests pass on as the document hash.
  jobs::OcrJob job(std::uint32_t pages, const fs::path& snapshot) {
    return store
        .create_or_resume_with_budget({.document_hash = std::string(64, 'a'), .snapshot_ref = snapshot.string(),
                                       .provider_ident = "mineru_saas", .total_pages = pages},
                                      40)
        .value();
  }
};

// Two stores on one database stand for two runners, so the lease is decided by the stored rows and
// not by an object in memory.
TEST(RunnerLease, RenewedUntilAnotherRunnerTakesIt) {
  JobFixture f;
  const auto job = f.job(2, f.lib.path() / "s.pdf");
  const auto now = jobs::current_epoch().value();
  {
    auto token = f.store.claim_paged_runner(job.job_id, now).value();
    ASSERT_TRUE(token);
    PagedRunnerLeaseGuard guard(f.store, job.job_id, *token);
    EXPECT_TRUE(guard.renew());
    // The claim itself succeeds as a call but yields no token, since the guard still holds the
    // lease.
    EXPECT_FALSE(f.store.claim_paged_runner(job.job_id, now).value());
    // Releases the lease behind the guard's back so that another runner can take it while the
    // guard still has its old token.
    ASSERT_TRUE(f.store.release_paged_runner(job.job_id, *token));
    auto other = jobs::OcrJobStore::open(f.lib.path()).value();
    ASSERT_TRUE(other.claim_paged_runner(job.job_id, now).value());
    // The old token no longer matches the holder, so renewal must fail with the lost-lease text
    // and not take the lease back.
    auto lost = guard.renew();
    ASSERT_FALSE(lost);
    EXPECT_THAT(lost.error().to_string(), HasSubstr(kRunnerLeaseLost));
  }
  {  // Dropping a guard frees the lease for the next run.
    auto other = jobs::OcrJobStore::open(f.lib.path()).value();
    // The other runner's lease from the first block was never released, so this claim uses a clock
    // 4000 later, when it no longer blocks.
    auto token = f.store.claim_paged_runner(job.job_id, now + 4000).value();
    ASSERT_TRUE(token);
    { PagedRunnerLeaseGuard guard(f.store, job.job_id, *token); }
    // Claims at the same clock value as before, so the lease must have been freed by the guard's
    // destructor and not by time running out.
    EXPECT_TRUE(other.claim_paged_runner(job.job_id, now + 4000).value());
  }
}

// Runs the real recognition path against a fake service, with a zero poll interval so that waiting
// for a result costs no time.
struct Recognition : ::testing::Test {
  JobFixture f;
  ocr::testing::MineruFake saas{true};
  recognize::testing::MineruTimingOverride timing{{.poll_interval = std::chrono::milliseconds(0),
                                                   .deadline = std::chrono::seconds(30),
                                                   .request_limit = std::chrono::seconds(5),
                                                   .now = {}}};
  std::vector<std::string> stages;

  // The page count is passed apart from the job, as the caller would take it from the source file.
  // Stage names are collected to show how far a run came.
  Result<page_cache::CachedOcrDocument, AppError> run(const jobs::OcrJob& job, std::uint32_t pages) {
    OcrPipelineInput input;
    input.ocr_provider = {types::OcrProvider::Kind::MineruSaas, {}};
    input.ocr_api_key = saas.key();
    return recognize_and_cache_complete_document(input, f.lib.path(), f.store, job, job.document_hash, pages,
                                                 [&](std::string_view s) { stages.emplace_back(s); });
  }
  // Writes a real PDF with the given number of pages, which the job then refers to as its
  // snapshot.
  fs::path source(std::size_t pages) {
    const fs::path p = f.lib.path() / "scan.pdf";
    test_support::write_bytes(p, ocr::testing::make_pdf(pages));
    return p;
  }
};

// Checks the returned document and then the traces it must leave: one stage, a cached copy and a
// free lease.
TEST_F(Recognition, PublishesTheDocumentOnceUnderTheLease) {
  const auto job = f.job(3, source(3));
  saas.script({.archive = {.layout = ocr::testing::ArchiveScript::Layout::Paged, .pages = {"一", "二", "三"}}});
  auto doc = run(job, 3);
  ASSERT_TRUE(doc) << doc.error().to_string();
  ASSERT_EQ(doc->pages.size(), 3u);
  EXPECT_EQ(doc->pages[2].text, "三");
  EXPECT_THAT(stages, ElementsAre("recognizing"));
  // Loads the document again from the cache, independent of the returned value, to show that it
  // was really published.
  EXPECT_TRUE(page_cache::load_complete(f.lib.path(), job.job_id, job.document_hash, "mineru_saas", 3).value());
  // The lease was released.
  EXPECT_TRUE(f.store.claim_document_ocr(job.job_id, jobs::current_epoch().value()).value());
}

TEST_F(Recognition, AShortResultFailsEveryPageNotYetCompleted) {
  const auto job = f.job(10, source(10));
  // A page finished before the cache was lost keeps its outcome and seam keys.
  const auto now = jobs::current_epoch().value();
  const std::uint32_t first = 0;
  auto claim = f.store.claim_pages(job.job_id, std::span(&first, 1), now).value().value();
  // Maps page 0 to its seam keys, stored along with the Completed status.
  const jobs::OcrJobStore::SeamKeys keys{{0, {"seam"}}};
  ASSERT_TRUE(f.store.update_claimed_pages(claim, now, OcrPageStatus::Completed, std::nullopt, std::nullopt, &keys));

  std::vector<std::string> nine;
  // Nine texts for a ten-page source make the result one page short, which fails the count check
  // before anything is cached.
  for (int i = 0; i < 9; ++i) nine.push_back("页" + std::to_string(i));
  saas.script({.archive = {.layout = ocr::testing::ArchiveScript::Layout::Paged, .pages = nine}});
  auto doc = run(job, 10);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().to_string(), HasSubstr("E-CMD-OCR-COVERAGE"));

  auto rows = f.store.unresolved_pages(job.job_id).value();
  // Ten pages less the one completed beforehand leave nine, each of which must be marked, not just
  // the page lacking from the result.
  ASSERT_EQ(rows.size(), 9u);
  for (const auto& p : rows) {
    EXPECT_EQ(p.status, OcrPageStatus::Failed);
    EXPECT_EQ(p.last_error_code, "E-CMD-OCR-COVERAGE");
    EXPECT_THAT(p.last_error_message.value_or(""), StartsWith("整文档 OCR 失败："));
  }
  // Losing this key would let the questions of page 0 be staged again on a retry.
  EXPECT_THAT(f.store.completed_page_seam_keys(job.job_id, 0).value(), ElementsAre("seam"));
  // One completed page and nine failed ones leave the job finished with errors, not failed as a
  // whole.
  EXPECT_EQ(f.store.load_job(job.job_id).value()->status, jobs::OcrJobStatus::CompletedWithErrors);
  // The failure path must free the lease too, or a retry would be told that the document is busy.
  EXPECT_TRUE(f.store.claim_document_ocr(job.job_id, jobs::current_epoch().value()).value());
}

// A worker that finds the lease taken must leave the pages alone, since they belong to the run
// that holds it.
TEST_F(Recognition, AHeldDocumentLeaseTouchesNoPage) {
  const auto job = f.job(2, source(2));
  ASSERT_TRUE(f.store.claim_document_ocr(job.job_id, jobs::current_epoch().value()).value());
  auto doc = run(job, 2);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().to_string(), HasSubstr(kDocumentLeaseBusy));
  // Progress is reported only after the claim succeeds, so a refused run shows no stage.
  EXPECT_TRUE(stages.empty());
  EXPECT_EQ(saas.request_count(), 0u);
  const auto rows = f.store.unresolved_pages(job.job_id).value();
  // Pending shows that the refusal returned before the step that marks pages as failed.
  for (const auto& p : rows) EXPECT_EQ(p.status, OcrPageStatus::Pending);
}

}  // namespace
}  // namespace lorvix::ocr::pipeline::plan
