#include "app/import/stage_all.hpp"

#include "app/import_model/store.hpp"
#include "app/logging/log.hpp"

namespace lorvix::import {

namespace {

// Removes the folders of all of them; a failure is only logged.
void withdraw_all(const std::filesystem::path& root, std::span<const CandidateQuestion> candidates) {
  for (const CandidateQuestion& c : candidates)
    if (auto removed = store::remove_candidate(root, c.item_id); !removed)
      log::warn("lorvix::import", "[import stage] 撤回已暂存的候选失败：" + removed.error().message(),
                {{"item_id", c.item_id}});
}

}  // namespace

Result<void, CodedError> save_all_or_none(const std::filesystem::path& root,
                                          std::span<const CandidateQuestion> candidates) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto saved = store::save_candidate(root, candidates[i]);
    if (saved) continue;
    // Every folder of the source goes, not only the saved ones: the others
    // may hold pictures staged for them already.
    withdraw_all(root, candidates);
    return fail(CodedError::plain(saved.error().message()));
  }
  return {};
}

}  // namespace lorvix::import
