// Whether import candidates already exist in the open library: exact and
// near duplicates from the index, and the flags of the embedding scan. These
// only add information: they never drop a candidate, never block staging
// and never report an error to the caller (failures are logged).
#pragma once

#include <span>
#include <string_view>

#include "app/import_model/candidate.hpp"
#include "app/import_model/flags.hpp"
#include "app/index/dedup_scan.hpp"
#include "app/index/duplicates.hpp"
#include "app/index/index.hpp"

namespace lorvix::import {

// Up to three library questions per candidate, by content hash (1.0, any
// subject) and by trigram similarity of at least 0.75 within its subject,
// best first, ties by id, with their source texts. A candidate with no hit
// keeps what it had. Nothing without an index. Runs on the caller's
// connection, under whatever lock the caller holds for it. An import that
// asks batch by batch gives every batch its one cache.
void fill_local_duplicate_hints(index::Index* idx, std::span<CandidateQuestion> candidates,
                                index::NearDuplicateCache* cache = nullptr);

// Appends SEMANTIC_DUPLICATE, SEMANTIC_DEDUP_PARTIAL and
// SEMANTIC_DEDUP_UNAVAILABLE flags by position, up to the shortest list.
void apply_semantic_candidate_scan(std::span<CandidateQuestion> candidates, index::dedup_scan::SemanticCandidateScan scan);

// SEMANTIC_DEDUP_UNAVAILABLE with the reason, once per candidate.
inline void add_semantic_flag(std::span<CandidateQuestion> candidates, std::string_view reason) {
  commands::add_semantic_unavailable_flag(candidates, reason);
}

}  // namespace lorvix::import
