// Semantic duplicate check benchmark: an index of 10,000 questions in 20
// subjects of 500, every vector cached (dimension 1024), one candidate per
// subject.
//
// - search: the evaluation's comparisons of the 20 candidates with their
//   subjects' cached vectors (10,000 in all), through
//   best_semantic_candidate_match; beside it, in the same rounds, a bare loop
//   of the same 64-bit dot products and norms over the same floats. Target:
//   p99 at most 50 ms and at most 1.5 times the bare loop.
// - snapshot: step 1, that is 20 subject queries and 10,000 cache reads
//   (the queries alone are timed too).
// - three steps: snapshot, evaluation (20 candidate requests to the loopback
//   embedding fake, no library request) and apply.
//
//   bench_semantic_dedup [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/ai/providers/bases.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/index/dedup_scan.hpp"
#include "app/index/duplicates.hpp"
#include "app/index/index.hpp"
#include "core/dedup.hpp"
#include "tests/support/scratch.hpp"

using namespace lorvix;
using namespace lorvix::index::dedup_scan;
using Clock = std::chrono::steady_clock;

namespace {

// The two counts multiply to the 10,000 questions built below; the position of each candidate's
// neighbour in `cache` is also worked out from them.
constexpr int kSubjects = 20;
constexpr int kPerSubject = 500;
constexpr std::size_t kDimension = 1024;
const std::string kModel = "bench-embedding";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Samples {
  std::vector<double> ms;
  // Sorts the samples in place, so their round order is lost, and needs at least one. The index is
  // p times the count, rounded down and capped at the last: of 200 samples p99 is index 198, while
  // of 10 it is index 9, simply the slowest.
  double pct(double p) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
  double mean() const {
    double sum = 0;
    for (double m : ms) sum += m;
    return sum / static_cast<double>(ms.size());
  }
};

// The components are independent and the vector is not scaled to unit length: with 1024 of them
// its length is about 32. The cosine of two such vectors stays near 0 (spread about 1/32), so
// unrelated questions score far below a near copy.
std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal(0, 1);
  std::vector<float> v(kDimension);
  for (float& x : v) x = normal(rng);
  return v;
}

// Used for the library rows, the fragments and the row queries alike, so the three agree on a
// subject's name.
std::string subject_name(int s) { return fmt::format("学科{:02}", s); }
std::string body_of(int s, int i) { return fmt::format("第 {} 科第 {} 题：已知函数满足给定条件，求其最值。", s, i); }
std::string candidate_body(int s) { return fmt::format("候选题 {}：已知函数满足条件，求最大值与最小值。", s); }

// Prints the error under the name of the step and passes success on, so that a caller can test and
// return in one line.
bool check(const Result<void>& r, const char* what) {
  if (!r) fmt::print("{} failed: {}\n", what, r.error());
  return static_cast<bool>(r);
}

// The bare arithmetic: all three sums per pair, the best score kept.
double bare_best(std::span<const float> a, const std::vector<ComparisonEntry>& list) {
  // Starts below -1, the lowest possible cosine, so the first score always replaces it.
  double best = -2;
  for (const auto& entry : list) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Widened to double before multiplying, so the sums are 64-bit although the vectors hold
      // floats.
      const double x = a[i], y = entry.vector[i];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    const double d = std::sqrt(aa) * std::sqrt(bb);
    // A zero vector has no direction; it scores 0 here instead of dividing by zero.
    const double score = d == 0 ? 0 : ab / d;
    if (score >= best) best = score;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  // Declared before the index, so it is destroyed after it and the folder outlives the open
  // database.
  test_support::TempDir dir;
  auto opened = index::Index::open(dir.path());
  if (!opened) {
    fmt::print("open failed: {}\n", opened.error());
    return 1;
  }
  index::Index& idx = *opened;
  const ai::types::Provider provider = ai::types::Provider::of(ai::types::Provider::Kind::OpenAi);
  const std::string ident = provider.ident();

  // The fixed seed makes the same build produce the same vectors on each run, so runs can be
  // compared.
  std::mt19937 rng(7);
  std::vector<FragmentInput> fragments;
  std::map<std::string, std::vector<float>> candidate_vectors;
  {
    const auto start = Clock::now();
    std::vector<index::CachedEmbedding> cache;
    // One transaction holds all 10,000 inserts; committing each row by itself would make the
    // set-up far slower.
    auto tx = idx.conn().transaction(true);
    auto insert = idx.conn().prepare(
        "INSERT INTO questions(qid,subject,qtype,kind,choice_arity,chapter,tags,src_file,body) VALUES (?1,?2,'','','','','',?3,?4)");
    if (!tx || !insert) return 1;
    for (int s = 0; s < kSubjects; ++s) {
      for (int i = 0; i < kPerSubject; ++i) {
        const std::string qid = fmt::format("q{:02}-{:03}", s, i);
        const std::string body = body_of(s, i);
        // The four values fill ?1 to ?4 in order: qid, subject, source file and body. The
        // remaining columns are empty strings in the statement.
        if (!insert->bind_all(qid, subject_name(s), qid + ".lrq", body) || !insert->run()) return 1;
        // SQLite accepts new bindings only on a statement that has been reset after its run.
        insert->reset();
        // The provider identity and model are the ones later given to the snapshot, and the hash
        // is taken over `library_semantic_body(body)`, not the raw body. Keep these in step with
        // the lookup, or the vectors no longer count as cached.
        cache.push_back(index::CachedEmbedding{.qid = qid, .provider_ident = ident, .model = kModel,
                                               .body_hash = dedup::content_hash(library_semantic_body(body)),
                                               .embedding = random_vector(rng)});
      }
      // The candidate is close to one question of its subject.
      std::vector<float> near = cache[static_cast<std::size_t>(s * kPerSubject + 123)].embedding;
      // Noise of 0.1 on components of spread 1 leaves a cosine of about 1/sqrt(1.01), or 0.995.
      // The source is question 123 of the subject: for subject 2 that is cache position 2 * 500 +
      // 123 = 1123, which is q02-123, since the cache is filled subject by subject.
      std::normal_distribution<float> noise(0, 0.1f);
      for (float& x : near) x += noise(rng);
      // Keyed by the candidate's text, because both the search below and the embedding fake look
      // the vector up by that text.
      candidate_vectors[candidate_body(s)] = near;
      fragments.push_back(FragmentInput{.subject = subject_name(s), .text = candidate_body(s)});
    }
    if (!tx->commit()) return 1;
    if (!check(lorvix::as_text(index::put_cached_embeddings(idx, cache)), "cache")) return 1;
    fmt::print("built {} questions with {}-component vectors in {:.0f} ms\n", kSubjects * kPerSubject, kDimension, ms_since(start));
  }

  // The search on the snapshot's own vectors, as the evaluation sees them.
  auto snapshot = snapshot_import_semantic_sources(idx, fragments, ident, kModel);
  if (!snapshot) {
    fmt::print("snapshot failed: {}\n", snapshot.error());
    return 1;
  }
  std::vector<std::vector<ComparisonEntry>> lists;
  std::size_t compared = 0;
  for (const auto& subject : snapshot->subject_snapshots) {
    auto& list = lists.emplace_back();
    // Relies on each entry having a vector, which the set-up provides by caching one per question.
    for (const auto& e : subject.entries) list.push_back(ComparisonEntry{.qid = e.qid, .vector = *e.embedding});
    compared += list.size();
  }
  // Built in the order of `subject_snapshots`, as `lists` is, so index s pairs a candidate with
  // its own subject's vectors. The first fragment index is enough because each subject has one
  // candidate.
  std::vector<std::vector<float>> candidates;
  for (const auto& subject : snapshot->subject_snapshots)
    candidates.push_back(candidate_vectors.at(*snapshot->fragments[subject.fragment_indices.front()].body));

  Samples search, bare;
  // Counts matches over all rounds; the report divides by the number of rounds.
  std::size_t found = 0;
  double sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (std::size_t s = 0; s < lists.size(); ++s)
      found += best_semantic_candidate_match(candidates[s], lists[s], kSemanticThreshold).has_value();
    // One sample covers all 20 candidates, so the percentiles are over rounds and not over single
    // searches.
    search.ms.push_back(ms_since(start));
    start = Clock::now();
    for (std::size_t s = 0; s < lists.size(); ++s) sink += bare_best(candidates[s], lists[s]);
    bare.ms.push_back(ms_since(start));
  }
  fmt::print("\n{} vectors compared per round, {} of {} candidates matched per round\n", compared,
             found / static_cast<std::size_t>(rounds), lists.size());
  fmt::print("{:<28} {:>9} {:>9} {:>9}\n", "", "mean ms", "p50 ms", "p99 ms");
  const double search_mean = search.mean(), bare_mean = bare.mean();
  const double search_p50 = search.pct(0.5), search_p99 = search.pct(0.99);
  const double bare_p50 = bare.pct(0.5), bare_p99 = bare.pct(0.99);
  fmt::print("{:<28} {:>9.2f} {:>9.2f} {:>9.2f}\n", "search (best match)", search_mean, search_p50, search_p99);
  fmt::print("{:<28} {:>9.2f} {:>9.2f} {:>9.2f}\n", "bare loop", bare_mean, bare_p50, bare_p99);
  // Each ratio divides two summary figures; the last is p99 over p99, not the p99 of the ratios of
  // single rounds.
  fmt::print("{:<28} {:>9.2f} {:>9.2f} {:>9.2f}\n", "ratio", search_mean / bare_mean, search_p50 / bare_p50,
             search_p99 / bare_p99);

  // These rounds are costlier, so a twentieth is run, but at least five: 200 gives 10, and 40
  // gives 5 rather than 2.
  const int slow_rounds = std::max(5, rounds / 20);
  Samples rows, snap;
  for (int r = 0; r < slow_rounds; ++r) {
    const auto start = Clock::now();
    for (int subject = 0; subject < kSubjects; ++subject)
      if (!import_semantic_library_rows(idx, subject_name(subject))) return 1;
    rows.ms.push_back(ms_since(start));
  }
  for (int r = 0; r < slow_rounds; ++r) {
    const auto start = Clock::now();
    auto again = snapshot_import_semantic_sources(idx, fragments, ident, kModel);
    // The time is taken while `again` is still alive, so freeing the snapshot is not counted.
    snap.ms.push_back(ms_since(start));
    if (!again) return 1;
  }

  provider_fakes::Fake fake(provider_fakes::Family::OpenAiCompatible);
  // Gives the fake the same text-to-vector map the search used, so the evaluation receives the
  // near copies.
  fake.embedding_table(candidate_vectors);
  auto route = fake.route(std::string(ai::providers::bases::kOpenAi));
  Samples whole;
  for (int r = 0; r < slow_rounds; ++r) {
    const auto start = Clock::now();
    auto step1 = snapshot_import_semantic_sources(idx, fragments, ident, kModel);
    if (!step1) return 1;
    // Each step takes over the result of the one before by move, so every round has to start from
    // a new snapshot.
    auto step2 = evaluate_import_semantic_snapshot(std::move(*step1), provider, kModel, "sk-bench", std::nullopt);
    if (!step2) return 1;
    auto scan = apply_import_semantic_resolution(idx, std::move(*step2), fragments);
    // Stops the clock before the result is checked and the fake is cleared, leaving both out of
    // the time.
    whole.ms.push_back(ms_since(start));
    if (!scan) return 1;
    // Keeps the requests of earlier rounds from piling up in the fake.
    fake.clear_requests();
  }
  fmt::print("{:<28} {:>9.2f} {:>9.2f} {:>9.2f}\n", "snapshot (cache reads)", snap.mean(), snap.pct(0.5), snap.pct(0.99));
  // Measured in a loop of its own, so the difference from the row above is only an estimate of the
  // cost of the cache reads.
  fmt::print("{:<28} {:>9.2f} {:>9.2f} {:>9.2f}\n", "  of it the 20 row queries", rows.mean(), rows.pct(0.5), rows.pct(0.99));
  fmt::print("{:<28} {:>9.2f} {:>9.2f} {:>9.2f}\n", "three steps with the fake", whole.mean(), whole.pct(0.5),
             whole.pct(0.99));
  // Keeps the bare loop from being optimised away.
  if (std::isnan(sink)) fmt::print("bare loop produced no score\n");
  return 0;
}
