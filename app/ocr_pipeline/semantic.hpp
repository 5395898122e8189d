// The checks on one page group's candidates before staging: dropping the
// questions the previous group already staged (by seam key), the Layer-2
// quality flags, and the embedding duplicate flags against the library.
// A missing precondition of the duplicate check is a flag, never an error;
// only a check that started and could not finish safely fails the group.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "app/import_model/candidate.hpp"
#include "app/index/dedup_scan.hpp"
#include "app/index/index.hpp"
#include "app/ocr_pipeline/plan.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::pipeline::semantic {

namespace fs = std::filesystem;

using IndexState = PoisonMutex<std::optional<index::Index>>;
using SeamKeySet = std::set<std::string>;

inline constexpr std::string_view kDuplicate = "SEMANTIC_DUPLICATE";
inline constexpr std::string_view kPartial = "SEMANTIC_DEDUP_PARTIAL";
inline constexpr std::string_view kUnavailable = "SEMANTIC_DEDUP_UNAVAILABLE";

// An "info" SEMANTIC_DEDUP_UNAVAILABLE with the reason on each candidate
// that has none yet.
void add_paged_semantic_flag(std::vector<plan::PreparedPagedCandidate>& candidates, std::string_view reason);
// The scan's flags, candidate by candidate, up to the shorter of the two.
void apply_paged_semantic_scan(std::vector<plan::PreparedPagedCandidate>& candidates,
                               const index::dedup_scan::SemanticCandidateScan& scan);

// Snapshot under the index lock, embeddings without it, apply under it again.
Result<void, AppError> enrich_paged_group_semantic_duplicates(const fs::path& root,
                                                              std::vector<plan::PreparedPagedCandidate>& candidates,
                                                              const ai::types::Provider& provider,
                                                              const std::optional<std::string>& key_override,
                                                              IndexState& index_state);

// The non-blank seam keys of the completed page before the group; empty
// for page 0 and whenever they cannot be read (warned).
SeamKeySet load_previous_page_seam_keys(const fs::path& root, std::string_view job_id, std::uint32_t first_page);

// Drops the candidates whose seam key the previous page already staged.
// The caller applies it only to a group that starts with boundary context.
void dedup_adjacent_group_seam(std::vector<plan::PreparedPagedCandidate>& candidates, const SeamKeySet& seam_keys);

struct AiContext {
  fs::path root;
  ai::types::Provider provider;
  std::string model;
  std::optional<std::string> key;
};
// The Layer-2 check on every doubtful model-made candidate (confidence
// under 0.7, no lint error); its flags replace the earlier Layer-2 ones,
// and a failing check counts as none.
void apply_automatic_semantic_flags(std::vector<import::CandidateQuestion>& candidates, const AiContext& ai);

}  // namespace lorvix::ocr::pipeline::semantic
