#include "app/import/stage_all.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "app/base/bounded_parallel_map.hpp"
#include "app/import_model/store.hpp"
#include "app/logging/log.hpp"

namespace lorvix::import {

namespace {

// Runs of a side-by-side save: enough flushes in flight to fill the device's queue.
constexpr std::size_t kSaveRuns = 8;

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

Result<void, CodedError> save_side_by_side(const std::filesystem::path& root,
                                           std::span<const CandidateQuestion> candidates, runtime::Runtime* pool) {
  const std::size_t n = candidates.size();
  const std::size_t runs = std::min(pool ? kSaveRuns : 1, n);
  std::vector<std::optional<store::StoreError>> failed(runs);
  concurrency::run_in_batches(pool, runs, runs, [&](std::size_t run) {
    for (std::size_t i = run * n / runs; i < (run + 1) * n / runs; ++i)
      if (auto saved = store::save_candidate(root, candidates[i]); !saved) {
        failed[run] = std::move(saved).error();
        return;
      }
  });
  for (auto& f : failed)
    if (f) return fail(CodedError::plain(f->message()));
  return {};
}

void withdraw_all(const std::filesystem::path& root, std::span<const CandidateQuestion> candidates) {
  for (const CandidateQuestion& c : candidates)
    if (auto removed = store::remove_candidate(root, c.item_id); !removed)
      log::warn("lorvix::import", "[import stage] 撤回已暂存的候选失败：" + removed.error().message(),
                {{"item_id", c.item_id}});
}

}  // namespace lorvix::import
