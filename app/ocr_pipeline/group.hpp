// One planned page group of the paged run, from claiming its pages to
// committing them. A group completes, fails as a group (the run decides
// whether to go on), or fails in a way that ends the run at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "app/import/text/answer_pairing.hpp"
#include "app/import_model/candidate.hpp"
#include "app/ocr_model/jobs.hpp"
#include "app/ocr_pipeline/plan.hpp"
#include "app/ocr_pipeline/semantic.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::pipeline::plan {

inline constexpr std::size_t kGroupWindowLimit = 40;
inline constexpr double kLowConfidence = 0.7;
inline constexpr std::string_view kContextNote =
    "本题位于 OCR 页组边界，已附带上一页末尾上下文并与相邻页组去重，请人工核对跨页内容。";
inline constexpr std::string_view kContextDroppedNote =
    "本题位于 OCR 页组边界；为遵守单组窗口上限未加入上一页上下文，请人工核对跨页内容。";

struct GroupError {
  AppError error;
  bool ends_run = false;  // else a group failure the run may pass over
  // What the run decides on: the failed AI call's code behind a split
  // failure, or kAiBudgetCode; empty otherwise.
  std::string cause_code;
};

inline constexpr std::string_view kAiBudgetCode = "E-CMD-OCR-AI-BUDGET";

template <class T = void>
using GroupResult = Result<T, GroupError>;

// Claim, clear an interrupted attempt, reserve windows, split, build the
// candidates with stable ids, OCR metadata and boundary notes.
GroupResult<PreparedOcrPageGroup> prepare_ocr_page_group(const PagedOcrPlan& plan, const OcrPageGroupPlan& group,
                                                         const StageCallback& progress,
                                                         import::answer_pairing::AnswerPairingStats& counters);

// Answer verification within the job's persisted limit of 50; a failed
// reservation marks the group's pages failed and ends the run.
Result<void, AppError> verify_paged_group_with_persisted_budget(const PagedOcrPlan& plan, jobs::OcrJobStore& store,
                                                                PreparedOcrPageGroup& group);

// The nine counters from `filled` on, added; the two totals untouched.
void add_pairing_counters(import::answer_pairing::AnswerPairingStats& into,
                          const import::answer_pairing::AnswerPairingStats& add);

// Page by page in candidate order from 0: question index, import key and id.
void renumber_paged_candidates(std::vector<PreparedPagedCandidate>& candidates);

struct CompletedGroup {
  std::vector<import::CandidateQuestion> candidates;
  std::uint64_t low_quality = 0;
  import::answer_pairing::AnswerPairingStats counters;  // answer_items and keyed_answers unused
};

// The whole group step, committed last.
GroupResult<CompletedGroup> run_page_group(const PagedOcrPlan& plan, jobs::OcrJobStore& store,
                                           PagedRunnerLeaseGuard& lease, semantic::IndexState& index_state,
                                           const StageCallback& progress, const OcrPageGroupPlan& group,
                                           const semantic::SeamKeySet& seam_keys);

// A test hook: called once a group is staged and before its commit.
void set_before_commit_hook_for_tests(std::function<void()> hook);

}  // namespace lorvix::ocr::pipeline::plan
