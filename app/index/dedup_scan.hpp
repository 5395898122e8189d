// The semantic duplicate check of import candidates: embeddings of candidate
// bodies compared by cosine similarity with the library questions of the
// same subject, library vectors cached in question_embeddings.
//
// Embedding requests are slow and the application's index sits behind one
// lock, so the check comes in three steps: a snapshot taken under the lock,
// an evaluation with no index at all, and an apply step under the lock again
// that drops every outcome a change in between could have made wrong and
// caches the new vectors in one transaction. Callers that keep the index for
// the whole check use the one-call variant instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ai/types.hpp"
#include "app/index/duplicates.hpp"
#include "app/index/index.hpp"
#include "core/base/result.hpp"

namespace lorvix::index::dedup_scan {

inline constexpr std::int64_t kLibraryRowsRead = 501;
inline constexpr std::size_t kLibraryRowsUsed = 500;
inline constexpr std::size_t kEmbedChunk = 100;
inline constexpr double kSemanticThreshold = 0.85;

// One import candidate; its position in the list is its index in every result.
struct FragmentInput {
  std::optional<std::string> subject;
  std::string text;  // question markup, META block included when it has one
};

struct ImportSemanticFragment {
  std::optional<std::string> subject;    // trimmed; none when empty
  std::optional<std::string> body;       // none when empty
  std::optional<std::string> body_hash;  // present exactly when body is
};

struct ImportSemanticLibraryEntry {
  std::string qid;
  std::string body;
  std::string body_hash;
  std::optional<std::vector<float>> embedding;  // the cached vector, when valid
};

struct ImportSemanticSubjectSnapshot {
  std::string subject;
  std::vector<std::size_t> fragment_indices;  // ascending
  std::vector<ImportSemanticLibraryEntry> entries;  // live questions by id, at most 500
  bool truncated = false;  // the subject has more than 500 live questions
};

struct ImportSemanticSnapshot {
  std::string provider_ident;
  std::string model;
  std::vector<ImportSemanticFragment> fragments;
  std::vector<ImportSemanticSubjectSnapshot> subject_snapshots;  // by subject, byte order
};

using EmbeddingCacheWrite = CachedEmbedding;

struct SemanticMatch {
  std::string qid;
  double score = 0;
  bool operator==(const SemanticMatch&) const = default;
};

// One element per fragment in each list.
struct SemanticCandidateScan {
  std::vector<std::optional<SemanticMatch>> matches;  // best match at or above 0.85
  std::vector<bool> truncated;    // the subject's library was not covered whole
  std::vector<bool> unavailable;  // not examined, or the outcome was discarded
  bool operator==(const SemanticCandidateScan&) const = default;
};

struct ImportSemanticResolution {
  ImportSemanticSnapshot snapshot;
  SemanticCandidateScan scan;
  std::vector<EmbeddingCacheWrite> cache_writes;
};

// The markup after its META block, comments blanked, trimmed.
std::string semantic_fragment_body(std::string_view markup);
// The indexed body, trimmed.
std::string library_semantic_body(std::string_view body);

// Up to 501 (question id, body) pairs of the subject's live questions, by id.
Result<std::vector<std::pair<std::string, std::string>>, Error> import_semantic_library_rows(Index& idx,
                                                                                             std::string_view subject);

// Step 1, under the index lock: fragments, library rows and cached vectors.
Result<ImportSemanticSnapshot, Error> snapshot_import_semantic_sources(Index& idx,
                                                                       std::span<const FragmentInput> fragments,
                                                                       std::string_view provider_ident,
                                                                       std::string_view model);

// Step 2, without the index: only a provider or model other than the
// snapshot's fails; failed embedding requests set flags.
Result<ImportSemanticResolution, Error> evaluate_import_semantic_snapshot(ImportSemanticSnapshot snapshot,
                                                                          const ai::types::Provider& provider,
                                                                          std::string_view model, std::string_view key,
                                                                          std::optional<std::string_view> endpoint);

// Step 3, under the index lock again, with the fragments given to step 1.
// Outcomes of changed candidates and changed subjects are discarded; the
// vectors of unchanged subjects are cached in one transaction, whose failure
// is only logged.
Result<SemanticCandidateScan, Error> apply_import_semantic_resolution(Index& idx, ImportSemanticResolution resolution,
                                                                      std::span<const FragmentInput> fragments);

// The check in one call on an index held throughout; each new vector is
// cached at once, and a failed write is only logged.
Result<SemanticCandidateScan, Error> find_semantic_duplicates_for_fragments(
    Index& idx, std::span<const FragmentInput> fragments, const ai::types::Provider& provider, std::string_view model,
    std::string_view key, std::optional<std::string_view> endpoint);

// What an embedding request goes out with.
struct EmbedContext {
  const ai::types::Provider& provider;
  std::string_view model;
  std::string_view key;
  std::optional<std::string_view> endpoint;
};

// One request for the texts; the vectors in text order, or none after a
// warning and `truncated` set at every given position when the request
// failed or answered with another number of vectors.
std::optional<std::vector<std::vector<float>>> embed_chunk_or_mark_truncated(
    const EmbedContext& context, std::vector<std::string> texts, std::string_view label, std::string_view subject,
    std::string_view consequence, std::span<const std::size_t> positions, std::vector<bool>& truncated);

struct ComparisonEntry {
  std::string_view qid;
  std::span<const float> vector;
};

// Cosine similarity in 64 bits against every entry of the same length; the
// highest score at or above the threshold wins, the last of equal ones.
std::optional<SemanticMatch> best_semantic_candidate_match(std::span<const float> fragment,
                                                           std::span<const ComparisonEntry> list, double threshold);

}  // namespace lorvix::index::dedup_scan
