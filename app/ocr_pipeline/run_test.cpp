// The paged run end to end: a scanned PDF recognised by the MinerU fake, the
// model calls answered by the OpenAI-compatible fake by what each group asks,
// real job database, page cache, staging folder and test keyring.
#include "app/ocr_pipeline/run.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/import/text/ai_split.hpp"
#include "app/import_ai/import_ai_fixture.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/store.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/ocr/checkpoint.hpp"
#include "app/ocr/custom_provider.hpp"
#include "app/ocr/key.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "app/ocr_pipeline/group.hpp"
#include "app/ocr_pipeline/stage.hpp"
#include "app/index/browse_query.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/test_index.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/poisoned_lock.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using import::testing::chat;
using import::testing::split_reply;
using jobs::OcrPageStatus;
using provider_fakes::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each number is enclosed by characters on both sides, so the text of page 1 is not contained in
// that of page 11. The fakes rely on this to tell groups apart.
std::string page_text(std::size_t i) { return fmt::format("第{}页 题目{}号", i + 1, i + 1); }

// Gives each test a scanned PDF, a recognition fake and a chat fake around one scratch library. A
// test first calls source(), then answer_group() for the first page of each expected group, then
// run(), and afterwards reads the job and staging state back from disk.
class PagedRun : public import::testing::ImportAiTest {
 protected:
  // The base class has to be set up first. If it is not ready, nothing is scripted here and each
  // test skips itself by the same check.
  void SetUp() override {
    ImportAiTest::SetUp();
    if (!ready()) return;
    // Each group is answered by the question of its first page.
    openai_.always("/chat/completions", chat(split_reply({"无关"})));
  }
  // A PDF of `pages` pages, recognised as page_text(i) each.
  void source(std::size_t pages, const std::map<std::size_t, std::string>& texts_of = {}) {
    std::vector<std::string> texts;
    // An entry in the map replaces the text of that page alone; the other pages keep their
    // numbered default.
    for (std::size_t i = 0; i < pages; ++i) texts.push_back(texts_of.contains(i) ? texts_of.at(i) : page_text(i));
    test_support::write_bytes(scan_, ocr::testing::make_pdf(pages));
    // The archive has one text per PDF page, so the recognised document and the counted pages
    // agree.
    saas_.script({.archive = {.layout = ocr::testing::ArchiveScript::Layout::Paged, .pages = texts}});
  }
  // The reply is chosen by finding the first page's text in the request body, not by call order,
  // so groups can be scripted in any sequence.
  void answer_group(std::size_t first, Reply reply) { openai_.always_body(page_text(first), std::move(reply)); }
  // The default reply holds one question taken from the first page, so each group scripted this
  // way adds one candidate: first = 10 asks for question 11.
  void answer_group(std::size_t first) {
    answer_group(first, chat(split_reply({fmt::format("题目{}号", first + 1)})));
  }
  // Without a budget the pipeline's default applies.
  OcrPipelineInput input(std::optional<std::uint32_t> budget = std::nullopt) const {
    OcrPipelineInput in;
    in.file_path = scan_.string();
    in.lib_path = root().string();
    in.ocr_provider = {types::OcrProvider::Kind::MineruSaas, {}};
    in.ocr_api_key = saas_.key();
    in.ai_provider = import::testing::kOpenAi;
    in.ai_model = "gpt-4o";
    in.ai_api_key = "sk-open";
    in.max_ai_windows = budget;
    return in;
  }
  // Stage names are appended, not replaced, so a test that runs twice has to clear them in
  // between.
  Result<OcrPipelineResult, AppError> run(std::optional<std::uint32_t> budget = std::nullopt) {
    return run_paged_ocr_import(input(budget), [&](std::string_view s) { stages_.emplace_back(s); });
  }
  // Looks the job up by the hash of the scan's bytes and finds it only while it is unfinished; it
  // cannot be used after a complete run.
  jobs::OcrJob job() {
    auto store = jobs::OcrJobStore::open(root()).value();
    auto bytes = test_support::read_bytes(scan_);
    return jobs::find_unfinished_job(store.connection(), checkpoint::source_hash(bytes)).value().value();
  }
  // Returns unresolved pages only. Committed pages are missing from the list, so its size tells
  // how many pages are failed, pending or in processing.
  std::vector<jobs::OcrJobPage> pages(const std::string& job_id) {
    return jobs::OcrJobStore::open(root()).value().unresolved_pages(job_id).value();
  }
  std::vector<std::string> staged_ids() {
    std::vector<std::string> out;
    auto listed = import::store::list_candidates(root());
    EXPECT_TRUE(listed) << listed.error().message();
    for (const auto& c : listed.value_or(std::vector<import::CandidateQuestion>{})) out.push_back(c.item_id);
    // Sorted, so that comparisons do not depend on the order in which the store lists candidates.
    std::ranges::sort(out);
    return out;
  }

  void embedding_model(const std::string& model) {
    nlohmann::json doc = {{"default_provider", {{"kind", "open_ai"}}}, {"ollama_endpoint", ""},
                          {"embedding_model", model}};
    test_support::write_bytes(root() / ".index" / "ai-settings.json", doc.dump());
  }
  // (event, count) of the import event log, in order.
  std::vector<std::pair<std::string, std::uint64_t>> logged_events() {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    std::ifstream in(import::event_log_path(root()));
    // The log is read as one JSON object per line.
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line);
      out.emplace_back(j["event"], j["count"]);
    }
    return out;
  }

  fs::path scan_ = root() / "scan.pdf";
  ocr::testing::MineruFake saas_{true};
  // A zero poll interval keeps recognition from sleeping between status requests, while the
  // deadline still bounds a run that hangs.
  recognize::testing::MineruTimingOverride timing_{{.poll_interval = std::chrono::milliseconds(0),
                                                    .deadline = std::chrono::seconds(30),
                                                    .request_limit = std::chrono::seconds(5),
                                                    .now = {}}};
  std::vector<std::string> stages_;
};

TEST_F(PagedRun, StagesEachGroupThenAReimportCallsNoService) {
  if (!ready()) GTEST_SKIP();
  source(12);  // groups: pages 1–10, then 11–12 after the tail of page 10
  // The first question is found on page 1 and the other two on page 2, so the ids below are (0,
  // 0), (1, 0) and (1, 1): the question number starts again on each page.
  answer_group(0, chat(split_reply({"题目1号", "题目2号", "第2页"})));
  answer_group(10, chat(split_reply({"题目11号", "题目12号"})));
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  // Extraction and recognition happen once per run, cleaning and structuring once per group, hence
  // two pairs.
  EXPECT_THAT(stages_, ElementsAre("extracting", "recognizing", "cleaning", "structuring", "cleaning", "structuring"));
  const std::string id = r->candidates.at(0).ocr->job_id;
  std::vector<std::string> ids;
  for (const auto& c : r->candidates) ids.push_back(c.item_id);
  const auto q = [&](int p, int n) { return stage::stable_paged_candidate_id(id, p, n); };
  EXPECT_THAT(ids, ElementsAre(q(0, 0), q(1, 0), q(1, 1), q(10, 0), q(11, 0)));
  // The import key joins job, page index and question index, here page 1 and question 1, both
  // counted from 0.
  EXPECT_EQ(r->candidates[2].ocr->import_key, id + ":1:1");
  // The fourth candidate opens the second group, which was sent with the tail of page 10, and its
  // note says so.
  EXPECT_THAT(r->candidates[3].note.value_or(""), HasSubstr("已附带上一页末尾上下文"));
  EXPECT_EQ(r->ocr_pages, 12u);
  EXPECT_EQ(r->content_page_indices.size(), 12u);
  EXPECT_EQ(r->failed_page_count, 0u);

  nlohmann::ordered_json j = *r;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("candidates", "dedupHits", "ocrPages", "sourcePageCount", "contentPageIndices",
                                "lowQualityCount", "failedPageCount", "answerPairing"));

  auto staged = staged_ids();
  std::ranges::sort(ids);
  EXPECT_EQ(staged, ids);
  const auto hash = checkpoint::source_hash(test_support::read_bytes(scan_));
  // Completion shows in two places: the source cache has an entry, and the job is no longer found
  // as unfinished.
  EXPECT_TRUE(checkpoint::load_source_cache(root(), hash).value());
  EXPECT_FALSE(jobs::find_unfinished_job(jobs::OcrJobStore::open(root()).value().connection(), hash).value());

  // One split call per group in the usage log; one staged record per group.
  const auto logged = rows();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& row : logged) {
    EXPECT_EQ(row.provider, "openai");
    EXPECT_EQ(row.model, "gpt-4o");
    EXPECT_EQ(row.purpose, "extract");
    EXPECT_EQ(row.status, "success");
  }
  EXPECT_THAT(logged_events(), ElementsAre(std::pair<std::string, std::uint64_t>{"import.staged", 3},
                                           std::pair<std::string, std::uint64_t>{"import.staged", 2}));

  // The second run must leave these counts unchanged. It reads and hashes the file, finds the
  // source cache entry and stops after the first stage; its page counts come from the PDF itself.
  const auto ocr_calls = saas_.request_count();
  const auto ai_calls = openai_.request_count();
  stages_.clear();
  auto again = run();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->candidates.empty());
  EXPECT_EQ(again->ocr_pages, 12u);
  EXPECT_EQ(again->source_page_count, 12u);
  EXPECT_TRUE(again->content_page_indices.empty());
  EXPECT_EQ(saas_.request_count(), ocr_calls);
  EXPECT_EQ(openai_.request_count(), ai_calls);
  EXPECT_THAT(stages_, ElementsAre("extracting"));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(logged_events().size(), 2u);
}

// The library's own Mathpix-format provider and DeepSeek on a copy of the
// sample library: the split, Layer-2, verification and embedding calls of a
// group run side by side, each answered by what it asks.
TEST_F(PagedRun, AMathpixFormatProviderAndDeepSeekOnTheSampleLibrary) {
  if (!ready()) GTEST_SKIP();
  // Files the fixture has already put in the library may exist in the sample as well, so
  // overwriting is allowed.
  fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library", root(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_TRUE(scan_cmds::build_index(root()));  // its math questions are what the embeddings compare with
  // The process id keeps test processes that run at the same time from sharing a keyring entry.
  const std::string service = "app.lorvix.test.ocrrun." + std::to_string(::getpid()) + ".ocr-key";
  ocr::testing::ScopedKeyService scoped(service);
  const auto lab = types::OcrProvider::custom("Lab");
  // Deletes the binding entry on every way out, including an early return from a failed ASSERT.
  // The object is declared after the scoped service, so it is destroyed before it.
  struct ForgetBinding {
    std::string service, account;
    ~ForgetBinding() { (void)keyring_backend::delete_password(service, account); }
  } forget{service, key::binding_account(lab)};
  ocr::testing::MathpixFake mathpix;
  ASSERT_TRUE(custom_provider::write_all(
      root(), {{"Lab", "custom:lab", mathpix.base(), types::OcrApiFormat::Mathpix}}));

  constexpr std::size_t kPages = 11;  // groups: pages 1–10, then 11 after the tail of page 10
  std::vector<ocr::testing::MathpixPage> answers;
  // One answer is scripted per page, and the PDF written below has the same number of pages.
  for (std::size_t i = 0; i < kPages; ++i) answers.push_back({.text = page_text(i)});
  mathpix.script(answers);
  test_support::write_bytes(scan_, ocr::testing::make_pdf(kPages));

  const auto deepseek = ai::types::Provider::of(import::testing::Kind::DeepSeek);
  // Requests meant for the DeepSeek address are routed to the chat fake.
  auto deepseek_route = openai_.route("https://api.deepseek.com");
  set_key(deepseek, "sk-deep");
  embedding_model("deepseek-embedding");
  // The checks quote the split questions, so they are told apart first.
  openai_.always_body("题目质检专家", chat(R"([{"code":"STEM_INCOMPLETE","reason":"缺少条件","severity":"warn"}])"));
  openai_.always_body("学科解题专家", chat(R"({"answer":"B","reason":"代入可得"})"));
  // The first question carries an answer and choices that both say B, the same as the solver's
  // reply above, so it can end up verified. The second has no answer and a low confidence.
  const nlohmann::json first_group = {
      {{"type", "单选题"}, {"question", "题目1号 下列哪个数最大"}, {"answer", "B"}, {"confidence", 0.95},
       {"choices", {{{"label", "A"}, {"content", "1"}, {"isCorrect", false}},
                    {{"label", "B"}, {"content", "2"}, {"isCorrect", true}}}}},
      {{"type", "解答题"}, {"question", "题目2号"}, {"confidence", 0.5}}};
  answer_group(0, chat(first_group.dump()));
  answer_group(10);

  OcrPipelineInput in = input();
  in.ocr_provider = lab;
  in.ocr_api_key = mathpix.key();
  in.ai_provider = deepseek;
  in.ai_model = "deepseek-chat";
  // With no key in the input, the one stored by set_key has to be found; the Authorization check
  // further down shows that it was.
  in.ai_api_key.reset();  // the keychain's
  auto r = run_paged_ocr_import(in, [&](std::string_view s) { stages_.emplace_back(s); });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_THAT(stages_, ElementsAre("extracting", "recognizing", "cleaning", "structuring", "cleaning", "structuring"));
  // Here each page is one recognition call, so the number of calls equals the number of pages.
  EXPECT_EQ(mathpix.calls().size(), kPages);

  ASSERT_EQ(r->candidates.size(), 3u);
  const std::string id = r->candidates[0].ocr->job_id;
  const auto q = [&](int p, int n) { return stage::stable_paged_candidate_id(id, p, n); };
  std::vector<std::string> ids;
  for (const auto& c : r->candidates) {
    ids.push_back(c.item_id);
    // The custom provider is the only one recorded as tried, on every candidate.
    EXPECT_EQ(c.ocr->tried_providers, std::vector{lab});
    for (const auto& f : c.flags) EXPECT_NE(f.code, semantic::kUnavailable) << f.reason;
  }
  EXPECT_THAT(ids, ElementsAre(q(0, 0), q(1, 0), q(10, 0)));
  ASSERT_TRUE(r->candidates[0].answer_verification);
  // The split and the solver both answered B.
  EXPECT_EQ(r->candidates[0].answer_verification->status, "verified");
  // The checker's finding on the incomplete stem reaches the candidate as a flag and does not stop
  // it from being staged.
  EXPECT_THAT(r->candidates[1].flags, ::testing::Contains(::testing::Field(&import::Flag::code, "STEM_INCOMPLETE")));
  EXPECT_EQ(r->content_page_indices.size(), kPages);
  std::ranges::sort(ids);
  EXPECT_EQ(staged_ids(), ids);

  // Every model call went to DeepSeek with its key; the embeddings ran.
  const auto calls = openai_.requests();
  // A single request with another key would show that some step had used a provider other than the
  // one chosen.
  for (const auto& req : calls) EXPECT_EQ(req.header("Authorization"), "Bearer sk-deep") << req.target;
  EXPECT_TRUE(std::ranges::any_of(calls, [](const auto& req) { return req.path().ends_with("/embeddings"); }));

  // Job, page cache and checkpoint.
  auto store = jobs::OcrJobStore::open(root()).value();
  const auto job = store.load_job(id).value().value();
  EXPECT_EQ(job.provider_ident, "custom:lab");
  EXPECT_EQ(job.status, jobs::OcrJobStatus::Completed);
  EXPECT_EQ(job.total_pages, kPages);
  // Reserved verifications match the three candidates, while the usage log below has a single
  // solve row: a reservation does not mean that a call was made.
  EXPECT_EQ(job.answer_verifications_reserved, 3u);
  EXPECT_TRUE(store.unresolved_pages(id).value().empty());
  // The page cache can still be loaded after the job has completed, with the recognised texts
  // unchanged.
  const auto cached = page_cache::load_complete(root(), id, job.document_hash, "custom:lab", kPages).value();
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->pages.size(), kPages);
  for (std::size_t i = 0; i < kPages; ++i) EXPECT_EQ(cached->pages[i].text, page_text(i));
  EXPECT_TRUE(checkpoint::load_source_cache(root(), job.document_hash).value());

  // The usage log: both splits and both checks, all DeepSeek's.
  std::vector<std::string> purposes;
  for (const auto& row : rows()) {
    EXPECT_EQ(row.provider, "deepseek");
    EXPECT_EQ(row.model, "deepseek-chat");
    EXPECT_EQ(row.status, "success");
    purposes.push_back(row.purpose);
  }
  std::ranges::sort(purposes);
  // The quality check is logged as an extract call like the two splits, which makes three; the
  // answer check is the one solve call.
  EXPECT_THAT(purposes, ElementsAre("extract", "extract", "extract", "solve"));
  EXPECT_THAT(logged_events(), ElementsAre(std::pair<std::string, std::uint64_t>{"import.staged", 2},
                                           std::pair<std::string, std::uint64_t>{"import.staged", 1}));

  // Neither the model nor the recognition service may be asked again, and no usage row or staging
  // event may be added.
  const auto ai_calls = openai_.request_count();
  const auto logged = rows().size();
  stages_.clear();
  auto again = run_paged_ocr_import(in, [&](std::string_view s) { stages_.emplace_back(s); });
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->candidates.empty());
  EXPECT_THAT(stages_, ElementsAre("extracting"));
  EXPECT_EQ(mathpix.calls().size(), kPages);
  EXPECT_EQ(mathpix.requests().size(), kPages);
  EXPECT_EQ(openai_.request_count(), ai_calls);
  EXPECT_EQ(rows().size(), logged);
  EXPECT_EQ(logged_events().size(), 2u);
}

TEST_F(PagedRun, AGroupsWindowsAreSplitSideBySide) {
  if (!ready()) GTEST_SKIP();
  // Three windows of letters that do not compress like a zip bomb.
  std::string long_page;
  std::uint32_t seed = 11;
  // The page grows until the splitter itself counts three windows, so the test does not depend on
  // the size of a window.
  while (import::ai_split::window_count_for_import(long_page, import::testing::kOpenAi, "gpt-4o") < 3) {
    // The seed is unsigned, so the multiplication wraps around in a defined way, and the fixed
    // start value gives the same text in every run.
    for (int k = 0; k < 99; ++k) long_page += static_cast<char>('a' + (seed = seed * 1103515245u + 12345u) % 26);
    long_page += "\n\n";
  }
  source(1, {{0, long_page}});
  // The delay keeps each call open long enough for the others to overlap with it. Calls sent one
  // after another would never show more than one in flight.
  const auto slow = chat(split_reply({"题"})).after(500ms);
  openai_.script("/chat/completions", {slow, slow, slow});
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(openai_.request_count(), 3u);
  // Three requests alone would also fit a sequential split; three at the same time prove that the
  // windows run in parallel.
  EXPECT_EQ(openai_.max_in_flight(), 3u);
}

// The index stays free while the semantic step waits for its embeddings: a
// search answers meanwhile, and the run then finishes its group.
TEST_F(PagedRun, ASearchAnswersWhileASlowEmbeddingHoldsTheSemanticStep) {
  if (!ready()) GTEST_SKIP();
  // Two pages make one group, so the run has a single semantic step to wait in.
  source(2);
  answer_group(0, chat(split_reply({"题目1号", "题目2号"})));
  embedding_model("text-embedding-3-small");
  index::testing::TestIndex lib;
  lib.add(index::testing::Row{.qid = "q-001", .subject = "数学", .body = "求函数的最大值"});
  semantic::IndexState state;
  // The index comes from a separate library with one known question, so the search below has a
  // fixed answer whatever the import stages.
  state.lock().value()->emplace(index::Index::open(lib.root()).value());
  // This delay is the time in which the search has to get its answer.
  openai_.embedding_delay(1500ms);

  std::optional<Result<OcrPipelineResult, AppError>> result;
  // A jthread joins when it is destroyed, so a failed ASSERT can leave the test without ending the
  // process. It is declared after the state and the result, so it joins before either of them goes
  // away.
  std::jthread importing([&] { result.emplace(run_paged_ocr_pipeline_impl_with_progress(input(), state, nullptr, {})); });
  const auto embedding = [&] {
    // Recorded requests include finished ones. The check for a call in flight comes first, so the
    // wait does not succeed when nothing is being answered any more.
    if (openai_.in_flight() == 0) return false;
    const auto reqs = openai_.requests();
    return std::ranges::any_of(reqs, [](const auto& q) { return q.path().ends_with("/embeddings"); });
  };
  ASSERT_TRUE(test_support::wait_until(embedding, test_support::budget::kServerStart));
  {
    // A blocking lock would just wait for the run and hide the fault; try_lock fails at once if
    // the index is held. The guard ends with this block, because keeping it across the join would
    // leave the run waiting for the index and the test waiting for the run.
    auto guard = state.try_lock();
    ASSERT_TRUE(guard) << "the semantic step holds the index during its embeddings";
    index::browse::BrowseQuery q;
    q.query = "函数";
    EXPECT_THAT((**guard)->browse(q).value(), ElementsAre("q-001"));
  }
  // If no call were in flight here, the search might have been answered only after the embeddings,
  // and would prove nothing.
  EXPECT_GT(openai_.in_flight(), 0u);  // still waiting for its vectors
  importing.join();
  ASSERT_TRUE(*result) << result->error().to_string();
  EXPECT_EQ((*result)->candidates.size(), 2u);
}

// A poisoned index lock stops the run: the group's pages fail with the code
// of the step that met it, and nothing is staged.
TEST_F(PagedRun, APoisonedIndexLockFailsTheGroupAndStagesNothing) {
  if (!ready()) GTEST_SKIP();
  source(2);
  answer_group(0, chat(split_reply({"题目1号", "题目2号"})));
  semantic::IndexState state;
  test_support::poison(state);
  // Without an embedding model the duplicate hints meet it; with one, the semantic step.
  for (const auto& [model, code] : {std::pair<std::string, std::string>{"", "E-CMD-OCR-STAGE"},
                                    {"text-embedding-3-small", "E-CMD-OCR-SEMANTIC-DEDUP"}}) {
    // Both passes use the same library and source, so the second resumes the job whose pages the
    // first one failed and overwrites their error code.
    SCOPED_TRACE(code);
    embedding_model(model);
    auto r = run_paged_ocr_pipeline_impl_with_progress(input(), state, nullptr, {});
    ASSERT_FALSE(r);
    // The caller sees the lock's own code, while the page records name the step that met it.
    EXPECT_EQ(r.error().code(), "E-CMD-LOCK");
    const auto rows = pages(job().job_id);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& p : rows) {
      EXPECT_EQ(p.status, OcrPageStatus::Failed);
      EXPECT_EQ(p.last_error_code, code);
    }
    // Both steps come before staging, so a failure in either leaves no candidate behind.
    EXPECT_TRUE(staged_ids().empty());
  }
}

TEST_F(PagedRun, AProcessKilledBeforeTheCommitResumesWithoutOcrAndStagesOnce) {
  if (!ready()) GTEST_SKIP();
  source(3);
  answer_group(0, chat(split_reply({"题目1号", "题目2号", "题目3号"})));
  // The child works on the same library directory as the parent, and its recognition and model
  // calls are answered by the parent's fakes, which count them.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Ends the child between staging and commit. _exit runs no destructors, so leases are left as
    // a killed process would leave them. Exit code 3 below stands for a run that got past this
    // point or never reached it.
    plan::set_before_commit_hook_for_tests([] { ::_exit(0); });
    (void)run();
    ::_exit(3);
  }
  int status = 0;
  // The parent waits for the child to be gone before it looks at the job.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child never reached the commit";
  const auto j = job();
  EXPECT_EQ(staged_ids().size(), 3u);  // staged, not committed
  // The pages are still marked as in processing by a process that no longer exists, which the next
  // run has to reclaim.
  for (const auto& p : pages(j.job_id)) EXPECT_EQ(p.status, OcrPageStatus::Processing);

  const auto ocr_calls = saas_.request_count();
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  // The pages were cached before the child ended, so the resumed run needs no recognition call.
  EXPECT_EQ(saas_.request_count(), ocr_calls);
  EXPECT_THAT(stages_, ::testing::Not(::testing::Contains("recognizing")));
  EXPECT_EQ(r->candidates.size(), 3u);
  // Candidate ids derive from job, page and question, so staging the same questions again lands on
  // the same three ids and adds no duplicates.
  EXPECT_THAT(staged_ids(), ElementsAre(stage::stable_paged_candidate_id(j.job_id, 0, 0),
                                        stage::stable_paged_candidate_id(j.job_id, 1, 0),
                                        stage::stable_paged_candidate_id(j.job_id, 2, 0)));
  EXPECT_TRUE(pages(j.job_id).empty());
}

TEST_F(PagedRun, AnExhaustedBudgetFailsTheRestOfTheJob) {
  if (!ready()) GTEST_SKIP();
  source(21);  // groups: 1–10, 11–20, 21
  answer_group(0);
  answer_group(10);
  answer_group(20);
  {  // A budget for the first group only: the second is refused, the third failed with it.
    // Each group needs one window. The first uses up the budget of 1, so the second finds nothing
    // left.
    auto r = run(1);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), HasSubstr("E-CMD-OCR-AI-BUDGET: 本页组预计 1 个结构化窗口"));
    const auto rows = pages(job().job_id);
    // These are the ten pages of the refused group and the single page of the third; the first
    // group was committed and is no longer listed.
    ASSERT_EQ(rows.size(), 11u);
    for (const auto& p : rows) {
      EXPECT_EQ(p.status, OcrPageStatus::Failed) << p.page_index;
      EXPECT_EQ(p.last_error_code, "E-CMD-OCR-AI-BUDGET") << p.page_index;
    }
    // The last page belongs to a group that never started and has the message written for the
    // remaining groups, while the first has the refusal of its own group.
    EXPECT_THAT(rows.back().last_error_message.value_or(""), HasSubstr("预算已耗尽"));
    EXPECT_THAT(rows.front().last_error_message.value_or(""), HasSubstr("首次确认的结构化窗口上限"));
  }
}

TEST_F(PagedRun, AnOverBudgetPageIsFailedAndCountedButTheOthersRun) {
  if (!ready()) GTEST_SKIP();
  // Far over 40 windows, in letters that do not compress like a zip bomb.
  std::string huge;
  std::uint32_t seed = 7;
  // Each round adds 99 letters and two line breaks, so the page comes to 404,000 bytes.
  for (int i = 0; i < 4000; ++i) {
    for (int k = 0; k < 99; ++k) huge += static_cast<char>('a' + (seed = seed * 1103515245u + 12345u) % 26);
    huge += "\n\n";
  }
  source(3, {{1, huge}});
  // The oversized middle page is left out of the groups, and pages 1 and 3 are answered as the
  // first pages of two separate groups.
  answer_group(0);
  answer_group(2);
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->candidates.size(), 2u);
  EXPECT_EQ(r->failed_page_count, 1u);
  EXPECT_THAT(r->content_page_indices, ElementsAre(0, 2));
  // The failed page keeps the job unfinished, which is why job() still finds it after a successful
  // run.
  const auto rows = pages(job().job_id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].page_index, 1u);
  EXPECT_EQ(rows[0].last_error_code, "E-CMD-OCR-AI-BUDGET");
  // Messages count pages from 1, so index 1 appears as page 2.
  EXPECT_THAT(rows[0].last_error_message.value_or(""), HasSubstr("第 2 页预计需要"));
}

TEST_F(PagedRun, ARejectedGroupFailsAloneAndTheRunGoesOn) {
  if (!ready()) GTEST_SKIP();
  source(21);
  answer_group(0);
  answer_group(10, Reply::json(R"({"error":{"message":"bad request"}})", 400));  // not the provider's state
  answer_group(20);
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->candidates.size(), 2u);
  // All ten pages of the rejected group count as failed, although a single request was refused.
  EXPECT_EQ(r->failed_page_count, 10u);
  std::vector<std::uint32_t> content;
  // Expected are the pages of the first and the third group: indices 0 to 9 and 20.
  for (std::uint32_t i = 0; i < 21; ++i)
    if (i < 10 || i == 20) content.push_back(i);
  EXPECT_EQ(r->content_page_indices, content);
  const auto rows = pages(job().job_id);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front().page_index, 10u);
  EXPECT_EQ(rows.front().last_error_code, "E-CMD-OCR-AI-SPLIT");
  // Without a source cache entry, the next import takes up the job again instead of reporting the
  // file as done.
  EXPECT_FALSE(checkpoint::load_source_cache(root(), job().document_hash).value());
}

TEST_F(PagedRun, ARateLimitedProviderStopsAtTheFirstFailingGroup) {
  if (!ready()) GTEST_SKIP();
  source(21);
  // A 429 is on the list of provider-level failures, so the run ends here although the replies for
  // the later groups are ready.
  answer_group(0, Reply::json(R"({"error":{"message":"slow down"}})", 429));
  answer_group(10);
  answer_group(20);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), HasSubstr("E-EXT-AI-429"));
  // The text of page 11 opens the second group; its absence from every request shows that this
  // group was never sent.
  for (const auto& req : openai_.requests()) EXPECT_THAT(req.body, ::testing::Not(HasSubstr(page_text(10))));
  const auto rows = pages(job().job_id);
  // All 21 pages remain unresolved. Unlike after a spent budget, the pages of later groups are not
  // failed: index 10 is still pending and can be worked by the next run.
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(rows[0].last_error_code, "E-CMD-OCR-AI-SPLIT");
  EXPECT_EQ(rows[10].status, OcrPageStatus::Pending);
}

TEST_F(PagedRun, ASecondRunOfTheSameJobIsTurnedAway) {
  if (!ready()) GTEST_SKIP();
  source(2);
  // The delay holds the first run inside its split while the second one is started.
  answer_group(0, chat(split_reply({"题目1号"})).after(400ms));
  std::optional<Result<OcrPipelineResult, AppError>> first;
  std::thread a([&] { first.emplace(run_paged_ocr_import(input(), {})); });
  // The first run is inside its split, holding the job.
  const bool busy = test_support::wait_until([&] { return openai_.in_flight() > 0; }, test_support::budget::kServerStart);
  // Destroying a std::thread that has not been joined ends the whole process, so the join has to
  // come before an ASSERT that may return.
  if (!busy) a.join();
  ASSERT_TRUE(busy);
  // The second run is refused while the first is still working; it neither waits for it nor
  // disturbs it, as the first run's candidate shows at the end.
  auto second = run_paged_ocr_import(input(), {});
  // Joined before the assertions for the same reason as above, and so that the first result is
  // complete when it is read.
  a.join();
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().to_string(), HasSubstr("E-CMD-OCR-RUNNER-LEASE"));
  ASSERT_TRUE(*first) << (*first).error().to_string();
  EXPECT_EQ((*first)->candidates.size(), 1u);
}

}  // namespace
}  // namespace lorvix::ocr::pipeline
