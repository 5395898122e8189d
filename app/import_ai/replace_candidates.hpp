// New candidates in place of staged ones (a re-split, a re-OCR): the old
// ones go only once every new one is saved, so that a failed save never
// leaves the reviewer with neither.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/import_model/candidate.hpp"
#include "app/import_model/store.hpp"

namespace lorvix::import {

namespace fs = std::filesystem;

// Saves and announces the new candidates under `label`; then removes each
// old one and returns the ids whose removal failed (each logged). When a new
// one cannot be saved, the saved new ones are removed again, the old ones
// stay, and the first save's error is the result.
store::StoreResult<std::vector<std::string>> replace_candidates(const fs::path& library_root, std::string_view label,
                                                                std::span<const CandidateQuestion> new_candidates,
                                                                std::span<const std::string> old_ids);

}  // namespace lorvix::import
