// The structuring pipeline: one source text (a Word document's or web page's
// cleaned text, pasted text, one staged candidate being re-split) through
// cleaning, the windowed split, candidate construction with answer pairing,
// the per-candidate figures and semantic check, and answer verification.
// It writes nothing: its callers stage what it returns.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/types.hpp"
#include "app/base/runtime.hpp"
#include "app/import_ai/error.hpp"
#include "app/import_ai/tikz.hpp"
#include "app/import_ai/windowed_split.hpp"
#include "app/import_model/candidate.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::ai_split {

namespace fs = std::filesystem;

// Equal lengths: one window source per candidate, in the same order.
struct StructuredCandidates {
  std::vector<CandidateQuestion> candidates;
  std::vector<CandidateWindowSource> window_sources;
};

inline constexpr std::string_view kSubjectPlaceholder = "待定";
inline constexpr std::size_t kVerifyBudget = 50;

// 80 windows for the one custom model, 40 for every other (and without a model).
inline constexpr std::size_t kDefaultWindowLimit = 40;
std::size_t window_limit_for(const ai::types::Provider& provider, std::string_view model);

// Stages "cleaning", "structuring", "validating", "verifying" in this order.
// Candidates are "text-ai" with `source_ref`; figures only with `tikz` set.
Result<StructuredCandidates, SplitError> structure_text_to_candidates_with_warning_mode(
    runtime::Runtime* pool, const fs::path& library_root, std::string_view text, std::string_view source_ref,
    const ai::types::Provider& provider, std::string_view model, const std::optional<std::string>& api_key,
    bool count_warnings_off, bool skip_cleaning, const std::optional<TikzRenderDirs>& tikz,
    const ProgressFn& progress);

// The re-split of one staged candidate's text: no cleaning, no count
// warnings, no stages reported.
Result<StructuredCandidates, SplitError> structure_text_to_candidates_for_resplit_with_tikz(
    runtime::Runtime* pool, const fs::path& library_root, std::string_view text, std::string_view source_ref,
    const ai::types::Provider& provider, std::string_view model, const std::optional<std::string>& api_key,
    const std::optional<TikzRenderDirs>& tikz);

// Whether the semantic check looks at the candidate: an "ocr" or "text-ai"
// candidate below 0.7 without a lint error.
bool needs_semantic_check(const CandidateQuestion& candidate);

// The candidate pass of one candidate: figures when set, then the semantic
// check where it applies (a failed check leaves no Layer2 flags).
CandidateQuestion enrich_candidate(CandidateQuestion candidate, const std::optional<TikzRenderDirs>& tikz,
                                   const fs::path& library_root, const ai::types::Provider& provider,
                                   std::string_view model, const std::optional<std::string>& api_key);

}  // namespace lorvix::import::ai_split
