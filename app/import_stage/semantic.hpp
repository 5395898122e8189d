// The two semantic checks of staged candidates: the embedding duplicate scan
// against the open library (every obstacle becomes one
// SEMANTIC_DEDUP_UNAVAILABLE flag with its reason, never an error), and the
// reviewer's Layer2 re-check of one candidate.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "app/import_stage/stage.hpp"
#include "app/import_model/candidate.hpp"
#include "app/index/index.hpp"
#include "app/index/search_state.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::commands {

namespace fs = std::filesystem;

// The scan of one batch: the index lock taken twice, briefly (the snapshot,
// then the applying); the embedding requests run with no lock held. A
// library closed or switched meanwhile discards the result.
void fill_semantic_duplicate_flags_nonblocking(const fs::path& root, SearchState& search,
                                               std::span<CandidateQuestion> candidates, const AiContext& ai);

// The same in one call on an index the caller holds throughout (or none).
void fill_semantic_duplicate_flags_on_index(const fs::path& root, index::Index* idx,
                                            std::span<CandidateQuestion> candidates, const AiContext& ai);

// Loads the candidate, asks the model and puts its flags in place of the
// earlier Layer2 flags. A failed model call fails with the call's coded
// error and leaves the candidate as it was, earlier flags kept: "not
// checked" must not read like "checked, nothing found".
Result<CandidateQuestion, AppError> check_semantic_candidate(const fs::path& root, std::string_view item_id,
                                                             const ai::types::Provider& provider,
                                                             std::string_view model,
                                                             const std::optional<std::string>& api_key);

}  // namespace lorvix::import::commands
