// Saving the candidates of one import all or none: a retry of a half-staged
// source would otherwise stage its first candidates twice.
#pragma once

#include <filesystem>
#include <span>

#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "app/import_model/candidate.hpp"
#include "core/base/result.hpp"

namespace lorvix::import {

// Saves in order; on the first failure the folders of all of them are
// removed again (pictures may be staged for the unsaved ones too) and the
// failure's text is the result.
Result<void, CodedError> save_all_or_none(const std::filesystem::path& root,
                                          std::span<const CandidateQuestion> candidates);

// Saves them side by side on `pool` (in order without one): a large import
// waits for many flushes to the device at once instead of one after
// another. The first failure by position is the result; nothing is
// withdrawn, so that a caller saving in batches can withdraw them all.
Result<void, CodedError> save_side_by_side(const std::filesystem::path& root,
                                           std::span<const CandidateQuestion> candidates, runtime::Runtime* pool);

// Removes the folders of all of them; a failure is only logged.
void withdraw_all(const std::filesystem::path& root, std::span<const CandidateQuestion> candidates);

}  // namespace lorvix::import
