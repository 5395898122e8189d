// Import staging benchmark.
//
// - stage_text: 20 calls of import_stage_text, each a structured question
//   text (one candidate each), beside the bare file work of the same calls:
//   20 synced candidate writes and 20 snapshots of the same bytes. Target:
//   at most 1.3 times the bare work.
// - semantic scan: 50 candidates over 10,000 questions (20 subjects of 500,
//   every library vector cached) with the embeddings fake answering after
//   200 ms; the time the index lock is held, as a second thread waiting for
//   it sees it, beside the bare snapshot and apply statements under the same
//   lock. Target: at most 1.2 times the bare statements, whatever the delay.
//
//   bench_import_stage [rounds]
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/ai/consent.hpp"
#include "app/ai/providers/bases.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/base/os/file.hpp"
#include "app/command_table/all.hpp"
#include "app/import_stage/semantic.hpp"
#include "app/import_model/clock.hpp"
#include "app/import_model/store.hpp"
#include "app/index/dedup_scan.hpp"
#include "app/index/duplicates.hpp"
#include "app/index/search_state.hpp"
#include "app/library/question_cmds.hpp"
#include "app/storage/library.hpp"
#include "bench/support/timing.hpp"
#include "core/dedup.hpp"
#include "core/ulid.hpp"
#include "tests/support/scratch.hpp"

using namespace lorvix;
using bench_support::die;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

constexpr int kTexts = 20;
constexpr int kSubjects = 20;
constexpr int kPerSubject = 500;
constexpr int kCandidates = 50;
// The settings file, the cached vectors and the direct scan calls all use this one name. A vector
// is cached under provider, model and body hash, so a different name in one place would no longer
// match the cache.
const std::string kModel = "bench-embedding";

// `i` sets both the id and the coefficient, so no two texts are alike: 3 gives bench-3 and
// x^2+3x+1.
std::string question_text(int i) {
  return fmt::format(
      "%%LORVIX-META v=0.1\n%% id: bench-{}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n\\begin{{question}}\n"
      "已知函数 $f(x)=x^2+{}x+1$，求 $f(x)$ 在区间 $[0,2]$ 上的最大值与最小值，并说明取得最值时 $x$ 的取值。\n"
      "\\end{{question}}\n",
      i, i);
}

// Times the command through the registry against direct store calls. `measured` has to run once
// before `bare`, which reads the records that first run collects.
void stage_text_bench(int rounds) {
  test_support::TempDir lib;
  if (!library::create_library(lib.path(), "基准", "数学", "高中")) die("create library");
  commands::StateRegistry states;
  commands::Registry registry;
  commands::register_all_commands(registry);
  commands::manage_question_states(states);
  commands::AppHandle app{states, nullptr};

  // The records the command writes, for the bare loop to write again.
  std::vector<import::CandidateQuestion> records;
  auto measured = [&] {
    for (int i = 0; i < kTexts; ++i) {
      auto r = registry.invoke("import_stage_text",
                               commands::Payload{nlohmann::json{
                                   {"libPath", lib.path().string()}, {"fileName", "q.tex"}, {"content", question_text(i)}}},
                               app);
      if (!r) die("import_stage_text: " + r.error().payload().dump());
      // Only the first run loads records back. With 20 held, the test 20 < 20 fails, so the timed
      // rounds carry no extra reads.
      if (records.size() < kTexts) {
        auto loaded = import::store::load_candidate(lib.path(), (*r)[0]["item_id"].get<std::string>());
        if (!loaded) die("load");
        records.push_back(*loaded);
      }
    }
  };
  measured();  // warm, and the records
  auto bare = [&] {
    for (int i = 0; i < kTexts; ++i) {
      import::CandidateQuestion c = records[static_cast<std::size_t>(i)];
      // A fresh id for each write, since the record's own id already belongs to a candidate the
      // command stored.
      c.item_id = ulid::issue(false);
      if (!import::store::save_snapshot(lib.path(), ulid::issue(false), "q.tex", question_text(i))) die("snapshot");
      if (!import::store::save_candidate(lib.path(), c)) die("save");
    }
  };
  const auto [cmd, base] = bench_support::best_of_both(rounds, measured, bare);
  fmt::print("import_stage_text x{}: {:.2f} ms, bare file work {:.2f} ms, ratio {:.2f}\n", kTexts, cmd * 1e3,
             base * 1e3, cmd / base);
}

std::string subject_name(int s) { return fmt::format("学科{:02}", s); }

// Fills a library and its vector cache, evaluates the batch once, then in each round times the
// real scan while a second thread probes the index lock, followed by the bare statements alone.
void semantic_scan_bench(int rounds) {
  test_support::TempDir lib, config;
  ai::consent::testing::ScopedDir consent_dir(config.path());
  if (!library::create_library(lib.path(), "基准", "数学", "高中")) die("create library");
  if (!ai::consent::set_consent(lib.path(), true)) die("consent");
  auto opened = index::Index::open(lib.path());
  if (!opened) die("open index");
  {
    const std::string settings = fmt::format(
        R"({{"default_provider":{{"kind":"open_ai"}},"ollama_endpoint":"","lmstudio_endpoint":"","milm_endpoint":"","selected_model":null,"embedding_model":"{}"}})",
        kModel);
    if (!os::atomic_write(lib.path() / ".index" / "ai-settings.json", settings)) die("settings");
  }
  const ai::types::Provider provider = ai::types::Provider::of(ai::types::Provider::Kind::OpenAi);
  {
    std::vector<index::CachedEmbedding> cache;
    // One transaction spans all 10,000 inserts; without it each row would be committed by itself.
    auto tx = opened->conn().transaction(true);
    auto insert = opened->conn().prepare(
        "INSERT INTO questions(qid,subject,qtype,kind,choice_arity,chapter,tags,src_file,body) VALUES (?1,?2,'','','','','',?3,?4)");
    if (!tx || !insert) die("insert");
    for (int s = 0; s < kSubjects; ++s)
      for (int i = 0; i < kPerSubject; ++i) {
        const std::string qid = fmt::format("q{:02}-{:03}", s, i);
        const std::string body = fmt::format("第 {} 科第 {} 题：已知函数满足给定条件，求其最值。", s, i);
        if (!insert->bind_all(qid, subject_name(s), qid + ".lrq", body) || !insert->run()) die("row");
        insert->reset();
        // Hash and vector are both made from the semantic body, not the raw one. The two must come
        // from the same text, or the cached vector would stand for another body.
        const std::string semantic = index::dedup_scan::library_semantic_body(body);
        cache.push_back(index::CachedEmbedding{.qid = qid, .provider_ident = provider.ident(), .model = kModel,
                                               .body_hash = dedup::content_hash(semantic),
                                               .embedding = provider_fakes::default_embedding(semantic)});
      }
    if (!tx->commit()) die("commit");
    if (!index::put_cached_embeddings(*opened, cache)) die("cache");
  }
  // The block above has ended, and with it the transaction and the prepared statement, before the
  // index they worked on is moved. `opened` must not be used after the move.
  SearchState search;
  **search.index.lock() = std::move(*opened);

  std::vector<import::CandidateQuestion> batch;
  for (int c = 0; c < kCandidates; ++c) {
    import::CandidateQuestion q;
    q.item_id = ulid::issue(false);
    // 50 candidates over 20 subjects: the first ten subjects get three each, the other ten get
    // two.
    q.subject = subject_name(c % kSubjects);
    q.tex = fmt::format("候选 {}：已知函数满足条件，求最大值与最小值。", c);
    batch.push_back(q);
  }
  std::vector<index::dedup_scan::FragmentInput> fragments;
  for (const auto& c : batch) fragments.push_back({c.subject, c.tex});

  provider_fakes::Fake fake(provider_fakes::Family::OpenAiCompatible);
  // The delay makes a lock held across the request visible: it would add about 200 ms to the hold
  // time.
  fake.embedding_delay(std::chrono::milliseconds(200));
  auto route = fake.route(std::string(ai::providers::bases::kOpenAi));
  const import::AiContext ai{provider, "gpt-4o", std::string("sk-bench")};

  // An evaluation made once, for the bare apply.
  std::optional<index::dedup_scan::ImportSemanticResolution> resolution;
  {
    // The lock may stay held through the slow evaluation here, because no other thread is running
    // yet and nothing is being timed.
    auto guard = search.index.lock();
    auto snap = index::dedup_scan::snapshot_import_semantic_sources(***guard, fragments, provider.ident(), kModel);
    if (!snap) die("snapshot");
    auto eval = index::dedup_scan::evaluate_import_semantic_snapshot(std::move(*snap), provider, kModel, "sk-bench",
                                                                     std::nullopt);
    if (!eval) die("evaluate");
    resolution = std::move(*eval);
  }

  double best_hold = 1e300, best_bare = 1e300, best_wall = 1e300;
  for (int r = 0; r < rounds; ++r) {
    // Each round starts from a fresh copy, because the scan writes flags into its candidates.
    std::vector<import::CandidateQuestion> candidates = batch;
    std::atomic<bool> done{false};
    double blocked = 0;
    // Takes and drops the lock in a loop and adds up the waits above 20 µs, treating shorter ones
    // as the cost of a free lock: waits of 5 µs, 300 µs and 2 ms count as 2.3 ms.
    std::jthread prober([&] {
      while (!done.load()) {
        const auto t0 = Clock::now();
        { auto g = search.index.lock(); }
        const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
        if (waited > 20e-6) blocked += waited;
        std::this_thread::yield();
      }
    });
    const double wall = bench_support::seconds_of([&] {
      import::commands::fill_semantic_duplicate_flags_nonblocking(lib.path(), search, candidates, ai);
    });
    // Set only after the scan returns, so the probe covers all of it. `blocked` is a plain double,
    // so it may be read only after the join.
    done = true;
    prober.join();
    // A scan that gave up early would hardly hold the lock and would pass for a fast one, so its
    // flag ends the run.
    for (const auto& f : candidates[0].flags)
      if (f.code == "SEMANTIC_DEDUP_UNAVAILABLE") die("scan did not run: " + f.reason);
    // Runs after the prober has ended, so nothing competes for the lock. The evaluation is left
    // out, while copying the stored resolution is part of the time.
    const double bare = bench_support::seconds_of([&] {
      auto guard = search.index.lock();
      auto snap = index::dedup_scan::snapshot_import_semantic_sources(***guard, fragments, provider.ident(), kModel);
      if (!snap) die("snapshot");
      auto copy = *resolution;
      if (!index::dedup_scan::apply_import_semantic_resolution(***guard, std::move(copy), fragments)) die("apply");
    });
    // Each minimum is kept on its own, so the printed figures may come from different rounds.
    best_hold = std::min(best_hold, blocked);
    best_bare = std::min(best_bare, bare);
    best_wall = std::min(best_wall, wall);
  }
  fmt::print("semantic scan of {} over {}: whole {:.0f} ms, lock held {:.2f} ms, bare snapshot and apply {:.2f} ms, "
             "ratio {:.2f}\n",
             kCandidates, kSubjects * kPerSubject, best_wall * 1e3, best_hold * 1e3, best_bare * 1e3,
             best_hold / best_bare);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  stage_text_bench(rounds);
  // The scan gets half the rounds but at least three: 10 gives 5, and 4 gives 3.
  semantic_scan_bench(std::max(3, rounds / 2));
  return 0;
}
