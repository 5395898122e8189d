// The semantic duplicate check on a real index file, the OpenAI-compatible
// fake answering embeddings from a text→vector table: chunking, failed
// chunks, the threshold and tie rule, every revalidation of the apply step,
// the cache batch and the one-call variant against refused writes.
#include "app/index/dedup_scan.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/providers/bases.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/index/test_index.hpp"
#include "app/logging/sink.hpp"
#include "core/dedup.hpp"

namespace lorvix::index::dedup_scan {
namespace {

using ai::types::Provider;
using provider_fakes::Family;
using provider_fakes::Fake;
using provider_fakes::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Exercises the check from text preparation to cache rows. The first two tests call the pure
// functions directly; the others fill an index through the fixture, give the fake provider its
// answers and compare requests, scans, cached rows and warnings. snapshot_and_evaluate stops
// before the apply step, so a test can change the index or the candidates in between, while
// three_steps runs straight through. Tests with a failing provider script the replies in order;
// the others mostly use a table that gives chosen texts equal vectors, so that the expected match
// is known.
std::string markup(std::string_view body) { return "%%LORVIX-META\nid: cand\n%%END-META\n" + std::string(body); }

// Each candidate gets a META block, so these tests also pass through the code that cuts it off.
FragmentInput fragment(std::optional<std::string> subject, std::string_view body) {
  return FragmentInput{.subject = std::move(subject), .text = markup(body)};
}

// Padding to three digits makes the byte order of the ids equal the numeric order: m-007 sorts
// before m-010. The expected first 500 questions rely on this.
std::string qid(std::string_view prefix, int i) { return fmt::format("{}-{:03}", prefix, i); }

// The matched question of a candidate ("" for none); equal vectors score
// 1 only up to rounding.
std::string matched(const std::optional<SemanticMatch>& m) {
  if (!m) return "";
  EXPECT_NEAR(m->score, 1.0, 1e-12) << m->qid;
  return m->qid;
}

// The member order matters: `ident` is read from `provider`, and `route` is made from `fake`, so
// each must come after its source.
class SemanticCheck : public ::testing::Test {
 public:
  const Provider provider = Provider::of(Provider::Kind::OpenAi);
  const std::string ident = provider.ident();
  const std::string model = "emb-1";
  index::testing::TestIndex lib;
  Fake fake{Family::OpenAiCompatible};
  http_agent::testing::Route route = fake.route(std::string(ai::providers::bases::kOpenAi));

  void add(const std::string& id, const std::string& subject, const std::string& body) {
    lib.add(index::testing::Row{.qid = id, .subject = subject, .body = body});
  }
  // Stores a vector as an earlier check would have left it. The body must be given already
  // trimmed, since the lookup hashes the trimmed text. An empty model name stands for the
  // fixture's model.
  void cache(const std::string& id, const std::string& body, std::vector<float> v, std::string m = {}) {
    ASSERT_TRUE(put_cached_embedding(lib.index(), CachedEmbedding{.qid = id, .provider_ident = ident,
                                                                  .model = m.empty() ? model : m,
                                                                  .body_hash = dedup::content_hash(body),
                                                                  .embedding = std::move(v)}));
  }
  // Direct SQL lets a test alter rows, add triggers or open a transaction around the code under
  // test. A failed assertion here ends only this helper, not the calling test.
  void exec(const std::string& sql) { ASSERT_TRUE(lib.conn().exec(sql)) << sql; }
  // Counts rows of all providers and models.
  std::int64_t cached_rows() {
    auto stmt = lib.conn().prepare("SELECT count(*) FROM question_embeddings");
    EXPECT_EQ(*stmt->step(), sqlite::Step::row);
    return stmt->column_int64(0);
  }
  // Number of texts in each embeddings request, in order.
  std::vector<std::size_t> sent() const {
    // The sizes show chunking and cache use at once: a subject's library chunks come first, then
    // its candidate chunks, and a fully cached library adds no entry.
    std::vector<std::size_t> out;
    for (const auto& r : fake.requests()) out.push_back(nlohmann::json::parse(r.body).at("input").size());
    return out;
  }

  // Runs steps 1 and 2 only; the caller decides what happens before step 3.
  Result<ImportSemanticResolution, Error> snapshot_and_evaluate(std::span<const FragmentInput> fragments) {
    auto snapshot = snapshot_import_semantic_sources(lib.index(), fragments, ident, model);
    if (!snapshot) return fail(snapshot.error());
    return evaluate_import_semantic_snapshot(std::move(*snapshot), provider, model, "sk-1", std::nullopt);
  }
  SemanticCandidateScan three_steps(std::span<const FragmentInput> fragments) {
    auto resolution = snapshot_and_evaluate(fragments);
    EXPECT_TRUE(resolution) << resolution.error();
    auto scan = apply_import_semantic_resolution(lib.index(), std::move(*resolution), fragments);
    EXPECT_TRUE(scan) << scan.error();
    return *scan;
  }
};

TEST(SemanticBodies, FragmentAndLibraryTexts) {
  // Comments become spaces byte for byte; only the ends are trimmed.
  const std::string comment = "% 来源：模拟卷";
  // The comment has 20 bytes, two for the percent sign and space plus six characters of three
  // bytes each, and leaves 20 spaces. They survive because the answer line follows them, so they
  // are not at the end.
  EXPECT_EQ(semantic_fragment_body(markup("  求 x 的值。 " + comment + "\n\\answer{2}\n")),
            "求 x 的值。 " + std::string(comment.size(), ' ') + "\n\\answer{2}");
  EXPECT_EQ(semantic_fragment_body("无元数据的题目 \n"), "无元数据的题目");
  // A body made only of comments blanks to white space and trims to nothing, which the check
  // treats as no body.
  EXPECT_EQ(semantic_fragment_body(markup("% 只有注释\n  ")), "");
  EXPECT_EQ(library_semantic_body("\n 题干 \t"), "题干");
}

TEST(SemanticMatching, CosineThresholdAndTies) {
  const std::vector<float> a = {1, 0, 0, 0, 0};
  const std::vector<float> at = {17, 10, 3, 1, 1};       // cosine exactly 17/20
  const std::vector<float> below = {17, 10, 3, 1, 1.1f};  // a little less
  const std::vector<float> same = {2, 0, 0, 0, 0};
  const std::vector<float> zero = {0, 0, 0, 0, 0};
  const std::vector<float> shorter = {1, 0, 0, 0};
  const std::vector<float> huge = {3e38f, 3e38f, 0, 0, 0};  // squares beyond the 32-bit range
  using List = std::vector<ComparisonEntry>;
  // The squares 289 + 100 + 9 + 1 + 1 add up to 400, so the length is 20 and the score 17/20. It
  // equals the threshold and must still be accepted.
  EXPECT_EQ(best_semantic_candidate_match(a, List{{"at", at}}, 0.85), (SemanticMatch{"at", 0.85}));
  // Replacing the last 1 with 1.1 raises the sum of squares to about 400.21 and lowers the score
  // to about 0.8498.
  EXPECT_FALSE(best_semantic_candidate_match(a, List{{"below", below}}, 0.85));
  // x and z both score 1, and the lower score of y between them changes nothing; z wins by coming
  // last.
  EXPECT_EQ(best_semantic_candidate_match(a, List{{"x", same}, {"y", at}, {"z", same}}, 0.85), (SemanticMatch{"z", 1.0}));
  // The zero vector scores 0, below the threshold. The shorter one would score 1 over its four
  // components, but is skipped for its length.
  EXPECT_FALSE(best_semantic_candidate_match(a, List{{"zero", zero}, {"short", shorter}}, 0.0001));
  // The same zero vector counts as a match once the threshold is 0, so its score is a real 0 and
  // not NaN.
  EXPECT_EQ(best_semantic_candidate_match(a, List{{"zero", zero}}, 0.0), (SemanticMatch{"zero", 0.0}));
  EXPECT_FALSE(best_semantic_candidate_match(std::vector<float>{}, List{{"e", std::span<const float>{}}}, 0.0));
  // The score is 1 divided by the square root of 2. In 32-bit arithmetic the squares would
  // overflow to infinity.
  EXPECT_NEAR(best_semantic_candidate_match(a, List{{"huge", huge}}, 0.5)->score, std::sqrt(0.5), 1e-15);
  // A threshold of -1 would admit every real cosine, so only the test for finite scores can reject
  // this entry.
  const std::vector<float> nan = {std::nanf(""), 0, 0, 0, 0};
  EXPECT_FALSE(best_semantic_candidate_match(a, List{{"nan", nan}}, -1.0));
}

TEST_F(SemanticCheck, ChunksOfAHundredAndTheComparisonOrder) {
  // None of these questions is cached, so the library needs three requests of 100, 100 and 50
  // texts.
  for (int i = 0; i < 250; ++i) add(qid("m", i), "数学", fmt::format("数学题 {}", i));
  // q-a is embedded during the check, q-b comes from the cache: with equal
  // scores the new vector wins because it is later in the comparison list.
  add("q-a", "物理", "牛顿第二定律");
  add("q-b", "物理", "加速度与合力");
  cache("q-b", "加速度与合力", {1, 0, 0, 1});
  // The mathematics candidate gets the vector of question 7, and the mechanics candidate points in
  // the same direction as both physics vectors at twice the length, which cosine similarity
  // ignores.
  fake.embedding_table({{"牛顿第二定律", {1, 0, 0, 1}}, {"力学候选", {2, 0, 0, 2}}, {"数学候选", provider_fakes::default_embedding("数学题 7")}});

  // The padded subject must join the group of the plain one, which gives physics the positions 1
  // and 3.
  const std::vector<FragmentInput> fragments = {fragment("数学", "数学候选"), fragment(" 物理 ", "力学候选"),
                                                fragment(std::nullopt, "无学科"), fragment("物理", "% 空\n")};
  auto resolution = snapshot_and_evaluate(fragments);
  ASSERT_TRUE(resolution) << resolution.error();
  const auto& snap = resolution->snapshot;
  ASSERT_EQ(snap.subject_snapshots.size(), 2u);
  EXPECT_EQ(snap.subject_snapshots[0].subject, "数学");  // byte order: 数 (E6 95 B0) before 物 (E7 89 A9)
  EXPECT_THAT(snap.subject_snapshots[1].fragment_indices, ElementsAre(1u, 3u));
  // Three library chunks and one candidate for mathematics, then the uncached q-a and one
  // candidate for physics. The candidate at position 3 has no body and the one at 2 no subject, so
  // neither is sent.
  EXPECT_EQ(sent(), (std::vector<std::size_t>{100, 100, 50, 1, 1, 1}));
  // All 250 mathematics questions plus q-a; q-b already had its vector and is not written again.
  EXPECT_EQ(resolution->cache_writes.size(), 251u);
  EXPECT_EQ(resolution->cache_writes.front().qid, "m-000");
  EXPECT_EQ(resolution->cache_writes.back().qid, "q-a");
  EXPECT_EQ(resolution->cache_writes.back().body_hash, dedup::content_hash("牛顿第二定律"));

  const auto& scan = resolution->scan;
  EXPECT_EQ(matched(scan.matches[0]), "m-007");
  EXPECT_EQ(matched(scan.matches[1]), "q-a");
  EXPECT_EQ(scan.truncated, (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(scan.unavailable, (std::vector<bool>{false, false, true, true}));

  // A second check finds every vector in the cache and asks only for
  // candidates; both physics vectors are cached now, so the later id wins.
  auto applied = apply_import_semantic_resolution(lib.index(), std::move(*resolution), fragments);
  ASSERT_TRUE(applied) << applied.error();
  // The 251 new rows join the row of q-b stored at the start.
  EXPECT_EQ(cached_rows(), 252);
  fake.clear_requests();
  auto again = three_steps(fragments);
  // One request per subject remains, each with a single candidate.
  EXPECT_EQ(sent(), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(matched(again.matches[0]), "m-007");
  EXPECT_EQ(matched(again.matches[1]), "q-b");
}

TEST_F(SemanticCheck, FailedChunksMarkTruncation) {
  for (int i = 0; i < 250; ++i) add(qid("m", i), "数学", fmt::format("数学题 {}", i));
  std::vector<std::vector<float>> first;
  for (int i = 0; i < 100; ++i) first.push_back(provider_fakes::default_embedding(fmt::format("数学题 {}", i)));
  // The first library request gets 100 proper vectors and the second a server error.
  fake.script("/embeddings", {Reply::json(provider_fakes::replies::openai_embeddings(first)), Reply::json("{}", 500)});
  const std::vector<FragmentInput> fragments = {fragment("数学", "候选一"), fragment("数学", "候选二")};
  logging::sink::ScopedCapture capture;
  auto resolution = snapshot_and_evaluate(fragments);
  ASSERT_TRUE(resolution) << resolution.error();
  EXPECT_EQ(sent(), (std::vector<std::size_t>{100, 100}));  // the third library request and the candidates are not sent
  // The vectors of the successful first chunk remain available for caching.
  EXPECT_EQ(resolution->cache_writes.size(), 100u);
  EXPECT_EQ(resolution->scan.truncated, (std::vector<bool>{true, true}));
  // A failed request is reported as truncation, not as unavailability: both candidates have a
  // subject and a body.
  EXPECT_EQ(resolution->scan.unavailable, (std::vector<bool>{false, false}));
  EXPECT_FALSE(resolution->scan.matches[0]);
  auto entries = capture.entries();
  // The subject stops at its first failed request, so 250 questions and two candidates cause a
  // single warning.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "warn");
  EXPECT_EQ(entries[0].msg,
            "[import semantic dedup] 语义查重 embedding 调用失败（学科=数学）：未知错误：HTTP 500: {}，本学科候选转人工审核");
}

TEST_F(SemanticCheck, FailedCandidateChunkAndAShortAnswer) {
  add("p-1", "物理", "库题");
  // The only library question is cached, so no library request is made and the scripted replies
  // answer candidate chunks.
  cache("p-1", "库题", {1, 1});
  std::vector<FragmentInput> fragments;
  std::vector<std::vector<float>> first;
  for (int i = 0; i < 250; ++i) {
    fragments.push_back(fragment("物理", fmt::format("候选 {}", i)));
    if (i < 100) first.push_back({1, 1});
  }
  fake.script("/embeddings", {Reply::json(provider_fakes::replies::openai_embeddings(first)), Reply::json("{}", 429)});
  auto resolution = snapshot_and_evaluate(fragments);
  ASSERT_TRUE(resolution) << resolution.error();
  EXPECT_EQ(sent(), (std::vector<std::size_t>{100, 100}));  // the third chunk is not sent
  for (std::size_t i = 0; i < 250; ++i) {
    // The first 100 candidates keep their matches. Positions 100 to 199 failed and 200 to 249 were
    // never sent, yet all 150 carry the same flag.
    EXPECT_EQ(resolution->scan.matches[i].has_value(), i < 100) << i;
    EXPECT_EQ(resolution->scan.truncated[i], i >= 100) << i;
  }

  // 99 vectors for 100 texts count as a failed request.
  fake.clear_requests();
  first.pop_back();
  fake.script("/embeddings", {Reply::json(provider_fakes::replies::openai_embeddings(first))});
  logging::sink::ScopedCapture capture;
  // Exactly 100 candidates make one chunk, so the short reply is the only one needed.
  auto short_answer = snapshot_and_evaluate(std::span(fragments).first(100));
  ASSERT_TRUE(short_answer);
  EXPECT_EQ(short_answer->scan.truncated, std::vector<bool>(100, true));
  EXPECT_EQ(short_answer->scan.matches, std::vector<std::optional<SemanticMatch>>(100));
  ASSERT_EQ(capture.entries().size(), 1u);
  // The wording is that of a failed call with the mismatch as its reason, so the provider call
  // itself reported the wrong count as an error.
  EXPECT_THAT(capture.entries()[0].msg,
              HasSubstr("候选语义查重 embedding 调用失败（学科=物理）：未知错误：embedding 数量不匹配：期望 100，实际 99"));
  EXPECT_THAT(capture.entries()[0].msg, ::testing::EndsWith("，转人工审核"));
}

TEST_F(SemanticCheck, SubjectsWithoutLibraryOrBeyondFiveHundred) {
  // The ids run from c-000 to c-500, which is one question more than the check uses.
  for (int i = 0; i < 501; ++i) add(qid("c", i), "化学", fmt::format("化学题 {}", i));
  // One candidate equals the last question used and the other equals c-500, which is read only to
  // detect the overflow.
  fake.embedding_table({{"像第五百题", provider_fakes::default_embedding("化学题 499")},
                        {"像最后一题", provider_fakes::default_embedding("化学题 500")}});
  const std::vector<FragmentInput> fragments = {fragment("化学", "像第五百题"), fragment("化学", "像最后一题"),
                                                fragment("生物", "无库"), fragment("生物", "")};
  auto resolution = snapshot_and_evaluate(fragments);
  ASSERT_TRUE(resolution) << resolution.error();
  EXPECT_TRUE(resolution->snapshot.subject_snapshots[0].truncated);
  EXPECT_EQ(resolution->snapshot.subject_snapshots[0].entries.size(), 500u);
  // Five full library chunks, then both chemistry candidates in one request.
  EXPECT_EQ(sent(), (std::vector<std::size_t>{100, 100, 100, 100, 100, 2}));  // nothing for 生物
  EXPECT_EQ(matched(resolution->scan.matches[0]), "c-499");
  // Another question might happen to score high enough, so the test only rules out c-500.
  EXPECT_NE(resolution->scan.matches[1].value_or(SemanticMatch{}).qid, "c-500");
  // The flag is also set for the candidate that found its match, since the library beyond 500 was
  // not compared.
  EXPECT_EQ(resolution->scan.truncated, (std::vector<bool>{true, true, false, false}));
  // Position 2 had a body and only lacked a library, which leaves it without a match or a flag;
  // position 3 had no body.
  EXPECT_EQ(resolution->scan.unavailable, (std::vector<bool>{false, false, false, true}));
}

TEST_F(SemanticCheck, CachedVectorsOfAnotherModelOrDimension) {
  add("p-1", "物理", "题一");
  add("p-2", "物理", "题二");
  // The text still matches, so this counts as a cache hit and is not embedded again. The
  // comparison then skips it for having three components instead of two.
  cache("p-1", "题一", {1, 0, 0});  // another dimension than the model answers now
  cache("p-2", "题二", {9, 9}, "emb-0");  // another model: not seen
  fake.embedding_table({{"题二", {1, 0}}, {"候选", {1, 0}}});
  auto resolution = snapshot_and_evaluate(std::vector{fragment("物理", "候选")});
  ASSERT_TRUE(resolution);
  // One request embeds p-2, whose cached row belongs to another model, and one embeds the
  // candidate.
  EXPECT_EQ(sent(), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(resolution->scan.matches[0], (SemanticMatch{"p-2", 1.0}));

  // The snapshot was taken for emb-1, so evaluating it with emb-2 has to fail.
  auto other = evaluate_import_semantic_snapshot(std::move(resolution->snapshot), provider, "emb-2", "sk-1", std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "语义查重快照的 provider/model 与锁外请求不一致");
  auto snapshot = snapshot_import_semantic_sources(lib.index(), std::vector{fragment("物理", "候选")}, ident, model);
  // The model name is the same here, so the refusal comes from the provider alone.
  EXPECT_FALSE(evaluate_import_semantic_snapshot(std::move(*snapshot), Provider::of(Provider::Kind::DeepSeek), model, "sk-1",
                                                 std::nullopt));
}

TEST_F(SemanticCheck, ApplyRevalidates) {
  add("m-1", "数学", "数学库题");
  add("p-1", "物理", "物理库题");
  // Each candidate has exactly the vector of its library question, with a single component of 1,
  // so the scores are exactly 1.0 and can be compared without tolerance.
  fake.embedding_table({{"数学库题", {1, 0}}, {"数学候选", {1, 0}}, {"物理库题", {0, 1}}, {"物理候选", {0, 1}}});
  const std::vector<FragmentInput> base = {fragment("数学", "数学候选"), fragment("物理", "物理候选")};
  const SemanticMatch math{"m-1", 1.0};
  const SemanticMatch physics{"p-1", 1.0};

  struct Case {
    const char* name;
    std::function<void(SemanticCheck&)> between;  // what changes after step 1
    std::vector<FragmentInput> at_apply;
    std::vector<std::optional<SemanticMatch>> matches;
    std::vector<bool> unavailable;
    std::vector<std::string> cached;  // question ids in the cache afterwards
  };
  // The last column separates the two kinds of change. An edited candidate still lets both library
  // vectors be cached, a changed library drops the vectors of that subject only, and a different
  // number of candidates drops everything.
  const Case cases[] = {
      {"nothing changed", nullptr, base, {math, physics}, {false, false}, {"m-1", "p-1"}},
      {"white space around a body and a subject", nullptr,
       {FragmentInput{.subject = "数学", .text = markup("\n 数学候选 \n")}, fragment(" 物理\t", "物理候选")},
       {math, physics}, {false, false}, {"m-1", "p-1"}},
      {"one candidate more", nullptr, {base[0], base[1], fragment("数学", "新")}, {std::nullopt, std::nullopt},
       {true, true}, {}},
      {"a candidate's body changed", nullptr, {fragment("数学", "数学候选改"), base[1]}, {std::nullopt, physics},
       {true, false}, {"m-1", "p-1"}},
      {"a candidate's subject changed", nullptr, {fragment("语文", "数学候选"), base[1]}, {std::nullopt, physics},
       {true, false}, {"m-1", "p-1"}},
      {"a library question edited",
       [](SemanticCheck& t) { t.exec("UPDATE questions SET body='物理库题（改）' WHERE qid='p-1'"); }, base,
       {math, std::nullopt}, {false, true}, {"m-1"}},
      {"a library question tombstoned", [](SemanticCheck& t) { t.lib.tombstone("m-1.tex"); }, base,
       {std::nullopt, physics}, {true, false}, {"p-1"}},
      {"a library question added", [](SemanticCheck& t) { t.add("m-0", "数学", "新库题"); }, base,
       {std::nullopt, physics}, {true, false}, {"p-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one index, so each round first undoes the insertion, edit and tombstone of
    // the others. Emptying the cache makes every round embed both questions again, so the rows
    // found afterwards come from this round.
    exec("DELETE FROM question_embeddings");
    exec("DELETE FROM questions WHERE qid='m-0'");
    exec("UPDATE questions SET body='物理库题' WHERE qid='p-1'");
    exec("UPDATE files SET tombstoned=0");
    auto resolution = snapshot_and_evaluate(base);
    ASSERT_TRUE(resolution) << resolution.error();
    // The change falls after the evaluation, so the scan handed to the apply step is already
    // outdated.
    if (c.between) c.between(*this);
    auto scan = apply_import_semantic_resolution(lib.index(), std::move(*resolution), c.at_apply);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->matches, c.matches);
    EXPECT_EQ(scan->unavailable, c.unavailable);
    std::vector<std::string> cached;
    auto stmt = lib.conn().prepare("SELECT qid FROM question_embeddings ORDER BY qid");
    while (*stmt->step() == sqlite::Step::row) cached.push_back(stmt->column_text(0));
    EXPECT_EQ(cached, c.cached);
  }
}

TEST_F(SemanticCheck, ApplyNoticesASubjectGrowingPastFiveHundred) {
  // Exactly 500 questions fill the limit without exceeding it.
  for (int i = 0; i < 500; ++i) add(qid("c", i), "化学", fmt::format("化学题 {}", i));
  const std::vector<FragmentInput> fragments = {fragment("化学", "候选")};
  auto resolution = snapshot_and_evaluate(fragments);
  ASSERT_TRUE(resolution);
  EXPECT_FALSE(resolution->snapshot.subject_snapshots[0].truncated);
  add("c-999", "化学", "第五百零一题");  // sorts after the first 500: only the count shows it
  auto scan = apply_import_semantic_resolution(lib.index(), std::move(*resolution), fragments);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->unavailable, std::vector<bool>{true});
  // All 500 vectors had been computed, but none may be cached once the subject counts as changed.
  EXPECT_EQ(cached_rows(), 0);
}

TEST_F(SemanticCheck, AFailedCacheBatchKeepsNothingAndWarnsOnce) {
  for (int i = 0; i < 4; ++i) add(qid("m", i), "数学", fmt::format("数学题 {}", i));
  fake.embedding_table({{"候选", provider_fakes::default_embedding("数学题 2")}});
  const std::vector<FragmentInput> fragments = {fragment("数学", "候选"), fragment(std::nullopt, "x")};
  // The undisturbed result serves as the reference for the two failing runs below.
  const SemanticCandidateScan written = three_steps(fragments);
  EXPECT_EQ(cached_rows(), 4);

  exec("DELETE FROM question_embeddings");
  // The trigger lets two rows in and refuses the third of four. Finding no rows afterwards shows
  // that the first two were rolled back, which is why the table is emptied first.
  exec("CREATE TRIGGER refuse_third BEFORE INSERT ON question_embeddings "
       "WHEN (SELECT count(*) FROM question_embeddings) >= 2 BEGIN SELECT RAISE(ABORT, 'third refused'); END");
  logging::sink::ScopedCapture capture;
  EXPECT_EQ(three_steps(fragments), written);
  EXPECT_EQ(cached_rows(), 0);
  // The failed batch must also close its transaction, or later writes on this connection would
  // land inside it.
  EXPECT_FALSE(lib.conn().in_transaction());
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg, "[import semantic dedup] 批量写入锁外计算的 embedding 缓存失败：third refused");

  // A batch that cannot begin (the caller's transaction is open) is only a warning too.
  exec("DROP TRIGGER refuse_third");
  exec("BEGIN");
  // The candidates are still matched, since the scan does not depend on the batch being stored.
  EXPECT_EQ(three_steps(fragments), written);
  exec("ROLLBACK");
  EXPECT_EQ(cached_rows(), 0);
  ASSERT_EQ(capture.entries().size(), 2u);
  EXPECT_THAT(capture.entries()[1].msg, HasSubstr("批量写入锁外计算的 embedding 缓存失败："));
}

TEST_F(SemanticCheck, OneCallVariant) {
  for (int i = 0; i < 3; ++i) add(qid("m", i), "数学", fmt::format("数学题 {}", i));
  add("p-1", "物理", "物理题");
  fake.embedding_table({{"候选甲", provider_fakes::default_embedding("数学题 1")}, {"物理候选", provider_fakes::default_embedding("物理题")}});
  const std::vector<FragmentInput> fragments = {fragment("数学", "候选甲"), fragment("物理", "物理候选"),
                                                fragment(std::nullopt, "无学科"), fragment("数学", ""),
                                                fragment("生物", "")};
  // Same outcome as the three steps, apart from a body-less candidate of a
  // subject without library, which was never examined.
  const SemanticCandidateScan three = three_steps(fragments);
  // Without this the one-call variant would find the vectors just cached by the three steps and
  // write nothing.
  exec("DELETE FROM question_embeddings");

  // A second index with the same questions refuses every cache row, so its outcome can be compared
  // with that of the writable one.
  index::testing::TestIndex refusing;
  for (int i = 0; i < 3; ++i) refusing.add(index::testing::Row{.qid = qid("m", i), .subject = "数学", .body = fmt::format("数学题 {}", i)});
  refusing.add(index::testing::Row{.qid = "p-1", .subject = "物理", .body = "物理题"});
  ASSERT_TRUE(refusing.conn().exec(
      "CREATE TRIGGER read_only BEFORE INSERT ON question_embeddings BEGIN SELECT RAISE(ABORT, 'read only'); END"));

  auto writable = find_semantic_duplicates_for_fragments(lib.index(), fragments, provider, model, "sk-1", std::nullopt);
  ASSERT_TRUE(writable) << writable.error();
  // Three mathematics questions and one physics question were embedded and stored during the call.
  EXPECT_EQ(cached_rows(), 4);
  logging::sink::ScopedCapture capture;
  auto refused = find_semantic_duplicates_for_fragments(refusing.index(), fragments, provider, model, "sk-1", std::nullopt);
  ASSERT_TRUE(refused) << refused.error();

  for (const auto* scan : {&*writable, &*refused}) {
    EXPECT_EQ(scan->matches, three.matches);
    EXPECT_EQ(matched(scan->matches[0]), "m-001");
    EXPECT_EQ(matched(scan->matches[1]), "p-1");
    EXPECT_EQ(scan->truncated, three.truncated);
    // The last candidate has no body, but its subject has no library, so evaluate_subject returns
    // before checking and leaves the flag unset.
    EXPECT_EQ(scan->unavailable, (std::vector<bool>{false, false, true, true, false}));
  }
  EXPECT_EQ(three.unavailable, (std::vector<bool>{false, false, true, true, true}));
  std::vector<std::string> messages;
  for (const auto& e : capture.entries()) messages.push_back(e.msg);
  // Each vector is written separately, which gives one warning per question instead of one for a
  // batch, in subject order and then by id.
  EXPECT_EQ(messages, (std::vector<std::string>{"[import semantic dedup] 缓存 embedding 失败（qid=m-000）：read only",
                                                "[import semantic dedup] 缓存 embedding 失败（qid=m-001）：read only",
                                                "[import semantic dedup] 缓存 embedding 失败（qid=m-002）：read only",
                                                "[import semantic dedup] 缓存 embedding 失败（qid=p-1）：read only"}));

  // Database failures end the call; a cached BLOB of the wrong size is one.
  exec("UPDATE question_embeddings SET embedding=x'00' WHERE qid='m-000'");
  // The mathematics library is read with its cached vectors before anything is sent for it, so the
  // one-byte BLOB of m-000 ends the whole call instead of being embedded anew.
  auto broken = find_semantic_duplicates_for_fragments(lib.index(), fragments, provider, model, "sk-1", std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, HasSubstr("embedding BLOB 字节数不匹配"));
  // Step 1 reads the cache through the same routine and fails in the same way.
  EXPECT_FALSE(snapshot_import_semantic_sources(lib.index(), fragments, ident, model));
}

}  // namespace
}  // namespace lorvix::index::dedup_scan
