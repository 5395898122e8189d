// The three steps of the semantic check, the one-call variant and the
// routines they share: a subject's library, its embedding chunks and the
// best match of a candidate.
#include "app/index/dedup_scan.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/ai/providers/dispatch.hpp"
#include "app/index/query_fragments.hpp"
#include "app/logging/log.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"
#include "core/parser.hpp"

namespace lorvix::index::dedup_scan {

namespace {

// Looks for a library question of the same subject that resembles an import candidate closely
// enough to count as a duplicate. Candidates are reduced to a trimmed subject and body and grouped
// by subject; each group then goes through snapshot_subject and evaluate_subject, which writes
// flags and matches into one scan by candidate position. The three-step route and the one-call
// variant share this path and differ in what happens to a new library vector: it is collected for
// a later batch or written at once. In the three-step route the texts are hashed again before an
// outcome may stand.
constexpr std::string_view kLogTarget = "lorvix::index::dedup_scan";
// Both pairs are only inserted into the warnings of embed_chunk_or_mark_truncated: the first pair
// for library chunks, the second for candidate chunks.
constexpr std::string_view kLibraryLabel = "语义查重";
constexpr std::string_view kLibraryConsequence = "本学科候选转人工审核";
constexpr std::string_view kCandidateLabel = "候选语义查重";
constexpr std::string_view kCandidateConsequence = "转人工审核";

// A subject or body of white space alone becomes none, exactly like a missing one. Body and hash
// are set together, so comparing two hashes also notices a body that appeared or vanished.
ImportSemanticFragment derive(const FragmentInput& input) {
  ImportSemanticFragment out;
  if (input.subject) {
    std::string_view subject = utf8::trim(*input.subject);
    if (!subject.empty()) out.subject.emplace(subject);
  }
  std::string body = semantic_fragment_body(input.text);
  if (!body.empty()) {
    // The hash has to be taken before the body is moved out on the next line.
    out.body_hash = dedup::content_hash(body);
    out.body = std::move(body);
  }
  return out;
}

std::vector<ImportSemanticFragment> derive_all(std::span<const FragmentInput> inputs) {
  std::vector<ImportSemanticFragment> out;
  out.reserve(inputs.size());
  for (const auto& input : inputs) out.push_back(derive(input));
  return out;
}

// Positions of the fragments of each subject, subjects in byte order.
std::map<std::string, std::vector<std::size_t>> positions_by_subject(const std::vector<ImportSemanticFragment>& fragments) {
  // Fragments without a subject join no group, so the callers must flag them. Subjects B, A, B
  // give A with position 1 and B with positions 0 and 2.
  std::map<std::string, std::vector<std::size_t>> out;
  for (std::size_t i = 0; i < fragments.size(); ++i)
    if (fragments[i].subject) out[*fragments[i].subject].push_back(i);
  return out;
}

// All three lists get their full length here, because later code writes by position and never
// appends.
SemanticCandidateScan empty_scan(std::size_t n) {
  return SemanticCandidateScan{.matches = std::vector<std::optional<SemanticMatch>>(n),
                               .truncated = std::vector<bool>(n, false),
                               .unavailable = std::vector<bool>(n, false)};
}

// The truncated flag stays as it was; only the match is withdrawn.
void discard(SemanticCandidateScan& scan, std::size_t i) {
  scan.matches[i].reset();
  scan.unavailable[i] = true;
}

// The library of one subject: its first 500 live questions with their
// cached vectors.
Result<ImportSemanticSubjectSnapshot, Error> snapshot_subject(Index& idx, std::string subject,
                                                              std::vector<std::size_t> positions,
                                                              std::string_view provider_ident, std::string_view model) {
  ImportSemanticSubjectSnapshot out{.subject = std::move(subject), .fragment_indices = std::move(positions), .entries = {}, .truncated = false};
  auto rows = TRY(import_semantic_library_rows(idx, out.subject));
  // The 501st row serves only as a probe: 501 rows set the flag and are cut to 500, while exactly
  // 500 rows leave it false.
  out.truncated = rows.size() > kLibraryRowsUsed;
  if (out.truncated) rows.resize(kLibraryRowsUsed);
  out.entries.reserve(rows.size());
  for (auto& [qid, raw] : rows) {
    std::string body = library_semantic_body(raw);
    std::string hash = dedup::content_hash(body);
    // The hash belongs to the trimmed body, which is also the text sent for embedding, and the
    // cache writes carry the same hash. Trimming differently in one place would make stored
    // vectors miss.
    auto cached = TRY(get_cached_embedding(idx, qid, provider_ident, model, hash));
    out.entries.push_back(ImportSemanticLibraryEntry{.qid = std::move(qid), .body = std::move(body), .body_hash = std::move(hash),
                                                     .embedding = std::move(cached)});
  }
  return out;
}

// Called for each new library vector before it joins the comparison list.
using NewVector = std::function<void(const ImportSemanticLibraryEntry&, const std::vector<float>&)>;

// Embeds what the subject's library lacks, then its candidates, and records
// their best matches. A failed request stops the subject with its flags set.
void evaluate_subject(const ImportSemanticSubjectSnapshot& subject, const std::vector<ImportSemanticFragment>& fragments,
                      const EmbedContext& context, SemanticCandidateScan& scan, const NewVector& on_new_vector) {
  // A truncated library is still compared, so a candidate can have both a match and this flag.
  if (subject.truncated)
    for (std::size_t i : subject.fragment_indices) scan.truncated[i] = true;
  // Without a library there is nothing to compare, so no request is sent, not even for the
  // candidates. The body check further down is skipped as well.
  if (subject.entries.empty()) return;

  // These pointers refer to the subject's own entries, which stay constant during the whole call.
  std::vector<const ImportSemanticLibraryEntry*> missing;
  for (const auto& entry : subject.entries)
    if (!entry.embedding) missing.push_back(&entry);
  std::vector<std::vector<float>> fresh;  // in the order of `missing`
  fresh.reserve(missing.size());
  for (std::size_t start = 0; start < missing.size(); start += kEmbedChunk) {
    const std::size_t end = std::min(missing.size(), start + kEmbedChunk);
    std::vector<std::string> texts;
    for (std::size_t k = start; k < end; ++k) texts.push_back(missing[k]->body);
    auto vectors = embed_chunk_or_mark_truncated(context, std::move(texts), kLibraryLabel, subject.subject,
                                                 kLibraryConsequence, subject.fragment_indices, scan.truncated);
    // Vectors of earlier chunks have already gone to on_new_vector and can still be cached, but no
    // candidate is compared with a partly embedded library. With 250 missing vectors and a failed
    // second request, 100 vectors are reported and the third request is not sent.
    if (!vectors) return;
    for (std::size_t k = start; k < end; ++k) {
      // The callback must run before the next line moves the vector away.
      on_new_vector(*missing[k], (*vectors)[k - start]);
      fresh.push_back(std::move((*vectors)[k - start]));
    }
  }
  // Cached vectors first, then the new ones, each in entry order.
  std::vector<ComparisonEntry> comparison;
  // The order shows in the results, because the last of equal scores wins: a new vector beats a
  // cached one. The entries are views into the subject and into `fresh`, so both must outlive this
  // list.
  comparison.reserve(subject.entries.size());
  for (const auto& entry : subject.entries)
    if (entry.embedding) comparison.push_back(ComparisonEntry{.qid = entry.qid, .vector = *entry.embedding});
  for (std::size_t k = 0; k < missing.size(); ++k)
    comparison.push_back(ComparisonEntry{.qid = missing[k]->qid, .vector = fresh[k]});

  std::vector<std::size_t> collected;
  for (std::size_t i : subject.fragment_indices) {
    // The one-call variant depends on this flag; the evaluation step has already set it for the
    // same fragments.
    if (!fragments[i].body) {
      scan.unavailable[i] = true;
      continue;
    }
    collected.push_back(i);
  }
  for (std::size_t start = 0; start < collected.size(); start += kEmbedChunk) {
    const std::size_t end = std::min(collected.size(), start + kEmbedChunk);
    std::vector<std::string> texts;
    for (std::size_t k = start; k < end; ++k) texts.push_back(*fragments[collected[k]].body);
    // Chunks are cut from `collected`, which skips fragments without a body, so positions have to
    // be looked up there. A failure then flags just the candidates of this request.
    const std::span<const std::size_t> chunk(collected.data() + start, end - start);
    auto vectors = embed_chunk_or_mark_truncated(context, std::move(texts), kCandidateLabel, subject.subject,
                                                 kCandidateConsequence, chunk, scan.truncated);
    if (!vectors) {
      // The helper flagged the failed chunk, and this loop flags those never sent. If the second
      // of three chunks fails for 250 candidates, the helper covers 100 to 199, the loop covers
      // 200 to 249, and 0 to 99 keep their outcomes.
      for (std::size_t k = end; k < collected.size(); ++k) scan.truncated[collected[k]] = true;
      return;
    }
    for (std::size_t k = start; k < end; ++k)
      scan.matches[collected[k]] = best_semantic_candidate_match((*vectors)[k - start], comparison, kSemanticThreshold);
  }
}

}  // namespace

std::string semantic_fragment_body(std::string_view markup) {
  // The pointer difference requires content_after_meta to return a view into `markup` itself. The
  // offset is then applied to the blanked copy, which works because blanking replaces each comment
  // byte with one space and so keeps all offsets.
  const std::size_t start = static_cast<std::size_t>(parser::content_after_meta(markup).data() - markup.data());
  const std::string blanked = parser::blank_comments(markup);
  return std::string(utf8::trim(std::string_view(blanked).substr(start)));
}

// Comments are not blanked here, unlike in candidate markup. Snapshot and apply step must both use
// this function, or unchanged questions would hash differently.
std::string library_semantic_body(std::string_view body) { return std::string(utf8::trim(body)); }

Result<std::vector<std::pair<std::string, std::string>>, Error> import_semantic_library_rows(Index& idx,
                                                                                             std::string_view subject) {
  // The text is formatted once, on the first call; subject and limit are bound each time. The
  // order by qid decides which 500 questions count and lets the apply step compare two readings
  // row by row.
  static const std::string sql =
      fmt::format("SELECT qid, body FROM questions WHERE subject=?1 AND {} ORDER BY qid LIMIT ?2", kTombstoneCondition);
  auto stmt = idx.conn().prepare(sql);
  if (!stmt) return fail(es(stmt.error()));
  if (auto bound = stmt->bind_all(subject, kLibraryRowsRead); !bound) return fail(es(bound.error()));
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto step = stmt->step();
    // A failure in the middle of the reading discards the rows gathered so far, so callers never
    // mistake a partial library for a whole one.
    if (!step) return fail(es(step.error()));
    if (*step == sqlite::Step::done) break;
    rows.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  return rows;
}

Result<ImportSemanticSnapshot, Error> snapshot_import_semantic_sources(Index& idx,
                                                                       std::span<const FragmentInput> fragments,
                                                                       std::string_view provider_ident,
                                                                       std::string_view model) {
  ImportSemanticSnapshot out{.provider_ident = std::string(provider_ident), .model = std::string(model),
                             .fragments = derive_all(fragments), .subject_snapshots = {}};
  // An index error in one subject fails the whole snapshot.
  for (auto& [subject, positions] : positions_by_subject(out.fragments))
    out.subject_snapshots.push_back(TRY(snapshot_subject(idx, subject, positions, provider_ident, model)));
  return out;
}

Result<ImportSemanticResolution, Error> evaluate_import_semantic_snapshot(ImportSemanticSnapshot snapshot,
                                                                          const ai::types::Provider& provider,
                                                                          std::string_view model, std::string_view key,
                                                                          std::optional<std::string_view> endpoint) {
  const std::string ident = provider.ident();
  // The snapshot's cached vectors came from its own provider and model, and new ones are stored
  // under those names. Vectors of another model must not be compared with them or cached as
  // theirs.
  if (ident != snapshot.provider_ident || model != snapshot.model)
    return fail(Error::text("语义查重快照的 provider/model 与锁外请求不一致"));
  ImportSemanticResolution out{.snapshot = std::move(snapshot), .scan = {}, .cache_writes = {}};
  // The parameter has been moved from, so everything below has to read the snapshot through `out`.
  const auto& fragments = out.snapshot.fragments;
  out.scan = empty_scan(fragments.size());
  // Missing bodies are flagged here for every subject, including those without a library, where
  // evaluate_subject returns before its own check.
  for (std::size_t i = 0; i < fragments.size(); ++i) out.scan.unavailable[i] = !fragments[i].subject || !fragments[i].body;
  const EmbedContext context{.provider = provider, .model = model, .key = key, .endpoint = endpoint};
  // No index is available in this step, so the vectors are only collected, with the hash of the
  // text they were computed from.
  const NewVector to_cache = [&](const ImportSemanticLibraryEntry& entry, const std::vector<float>& vector) {
    out.cache_writes.push_back(EmbeddingCacheWrite{.qid = entry.qid, .provider_ident = out.snapshot.provider_ident,
                                                   .model = out.snapshot.model, .body_hash = entry.body_hash, .embedding = vector});
  };
  for (const auto& subject : out.snapshot.subject_snapshots) evaluate_subject(subject, fragments, context, out.scan, to_cache);
  return out;
}

Result<SemanticCandidateScan, Error> apply_import_semantic_resolution(Index& idx, ImportSemanticResolution resolution,
                                                                      std::span<const FragmentInput> fragments) {
  const ImportSemanticSnapshot& snapshot = resolution.snapshot;
  SemanticCandidateScan scan = std::move(resolution.scan);
  // With another number of fragments the positions no longer pair up, so nothing is kept or
  // cached. The result keeps the length of the snapshot: two fragments then and three now give two
  // discarded outcomes.
  if (fragments.size() != snapshot.fragments.size()) {
    for (std::size_t i = 0; i < scan.matches.size(); ++i) discard(scan, i);
    return scan;
  }
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    // Deriving again, instead of comparing raw text, lets changes in outer white space or in the
    // META block pass.
    const ImportSemanticFragment now = derive(fragments[i]);
    if (now.subject != snapshot.fragments[i].subject || now.body_hash != snapshot.fragments[i].body_hash) discard(scan, i);
  }

  // The views point into the snapshot inside `resolution`, which lives until the function returns.
  std::set<std::pair<std::string_view, std::string_view>> valid;  // (question id, body hash) of unchanged subjects
  for (const auto& subject : snapshot.subject_snapshots) {
    auto rows = TRY(import_semantic_library_rows(idx, subject.subject));
    // Both tests are needed. Growth from 500 to 501 questions leaves the used count at 500 and
    // shows only in the flag, while equal counts keep rows[k] in range in the loop below.
    bool unchanged = (rows.size() > kLibraryRowsUsed) == subject.truncated &&
                     std::min(rows.size(), kLibraryRowsUsed) == subject.entries.size();
    for (std::size_t k = 0; unchanged && k < subject.entries.size(); ++k)
      unchanged = rows[k].first == subject.entries[k].qid &&
                  dedup::content_hash(library_semantic_body(rows[k].second)) == subject.entries[k].body_hash;
    if (!unchanged) {
      // One changed question discards the outcomes of the whole subject, since any candidate's
      // best match might now differ. Its vectors also stay out of `valid` and are not cached.
      for (std::size_t i : subject.fragment_indices) discard(scan, i);
      continue;
    }
    for (const auto& entry : subject.entries) valid.emplace(entry.qid, entry.body_hash);
  }

  std::vector<EmbeddingCacheWrite> writes;
  // Only the library decides what is cached: a changed candidate loses its own outcome, but the
  // new vectors of its subject are still written.
  for (auto& w : resolution.cache_writes)
    if (w.provider_ident == snapshot.provider_ident && w.model == snapshot.model && valid.contains({w.qid, w.body_hash}))
      writes.push_back(std::move(w));
  if (!writes.empty()) {
    if (auto written = put_cached_embeddings(idx, writes); !written)
      log::warn(kLogTarget, fmt::format("[import semantic dedup] 批量写入锁外计算的 embedding 缓存失败：{}", written.error()));
  }
  return scan;
}

Result<SemanticCandidateScan, Error> find_semantic_duplicates_for_fragments(
    Index& idx, std::span<const FragmentInput> fragments, const ai::types::Provider& provider, std::string_view model,
    std::string_view key, std::optional<std::string_view> endpoint) {
  const std::string ident = provider.ident();
  const auto derived = derive_all(fragments);
  SemanticCandidateScan scan = empty_scan(derived.size());
  // Only the subject is checked here. A candidate without a body is flagged in evaluate_subject,
  // and therefore stays unflagged when its subject has no library.
  for (std::size_t i = 0; i < derived.size(); ++i) scan.unavailable[i] = !derived[i].subject;
  const EmbedContext context{.provider = provider, .model = model, .key = key, .endpoint = endpoint};
  // Writing at once keeps the vectors of finished chunks even if a later request fails. A refused
  // write does not affect the comparison, which uses the vector in memory.
  const NewVector write_now = [&](const ImportSemanticLibraryEntry& entry, const std::vector<float>& vector) {
    auto written = put_cached_embedding(idx, CachedEmbedding{.qid = entry.qid, .provider_ident = ident, .model = std::string(model),
                                                             .body_hash = entry.body_hash, .embedding = vector});
    if (!written)
      log::warn(kLogTarget, fmt::format("[import semantic dedup] 缓存 embedding 失败（qid={}）：{}", entry.qid, written.error()));
  };
  for (auto& [subject, positions] : positions_by_subject(derived)) {
    // Each subject is read just before its requests, so an index error here can follow requests
    // and cache writes already made for earlier subjects.
    auto snapshot = TRY(snapshot_subject(idx, subject, positions, ident, model));
    evaluate_subject(snapshot, derived, context, scan, write_now);
  }
  return scan;
}

std::optional<std::vector<std::vector<float>>> embed_chunk_or_mark_truncated(
    const EmbedContext& context, std::vector<std::string> texts, std::string_view label, std::string_view subject,
    std::string_view consequence, std::span<const std::size_t> positions, std::vector<bool>& truncated) {
  // The count is saved first because the texts are moved into the request.
  const std::size_t sent = texts.size();
  ai::types::EmbeddingRequest request{.provider = context.provider, .model = std::string(context.model), .input = std::move(texts)};
  auto reply = ai::providers::embed(request, context.key, context.endpoint);
  // Vectors are paired with texts by position alone, so a reply of another length cannot be
  // assigned and counts as a failure.
  if (reply && reply->vectors.size() == sent) return std::move(reply->vectors);
  if (!reply)
    log::warn(kLogTarget, fmt::format("[import semantic dedup] {} embedding 调用失败（学科={}）：{}，{}", label, subject,
                                      reply.error().display_zh(), consequence));
  else
    log::warn(kLogTarget, fmt::format("[import semantic dedup] {} embedding 数量不匹配（学科={}）：期望 {}，实际 {}，{}", label,
                                      subject, sent, reply->vectors.size(), consequence));
  // Library chunks pass all positions of the subject, candidate chunks only their own.
  for (std::size_t i : positions) truncated[i] = true;
  return std::nullopt;
}

std::optional<SemanticMatch> best_semantic_candidate_match(std::span<const float> fragment,
                                                           std::span<const ComparisonEntry> list, double threshold) {
  if (fragment.empty()) return std::nullopt;
  // The fragment's own squares do not depend on the entry: summed once, in
  // the same order, they are the same value.
  double aa = 0;
  for (float a : fragment) aa += static_cast<double>(a) * static_cast<double>(a);
  const double fragment_norm = std::sqrt(aa);
  const ComparisonEntry* best = nullptr;
  double best_score = 0;
  for (const ComparisonEntry& entry : list) {
    // Vectors of another length, such as cached ones from an earlier dimension, cannot be compared
    // and are skipped without a flag.
    if (entry.vector.size() != fragment.size()) continue;
    double ab = 0, bb = 0;
    for (std::size_t i = 0; i < fragment.size(); ++i) {
      // Widening before multiplying avoids overflow: 3e38 squared is about 9e76, far beyond a
      // float but well within a double.
      const double a = fragment[i], b = entry.vector[i];
      ab += a * b;
      bb += b * b;
    }
    const double denominator = fragment_norm * std::sqrt(bb);
    // A zero vector scores 0 instead of dividing 0 by 0.
    const double score = denominator == 0 ? 0 : ab / denominator;
    // NaN needs the explicit test, because `score < threshold` is false for it and would let it
    // through.
    if (!std::isfinite(score) || score < threshold) continue;
    // Testing `best` first lets a negative score win under a negative threshold, although
    // best_score starts at 0.
    if (!best || score >= best_score) {
      best = &entry;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  return SemanticMatch{.qid = std::string(best->qid), .score = best_score};
}

}  // namespace lorvix::index::dedup_scan
