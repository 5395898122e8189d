// Figures the model draws for questions that mention one: a TikZ picture
// asked for up to three times, each reply checked and rendered in the
// sandbox, the failure fed back on the next ask; a picture that compiled is
// placed in the question body, any failure leaves the text as it was and
// records why on the candidate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai/types.hpp"
#include "app/import_model/candidate.hpp"

namespace lorvix::import::ai_split {

namespace fs = std::filesystem;

// Figures are drawn only when both folders are given.
struct TikzRenderDirs {
  std::string template_dir;
  std::string cache_dir;
};

inline constexpr std::uint32_t kTikzAttempts = 3;
inline constexpr std::size_t kTikzExcerptChars = 4000;

// The existing note, a line feed and the text; the text alone when the note
// is absent or blank.
std::string append_note(const std::optional<std::string>& note, std::string_view text);

// The base prompt: the figure description and the candidate's whole text.
std::string tikz_base_prompt(std::string_view excerpt, std::string_view tex);

// The code placed in the question body before the first problem or choices
// environment (else at its end), on lines of its own; the failure text when
// the question environment is missing or empty.
Result<std::string, std::string> insert_tikz_into_question(std::string_view tex, std::string_view tikz);

// The failure note and an E-CMD-IMPORT-TIKZ inbox error (retryable).
CandidateQuestion tikz_failure(CandidateQuestion candidate, std::string_view failure, std::uint32_t attempts);

// Unchanged without a figure word, with a picture already, with a blank text
// or a folder missing; otherwise with the picture or with the failure record.
CandidateQuestion enrich_candidate_with_tikz(CandidateQuestion candidate, const TikzRenderDirs& dirs,
                                             const fs::path& library_root, const ai::types::Provider& provider,
                                             std::string_view model, const std::optional<std::string>& api_key);

}  // namespace lorvix::import::ai_split
