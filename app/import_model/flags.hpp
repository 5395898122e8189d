// Flag-list helpers shared by the semantic checks of staged candidates, the
// AI structuring and the OCR pipeline.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "app/import_model/candidate.hpp"

namespace lorvix::import::commands {

// Exactly one of the four Layer2 codes (letter case counts).
bool is_layer2_code(std::string_view code);

// Removes every flag whose code is exactly one of the four Layer2 codes
// (STEM_INCOMPLETE, ANSWER_INCOHERENT, SUSPECTED_MISREAD, TYPE_UNCERTAIN);
// the others keep their order.
void replace_layer2_flags(std::vector<Flag>& flags);

// Appends {SEMANTIC_DEDUP_UNAVAILABLE, reason, "info"} to each candidate that
// has no flag of that code yet; one that has keeps its earlier reason.
void add_semantic_unavailable_flag(std::span<CandidateQuestion> candidates, std::string_view reason);

}  // namespace lorvix::import::commands
