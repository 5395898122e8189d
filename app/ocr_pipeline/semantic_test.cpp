// The group checks on real job databases, a real library index and the
// real test keyring, with the OpenAI-compatible fake answering the model
// and embedding calls.
#include "app/ocr_pipeline/semantic.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ai/testing/pipeline_fixture.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/index/test_index.hpp"
#include "app/storage/library.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/poisoned_lock.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::pipeline::semantic {
namespace {

using ai::types::Provider;
using provider_fakes::Fake;
using provider_fakes::Family;
using provider_fakes::Reply;
using ::testing::ElementsAre;
using Kind = Provider::Kind;

// `seam` is read for the item id before it is moved away. Candidates made without one share the id
// "c-", so tests tell them apart by position.
plan::PreparedPagedCandidate prepared(std::string tex, std::string seam = {}) {
  plan::PreparedPagedCandidate c;
  c.candidate.item_id = "c-" + seam;
  c.candidate.tex = std::move(tex);
  c.candidate.source_type = "ocr";
  c.candidate.subject = "数学";
  c.seam_key = std::move(seam);
  return c;
}

std::vector<std::string> seams(const std::vector<plan::PreparedPagedCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.seam_key);
  return out;
}

// Runs a page through the store as a job would, then reads its keys back through the function's
// own store handle on the same root.
TEST(SeamDedup, KeysOfTheCompletedPreviousPage) {
  test_support::TempDir lib;
  auto store = jobs::OcrJobStore::open(lib.path()).value();
  const auto job = store.create_or_resume_with_budget({std::string(64, 'c'), "s.pdf", "mathpix", 4}, 40).value();
  const std::vector<std::uint32_t> first{0};
  const auto now = jobs::current_epoch().value();
  // The outer `value()` is the call's result, the inner one the claim itself, which is empty when
  // the pages cannot be claimed. The update below needs that claim.
  auto claim = store.claim_pages(job.job_id, first, now).value().value();
  // The blank second key must be filtered out on loading.
  const jobs::OcrJobStore::SeamKeys keys{{0, {"甲", "  "}}};
  ASSERT_TRUE(store.update_claimed_pages(claim, now, jobs::OcrPageStatus::Completed, std::nullopt, std::nullopt, &keys));

  EXPECT_EQ(load_previous_page_seam_keys(lib.path(), job.job_id, 1), (SeamKeySet{"甲"}));
  EXPECT_TRUE(load_previous_page_seam_keys(lib.path(), job.job_id, 0).empty());
  EXPECT_TRUE(load_previous_page_seam_keys(lib.path(), job.job_id, 3).empty());  // page 2 not completed

  // One key that matches, one that does not, and one empty key, which must survive. An empty key
  // set afterwards has to leave the remaining two alone.
  std::vector cs{prepared("a", "甲"), prepared("b", "乙"), prepared("c", "")};
  dedup_adjacent_group_seam(cs, {"甲"});
  EXPECT_THAT(seams(cs), ElementsAre("乙", ""));
  dedup_adjacent_group_seam(cs, {});
  EXPECT_EQ(cs.size(), 2u);
}

// Three candidates against lists of two: the first earns all three flags, the second only the
// unavailable one, and the third lies past the end and gets none.
TEST(SemanticScan, FlagsPerCandidateUpToTheShorterList) {
  std::vector cs{prepared("a"), prepared("b"), prepared("c")};
  index::dedup_scan::SemanticCandidateScan scan{
      .matches = {index::dedup_scan::SemanticMatch{"q-7", 0.91234}, std::nullopt},
      .truncated = {true, false},
      .unavailable = {true, true}};
  apply_paged_semantic_scan(cs, scan);
  ASSERT_EQ(cs[0].candidate.flags.size(), 3u);
  EXPECT_EQ(cs[0].candidate.flags[0],
            (import::Flag{"SEMANTIC_DUPLICATE", "与题库题目 q-7 的 embedding 语义相似度为 0.912，请人工确认", "warn"}));
  EXPECT_EQ(cs[0].candidate.flags[1].code, "SEMANTIC_DEDUP_PARTIAL");
  EXPECT_EQ(cs[0].candidate.flags[2].code, "SEMANTIC_DEDUP_UNAVAILABLE");
  EXPECT_EQ(cs[1].candidate.flags.size(), 1u);
  EXPECT_TRUE(cs[2].candidate.flags.empty());
}

// Fixture with a fresh library and a fake answering for the OpenAI host. Each test skips itself
// when `ready()` is false, as `SetUp` then leaves the library uncreated.
class SemanticStep : public ai::pipeline_testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    if (!ready()) return;
    ASSERT_TRUE(library::create_library(root(), "测试库", "数学", "高中"));
  }
  // Writes the settings file directly; nullopt becomes a JSON null, not a missing field. Consent
  // is not part of this document, so tests set it through `consent_on`.
  void embedding_model(std::optional<std::string> model) {
    const auto path = root() / ".index" / "ai-settings.json";
    nlohmann::json doc = {{"default_provider", {{"kind", "open_ai"}}}, {"ollama_endpoint", ""}};
    doc["embedding_model"] = model ? nlohmann::json(*model) : nlohmann::json(nullptr);
    std::filesystem::create_directories(path.parent_path());
    test_support::write_bytes(path, doc.dump());
  }
  // Flattens the flags to "code|reason" in candidate order, so one comparison checks count, order
  // and wording. Severity is left out.
  std::vector<std::string> reasons(const std::vector<plan::PreparedPagedCandidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs)
      for (const auto& f : c.candidate.flags) out.push_back(f.code + "|" + f.reason);
    return out;
  }

  // Must stay above `route_`, which is built from it: members are initialised in declaration order
  // and destroyed in reverse, so the route goes before its fake.
  Fake openai_{Family::OpenAiCompatible};
  http_agent::testing::Route route_ = openai_.route("https://api.openai.com");
  // Lockable but holding no index, which is how a library that is not loaded looks to the step.
  IndexState no_index;
};

// Each case passes the checks that come before its own and stops at exactly one; the expected
// reason shows which. The order of the checks in the step therefore matters to this table.
TEST_F(SemanticStep, MissingPreconditionsBecomeOneFlagEach) {
  if (!ready()) GTEST_SKIP();
  const std::string u = "SEMANTIC_DEDUP_UNAVAILABLE|";
  struct Case {
    const char* what;
    bool consent;
    std::optional<std::string> model;
    Provider provider;
    std::optional<std::string> key;
    std::string reason;
  };
  // The "no key" case needs a provider that supports embeddings, or it would stop earlier. Its
  // blank override sends the step to the key store, which must hold nothing for that provider.
  const std::vector<Case> cases{
      {"consent off", false, "emb", Provider::of(Kind::OpenAi), "sk", "AI 未启用，未执行 embedding 语义查重"},
      {"blank model", true, "  ", Provider::of(Kind::OpenAi), "sk", "没有设置向量模型，未做语义查重"},
      {"no embeddings", true, "emb", Provider::of(Kind::Ollama), "sk",
       "当前 provider ollama 不支持 embedding，未执行 embedding 语义查重"},
      {"no key", true, "emb", Provider::of(Kind::DeepSeek), " ", "未找到当前 AI provider 的 key，未执行 embedding 语义查重"},
      {"no index", true, "emb", Provider::of(Kind::OpenAi), "sk", "题库索引尚未就绪，未执行 embedding 语义查重"},
  };
  for (const auto& c : cases) {
    consent_on(c.consent);
    embedding_model(c.model);
    std::vector cs{prepared("1. 题一"), prepared("2. 题二")};
    // The second run must not add a second flag, so two candidates end with two flags in total.
    for (int twice = 0; twice < 2; ++twice)
      ASSERT_TRUE(enrich_paged_group_semantic_duplicates(root(), cs, c.provider, c.key, no_index)) << c.what;
    EXPECT_THAT(reasons(cs), ElementsAre(u + c.reason, u + c.reason)) << c.what;
  }
  // All these checks come before the first embedding call.
  EXPECT_TRUE(openai_.requests().empty());
}

TEST_F(SemanticStep, ALibraryTwinIsFlaggedWithItsSimilarity) {
  if (!ready()) GTEST_SKIP();
  consent_on(true);
  // Padded on purpose: the request must carry the trimmed name.
  embedding_model(" text-embedding-3-small ");
  index::testing::TestIndex lib;
  // Same subject and same text as the first candidate, so the similarity is 1.000. The second
  // candidate has a different text and must stay unflagged.
  lib.add(index::testing::Row{.qid = "q-001", .subject = "数学", .body = "求函数的最大值"});
  IndexState state;
  // The index lives under its own root, while settings are read from `root()`.
  state.lock().value()->emplace(index::Index::open(lib.root()).value());
  std::vector cs{prepared("求函数的最大值"), prepared("解方程")};
  auto r = enrich_paged_group_semantic_duplicates(root(), cs, Provider::of(Kind::OpenAi), std::string("sk-run"), state);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_THAT(reasons(cs),
              ElementsAre("SEMANTIC_DUPLICATE|与题库题目 q-001 的 embedding 语义相似度为 1.000，请人工确认"));
  // Stops the test here, because `back()` on an empty list is undefined.
  ASSERT_FALSE(openai_.requests().empty());
  EXPECT_EQ(openai_.requests().back().header("Authorization"), "Bearer sk-run");
  EXPECT_EQ(nlohmann::json::parse(openai_.requests().back().body)["model"], "text-embedding-3-small");
}

// An aggregate without GROUP BY yields one row even for an empty table, so no stored vectors reads
// as 0 rather than as no row.
std::size_t embedding_rows(index::Index& idx) {
  auto stmt = idx.conn().prepare("SELECT count(*) FROM question_embeddings");
  EXPECT_TRUE(stmt && *stmt->step() == sqlite::Step::row);
  return static_cast<std::size_t>(stmt->column_int64(0));
}

// The embeddings run with the index free; a library closed or another one
// loaded meanwhile gets none of their vectors, and the result is not used.
TEST_F(SemanticStep, ALibraryClosedOrSwitchedDuringTheEmbeddingsTakesNoVectors) {
  if (!ready()) GTEST_SKIP();
  consent_on(true);
  embedding_model("text-embedding-3-small");
  // Keeps the request open long enough for the main thread to notice it and swap the index.
  openai_.embedding_delay(std::chrono::milliseconds(800));
  for (const bool switched : {false, true}) {
    SCOPED_TRACE(switched ? "switched" : "closed");
    index::testing::TestIndex lib, other;
    lib.add(index::testing::Row{.qid = "q-001", .subject = "数学", .body = "求函数的最大值"});
    // The same subject and text as in the first library, so the vectors would suit this one just
    // as well; the root comparison has to keep them out.
    other.add(index::testing::Row{.qid = "q-002", .subject = "数学", .body = "求函数的最大值"});
    IndexState state;
    state.lock().value()->emplace(index::Index::open(lib.root()).value());
    // Left empty in the closed case, so the same swap below either clears the state or installs
    // the other library.
    std::optional<index::Index> replacement;
    if (switched) replacement = index::Index::open(other.root()).value();

    openai_.clear_requests();
    std::vector cs{prepared("求函数的最大值")};
    std::optional<Result<void, AppError>> r;
    // Declared after `state`, `cs` and `r`, which it captures by reference: if an assertion
    // returns early, its destructor joins before they are destroyed. The main thread reads `cs`
    // and `r` only after the join.
    std::jthread scan([&] {
      r.emplace(enrich_paged_group_semantic_duplicates(root(), cs, Provider::of(Kind::OpenAi), std::string("sk"), state));
    });
    // A request in flight proves that the snapshot is taken and the first lock released.
    ASSERT_TRUE(test_support::wait_until([&] { return openai_.in_flight() > 0; }, test_support::budget::kServerStart));
    std::optional<index::Index> previous;
    {
      // The guard must be gone before the join: the worker needs this lock for its second phase,
      // and both threads would wait forever. The old index is kept so its rows can be counted.
      auto guard = state.lock().value();
      previous = std::move(*guard);
      *guard = std::move(replacement);
    }
    scan.join();
    // Losing the library midway is a success with a flag, not an error.
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_THAT(reasons(cs), ElementsAre("SEMANTIC_DEDUP_UNAVAILABLE|题库索引在语义查重期间关闭，结果未采用，需人工审核"));
    EXPECT_EQ(embedding_rows(*previous), 0u);
    if (switched) {
      auto guard = state.lock().value();
      EXPECT_EQ(embedding_rows(**guard), 0u);
    }
  }
}

// A poisoned index lock is the step's error, not a flag: the group must not
// be staged as if checked.
TEST_F(SemanticStep, APoisonedIndexLockFailsTheStep) {
  if (!ready()) GTEST_SKIP();
  consent_on(true);
  embedding_model("text-embedding-3-small");
  IndexState state;
  // The lock is first needed after settings, model and key have passed, so these must be valid for
  // the step to reach it.
  test_support::poison(state);
  std::vector cs{prepared("求函数的最大值")};
  auto r = enrich_paged_group_semantic_duplicates(root(), cs, Provider::of(Kind::OpenAi), std::string("sk"), state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "E-CMD-LOCK: 题库锁已被污染：poisoned lock: another task failed inside");
  // The error leaves before any flag is added and before any embedding is requested.
  EXPECT_TRUE(cs[0].candidate.flags.empty());
  EXPECT_TRUE(openai_.requests().empty());
}

// Candidate 0 qualifies; the others each miss one condition: confidence exactly at 0.7, a source
// that is not model-made, and a lint error.
TEST_F(SemanticStep, LayerTwoOnlyForDoubtfulModelCandidates) {
  if (!ready()) GTEST_SKIP();
  openai_.always("/chat/completions",
                 Reply::json(provider_fakes::replies::openai_chat(R"([{"code":"STEM_INCOMPLETE","reason":"缺条件","severity":"warn"}])")));
  std::vector<import::CandidateQuestion> cs(4);
  for (auto& c : cs) {
    c.tex = "题";
    c.source_type = "ocr";
    c.confidence = 0.5;
    // One flag the check replaces and one it must leave alone.
    c.flags = {{"TYPE_UNCERTAIN", "旧", "info"}, {"OTHER", "留", "info"}};
  }
  cs[1].confidence = 0.7;
  cs[2].source_type = "excel";
  cs[3].lint = {{"r", "error", 1, "坏"}};
  apply_automatic_semantic_flags(cs, {root(), Provider::of(Kind::OpenAi), "gpt-x", std::string("sk")});
  // A single request shows that the other three were skipped before any model call.
  EXPECT_EQ(openai_.requests().size(), 1u);
  EXPECT_EQ(cs[0].flags, (std::vector<import::Flag>{{"OTHER", "留", "info"}, {"STEM_INCOMPLETE", "缺条件", "warn"}}));
  // Skipped candidates keep both flags, including the one that a check would have replaced.
  for (std::size_t i = 1; i < cs.size(); ++i) EXPECT_EQ(cs[i].flags.size(), 2u) << i;
}

}  // namespace
}  // namespace lorvix::ocr::pipeline::semantic
