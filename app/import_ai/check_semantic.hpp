// The semantic quality check ("Layer2"): a model reads one candidate and
// marks an incomplete stem, an answer that does not fit, a suspected misread
// or a doubtful type. It only marks, never rewrites. Callers put its flags in
// place of the candidate's earlier Layer2 flags.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/types.hpp"
#include "app/import_model/candidate.hpp"
#include "app/ocr/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::check_semantic {

namespace fs = std::filesystem;

// The prompt with the candidate's whole tex in place of {}.
std::string semantic_prompt(std::string_view tex);

// The Layer2 flags of a reply, in reply order; a reply that is not an array
// of {code, reason, severity} objects or three-text arrays gives none.
std::vector<Flag> read_semantic_reply(std::string_view reply);

// The flags the model gave (possibly none). A failed call is logged as a
// warning and comes back as its error, so that a caller re-checking a staged
// candidate can keep its earlier flags; the structuring pipeline treats it as
// no flags.
Result<std::vector<Flag>, ocr::error::OcrError> check_semantic(const fs::path& library_root,
                                                               const CandidateQuestion& candidate,
                                                               const ai::types::Provider& provider,
                                                               std::string_view model,
                                                               const std::optional<std::string>& api_key);

// The earlier Layer2 flags removed, `flags` appended.
void replace_semantic_flags(CandidateQuestion& candidate, std::vector<Flag> flags);

}  // namespace lorvix::import::check_semantic
