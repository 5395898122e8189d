// Save first, remove after.
#include "app/import_ai/replace_candidates.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/import_model/events.hpp"
#include "app/logging/log.hpp"

namespace lorvix::import {

namespace {
constexpr std::string_view kLogTarget = "lorvix::import";
}  // namespace

store::StoreResult<std::vector<std::string>> replace_candidates(const fs::path& root, std::string_view label,
                                                                std::span<const CandidateQuestion> new_candidates,
                                                                std::span<const std::string> old_ids) {
  // An empty result means every new candidate was saved. Any failure sends control into the
  // rollback, so the old candidates further down are not touched.
  auto failed = save_and_emit_staged(root, label, new_candidates);
  if (!failed.empty()) {
    for (const CandidateQuestion& c : new_candidates) {
      // Ids that failed to save are skipped, so the rollback removes just the ones that were
      // stored.
      if (std::ranges::any_of(failed, [&](const StageSaveFailure& f) { return f.item_id == c.item_id; })) continue;
      // A failed removal is logged and the loop goes on; the caller still gets the save error.
      if (auto gone = store::remove_candidate(root, c.item_id); !gone)
        log::warn(kLogTarget, "[import::replace_candidates] 撤回新候选失败：" + gone.error().message(),
                  {{"item_id", c.item_id}});
    }
    return fail(std::move(failed.front().error));
  }
  std::vector<std::string> kept;
  for (const std::string& id : old_ids) {
    // A failed removal does not fail the call: the result is a success whose list names the old
    // ids still present.
    if (auto gone = store::remove_candidate(root, id); !gone) {
      log::warn(kLogTarget, "[import::replace_candidates] 删除旧候选失败：" + gone.error().message(), {{"item_id", id}});
      kept.push_back(id);
    }
  }
  return kept;
}

}  // namespace lorvix::import
