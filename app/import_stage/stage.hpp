// The shared road of text into staged candidates: the preparation (a text
// that is already structured is parsed, other text is structured by the
// model or kept whole as one placeholder), and the finish (duplicate hints,
// the embedding scan, the save). The Word and web imports call both steps;
// the staging commands call the preparation and finish on their own terms.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "app/import_ai/tikz.hpp"
#include "app/import_ai/windowed_split.hpp"
#include "app/import_model/candidate.hpp"
#include "app/import_model/hidden_staging.hpp"
#include "app/index/index.hpp"
#include "core/base/result.hpp"

namespace lorvix::import {

namespace fs = std::filesystem;

// The AI parameters of one import run.
struct AiContext {
  ai::types::Provider provider;
  std::string model;
  std::optional<std::string> api_key;
};

}  // namespace lorvix::import

namespace lorvix::import::commands {

using ProgressFn = ai_split::ProgressFn;

inline constexpr std::string_view kStructuredMarker = "\\begin{question}";
inline constexpr std::string_view kNoAiNote =
    "未开启 AI 或未配置 provider，请到「设置 → AI」配置后，在收件箱选中此题点击「重新整理结构」按钮";

struct PreparedTextCandidates {
  std::vector<CandidateQuestion> candidates;
  std::optional<std::vector<ai_split::CandidateWindowSource>> window_sources;  // AI structuring only
  bool ai_structured = false;
};

// One input that could not be staged: {"file", "error"}.
struct StageFailure {
  std::string file;
  std::string error;
  bool operator==(const StageFailure&) const = default;
};
void to_json(nlohmann::ordered_json& j, const StageFailure& f);

// {"candidates", "failures"}, both always present.
struct StageFilesOutcome {
  std::vector<CandidateQuestion> candidates;
  std::vector<StageFailure> failures;
};
void to_json(nlohmann::ordered_json& j, const StageFilesOutcome& o);

// Whether the text, its "%" comments blanked, holds the structured marker.
bool is_structured_text(std::string_view text);

// The whole source kept as one candidate for the reviewer to re-structure.
CandidateQuestion placeholder_candidate(std::string_view source, std::string_view file_name, std::string_view note,
                                        std::string_view subject);

// Fails with the window limit's or the parser's failure (an AI failure never
// fails it: it becomes a placeholder with the failure in its note).
Result<PreparedTextCandidates, CodedError> prepare_text_candidates_with_progress(
    runtime::Runtime* pool, const fs::path& root, std::string_view file_name, std::string_view source,
    const std::optional<std::string>& source_type_override, const std::optional<AiContext>& ai,
    const ProgressFn& progress);

// The run that stages candidates made from `source` (the bytes read, the
// text given): every one of them is shown at its end or none is, so that a
// retry stages every question once; the waiting candidates it `replaces`
// leave the inbox in the same step. Pictures bound to them go into it first
// (HiddenStaging::pictures).
Result<store::HiddenStaging, CodedError> open_staging_run(const fs::path& root,
                                                          std::span<const CandidateQuestion> candidates,
                                                          std::string_view source, runtime::Runtime* pool,
                                                          std::vector<std::string> replaces = {});
// The candidates staged in `run` and shown.
Result<void, CodedError> stage_and_publish(store::HiddenStaging& run, std::span<CandidateQuestion> candidates,
                                           runtime::Runtime* pool);
// The two in one, for candidates that bring no pictures.
Result<void, CodedError> stage_whole(const fs::path& root, std::span<CandidateQuestion> candidates,
                                     std::string_view source, runtime::Runtime* pool);

// Duplicate hints, the embedding scan (only after AI structuring), then the
// candidates staged in `run` and shown: every one of them or none.
Result<void, CodedError> finalize_text_candidates_with_progress(const fs::path& root, index::Index* idx,
                                                                PreparedTextCandidates& prepared,
                                                                const std::optional<AiContext>& ai,
                                                                const ProgressFn& progress, store::HiddenStaging& run,
                                                                runtime::Runtime* pool);

// The figure folders handed to re-structuring: none when neither is given,
// else both, an absent one as the empty text.
std::optional<ai_split::TikzRenderDirs> figure_dirs(const std::optional<std::string>& template_dir,
                                                    const std::optional<std::string>& cache_dir);

// The subject of the library marker, or "待定" when it cannot be read.
std::string library_subject_or_default(const fs::path& root);

}  // namespace lorvix::import::commands
