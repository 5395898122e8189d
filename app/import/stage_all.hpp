// Saving the candidates of one import all or none: a retry of a half-staged
// source would otherwise stage its first candidates twice.
#pragma once

#include <filesystem>
#include <span>

#include "app/base/error.hpp"
#include "app/import_model/candidate.hpp"
#include "core/base/result.hpp"

namespace lorvix::import {

// Saves in order; on the first failure the folders of all of them are
// removed again (pictures may be staged for the unsaved ones too) and the
// failure's text is the result.
Result<void, CodedError> save_all_or_none(const std::filesystem::path& root,
                                          std::span<const CandidateQuestion> candidates);

}  // namespace lorvix::import
