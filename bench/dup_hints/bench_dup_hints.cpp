// Duplicate hints benchmark: a generated library of 20,000 questions (about
// 1.5 KB each, five subjects) indexed by the scanner; 100 candidates, a third
// of them copies of library questions under another id, a third edited
// versions, a third new questions.
//   - fill_local_duplicate_hints over the 100 candidates, beside the same
//     statements (content-hash lookup, the rows of the candidate's group of
//     subject and numbers, each normalised into its trigrams, the read of
//     the ranked questions' sources)
//     prepared once and run bare on the same connection with the same
//     parameters, and the candidate's own text read into its META block and
//     its body, normalised, and into its trigrams when its group has rows.
//     Best of the rounds, the two taking turns. Target: at most 1.3 times.
//
// bench_dup_hints [library folder] [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/import/text/dup_hints.hpp"
#include "app/index/duplicates.hpp"
#include "app/index/query_fragments.hpp"
#include "app/index/scan_cmds.hpp"
#include "bench/library_gen.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"
#include "core/meta.hpp"
#include "core/parser.hpp"
#include "bench/support/timing.hpp"

using namespace lorvix;
namespace fs = std::filesystem;

namespace {

constexpr int kQuestions = 20000;
constexpr int kCandidates = 100;

using bench_support::die;
using bench_support::seconds_of;

std::string with_id(std::string text, std::string_view id) {
  const std::size_t at = text.find("%% id: ");
  const std::size_t end = text.find('\n', at);
  return text.replace(at + 7, end - at - 7, id);
}

// What the bare run binds: computed outside the timing.
struct Params {
  std::string hash;
  std::string subject;
  std::string group;
  std::string body;  // blanked
  std::vector<std::string> ranked;  // the ids whose sources are read
  const std::string* tex = nullptr;
};

Params params_of(const import::CandidateQuestion& c) {
  Params p;
  p.tex = &c.tex;
  const std::string_view trimmed = utf8::trim(c.tex);
  const std::string blanked_trimmed = parser::blank_comments(trimmed);
  p.hash = dedup::content_hash(
      std::string_view(blanked_trimmed).substr(trimmed.size() - parser::content_after_meta(trimmed).size()));
  const MetaParse meta = meta::parse_meta(c.tex);
  if (auto it = meta.map.find("subject"); it != meta.map.end()) p.subject = it->second.as_scalar_string().value_or("");
  const std::string blanked = parser::blank_comments(c.tex);
  p.body = blanked.substr(c.tex.size() - parser::content_after_meta(c.tex).size());
  p.group = index::near_group_of(p.subject, dedup::number_fingerprint_normalized(dedup::normalize_for_dedup(p.body)));
  for (const auto& d : c.duplicates) p.ranked.push_back(d.qid);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(LORVIX_BENCH_LIBRARY);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
  if (!fs::exists(root / "items")) {
    const std::size_t bytes = bench_library::generate(gen, root, kQuestions);
    fmt::print("generated {} questions ({:.0f} MB)\n", kQuestions, static_cast<double>(bytes) / 1e6);
  }
  auto scanned = scan_cmds::build_index(root);
  if (!scanned) die(scanned.error().message);
  index::Index& idx = scanned->index;

  std::vector<import::CandidateQuestion> candidates;
  for (int i = 0; i < kCandidates; ++i) {
    import::CandidateQuestion c;
    c.item_id = fmt::format("cand-{}", i);
    const int n = (i * 197) % kQuestions;
    c.tex = i % 3 == 0 ? gen.question(n) : i % 3 == 1 ? gen.question(n, 1) : gen.question(kQuestions + i);
    c.tex = with_id(std::move(c.tex), c.item_id);
    candidates.push_back(std::move(c));
  }

  // One run to learn the ranked ids each bare run reads back.
  std::vector<import::CandidateQuestion> first = candidates;
  import::fill_local_duplicate_hints(&idx, first);
  std::vector<Params> params;
  std::size_t with_hits = 0, exact = 0;
  for (const auto& c : first) {
    params.push_back(params_of(c));
    with_hits += c.duplicates.empty() ? 0 : 1;
    exact += !c.duplicates.empty() && c.duplicates[0].similarity == 1.0 ? 1 : 0;
  }

  sqlite::Connection& conn = idx.conn();
  const std::string live = std::string(index::kTombstoneCondition);
  auto by_hash = conn.prepare_uncached("SELECT qid, src_file FROM docs WHERE content_hash=?1 AND qid<>?2 AND " + live);
  auto near = conn.prepare_uncached(
      "SELECT q.c0, q.id, q.c8 FROM docs_hashes h CROSS JOIN docs d CROSS JOIN questions_content q WHERE h.scheme=?1 "
      "AND h.value=?2 AND d.qid=h.qid AND q.c0=d.qid AND q.c7=d.src_file AND q.c1=?3 AND " + live);
  auto sources = conn.prepare_uncached("SELECT qid, raw FROM docs WHERE qid IN (?1, ?2, ?3) AND " + live);
  if (!by_hash || !near || !sources) die("prepare");
  std::size_t bare_rows = 0;
  const auto bare = [&] {
    bare_rows = 0;
    for (const Params& p : params) {
      // The candidate read into its subject and its body.
      bare_rows += meta::parse_meta(*p.tex).map.size() + parser::blank_comments(*p.tex).size() > 0;
      by_hash->reset();
      if (!by_hash->bind_all(p.hash, "")) die("bind");
      while (*by_hash->step() == sqlite::Step::row) bare_rows += by_hash->column_text(0).size() > 0;
      if (!p.subject.empty()) {
        const std::string normalized = dedup::normalize_for_dedup(p.body);
        bool compared = false;
        near->reset();
        if (!near->bind_all(index::kNearGroupScheme, p.group, p.subject)) die("bind");
        while (*near->step() == sqlite::Step::row) {
          if (!compared) bare_rows += dedup::TrigramSet(normalized).size() > 0;
          compared = true;
          const std::string qid = near->column_text(0);
          const std::string body = near->column_text(2);
          bare_rows += dedup::TrigramSet(dedup::normalize_for_dedup(body)).size() > qid.size();
        }
      }
      if (!p.ranked.empty()) {
        sources->reset();
        for (int k = 0; k < 3; ++k)
          if (!sources->bind(k + 1, k < static_cast<int>(p.ranked.size()) ? p.ranked[k] : std::string())) die("bind");
        while (*sources->step() == sqlite::Step::row) bare_rows += sources->column_text(1).size() > 0;
      }
    }
  };

  double best = 1e300, best_bare = 1e300;
  for (int r = 0; r < rounds; ++r) {
    std::vector<import::CandidateQuestion> batch = candidates;
    best = std::min(best, seconds_of([&] { import::fill_local_duplicate_hints(&idx, batch); }));
    best_bare = std::min(best_bare, seconds_of(bare));
    if (batch != first) die("results differ between rounds");
  }
  fmt::print("{} candidates, {} with hits ({} exact), bare rows read {}\n", kCandidates, with_hits, exact, bare_rows);
  const double ratio = best / best_bare;
  fmt::print("{:<44} {:9.2f} ms   {:<40} {:9.2f} ms   {:.2f}x (target <= 1.3x){}\n",
             "fill_local_duplicate_hints (100 x 20,000)", best * 1e3, "the same statements, bare", best_bare * 1e3,
             ratio, ratio <= 1.3 ? "" : "  OVER");
  return 0;
}
