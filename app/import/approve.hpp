// Approval of staged candidates: one candidate into the library as a new
// question (the plugin hook over its text, its images into the media store
// between writing and indexing, a note beside the candidate first, so that
// one a crash cut short is finished later and never written twice), or, in
// review mode, tagged `needs_review` with its review key so that a replay
// never writes a second question; the completion of such a review; the
// batch approval for review; and many candidates approved as one would be,
// step by step, their files written side by side. Staged files are read with
// no symbolic link followed. Approvals of one library run one at a time
// across processes, and wait for another process's only a while.
//
// Failures are coded values (a busy index E-FILE-LOCKED, another process
// approving E-CMD-IMPORT-BUSY, the store's words without a code); the
// command layer writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/os/clock.hpp"
#include "app/base/os/file_lock.hpp"
#include "app/base/runtime.hpp"
#include "app/import/commands.hpp"
#include "app/import_model/candidate.hpp"
#include "app/index/index.hpp"
#include "app/plugin/hooks.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::approve {

namespace fs = std::filesystem;

using commands::ApproveOutcome;

struct PreparedApproval {
  CandidateQuestion candidate;  // as loaded
  std::string tex;              // after "import.afterParse"; empty when the hook was skipped
  bool dup_confirmed = false;   // the candidate carries a duplicate hint
};

// Loads the candidate, checks its declared images and, unless `hooks` is
// null (the hook skipped), runs "import.afterParse" over {"tex"}.
Result<PreparedApproval, CodedError> prepare_approval(const fs::path& root, std::string_view item_id, plugin::HookRunner* hooks);

// When an approval was asked for (os::monotonic_now): its wait for the turn
// below counts from then, however long it queued behind this process's own.
using AskedAt = std::chrono::steady_clock::time_point;

// The library's turn to approve, across processes (`.index/approval.lock`):
// approvals in other processes wait while it is held. Taken before the
// index's lock, so that waiting for another process never holds the index.
class ApprovalTurn {
 public:
  ApprovalTurn(ApprovalTurn&&) noexcept = default;
  ApprovalTurn& operator=(ApprovalTurn&&) noexcept = default;

 private:
  friend Result<ApprovalTurn, CodedError> take_approval_turn(const fs::path& root, AskedAt asked);
  explicit ApprovalTurn(os::FileLock lock) : lock_(std::move(lock)) {}
  os::FileLock lock_;
};

// The approvals' refusal while the library is not loaded.
AppError not_loaded();

// How long an approval waits for another process's approvals in the library
// before it refuses; tests shorten it.
inline constexpr std::chrono::milliseconds kApprovalWait{10'000};
void set_approval_wait(std::chrono::milliseconds wait);
// Waits at most until the approval wait after `asked` (one try when that is
// past): a process that is suspended, or behind a frozen share, while it
// holds the turn makes this E-CMD-IMPORT-BUSY.
Result<ApprovalTurn, CodedError> take_approval_turn(const fs::path& root, AskedAt asked);

// Interactive mode commits a new question through the new-question commit
// with the images ingested before indexing; review mode writes the question
// tagged for review under the question-write lock and is idempotent by the
// review key. The caller holds the library's approval turn, then the
// index's lock.
Result<ApproveOutcome, CodedError> commit_approval(const fs::path& root, std::string_view item_id, bool reassign,
                                                   bool review, const PreparedApproval& prepared, index::Index& idx,
                                                   const ApprovalTurn& turn);

// Finishes, once per library in a process (at the first listing of its
// inbox), the approvals a crash cut short after their question was written:
// images, index entry, the candidate's removal and the completion event; a
// removal cut short (a note left without its candidate) is completed too.
// Put off to the next listing while another process approves in the
// library. Reports only through the log.
void finish_cut_short_approvals(const fs::path& root, index::Index& idx);
// Whether that is still to be done for the library in this process (once
// false, it stays false): only then does a listing need the index's writer.
bool cut_short_approvals_due(const fs::path& root);

// The META `media` names of the candidate, each valid and staged as a file
// (E-CMD-IMPORT-ASSET otherwise, also for a candidate marked with an image error).
Result<std::vector<std::string>, CodedError> staged_candidate_media_names(const fs::path& root,
                                                                          std::string_view item_id,
                                                                          const CandidateQuestion& candidate);
// Old AI and OCR candidates carry the id "pending" in their text: it becomes
// their item id (E-CMD-OCR-LINT when that is not a safe id).
Result<std::string, CodedError> migrate_legacy_generated_pending_id(const CandidateQuestion& candidate,
                                                                    std::string_view text);
// Copies the staged images into the library for `qid`; the first failure stops.
Result<void, CodedError> ingest_staged_candidate_assets(const fs::path& root, std::string_view item_id,
                                                        std::string_view qid, const std::vector<std::string>& names);
// The `ocr_import_key` of the question file, none when unreadable or absent.
std::optional<std::string> indexed_import_key(const fs::path& root, std::string_view rel_file);

// The review key of a candidate: its OCR import key, else its item id.
std::string review_key(const CandidateQuestion& candidate);
// The META `ocr_import_key` as a scalar text.
std::optional<std::string> parse_ocr_import_key(std::string_view text);
// Removes every staged candidate (pending or failed) whose review key is
// `key`; silent, never fails.
void sweep_stale_pending_candidates(const fs::path& root, std::string_view key);

// The review of a question approved for review is done: the edited text
// (same id) without `needs_review` over its file, re-indexed (the old file
// restored when that fails), then the stale candidates of its key swept.
// The caller holds the index's lock; this takes the question-write lock.
Result<ApproveOutcome, CodedError> complete_review(const fs::path& root, std::string_view question_id,
                                                   std::string_view edited_tex, index::Index& idx);

struct BatchApproveFailure {
  std::string item_id;
  std::string error;  // the approval's whole failure text

  bool operator==(const BatchApproveFailure&) const = default;
};
struct BatchApproveOutcome {
  std::vector<ApproveOutcome> succeeded;
  std::vector<BatchApproveFailure> failed;
};
void to_json(nlohmann::ordered_json& j, const BatchApproveFailure& f);

// What a failed item of the batch records on its candidate: the failure's
// code (E-CMD-OCR-BATCH when it has none) and its detail, retryable, one
// attempt more than `earlier`.
InboxError batch_failure_record(const CodedError& why, const std::optional<InboxError>& earlier);
void to_json(nlohmann::ordered_json& j, const BatchApproveOutcome& o);

// Every id in review mode without hooks, in order; a failure is recorded on
// its candidate (batch_failure_record) and the batch goes on. The approval
// turn, then the index lock are held throughout; it refuses with another
// process approving past the wait, no index loaded, or one of another
// library than `root`.
Result<BatchApproveOutcome, AppError> approve_batch_for_review(const fs::path& root,
                                                               const std::vector<std::string>& item_ids,
                                                               PoisonMutex<std::optional<index::Index>>& index,
                                                               AskedAt asked);

// What a batch of interactive approvals shares with its caller: the pool its
// file work runs on side by side, the hook runner, a word after each step
// (the questions approved so far, the batch's size, and the ids of the
// candidates the step approved) and the question, asked before each step,
// whether to stop.
struct ApproveRun {
  runtime::Runtime* pool = nullptr;
  plugin::HookRunner* hooks = nullptr;
  std::function<void(std::uint64_t approved, std::uint64_t total, const std::vector<std::string>& step_approved)> approved;
  std::function<bool()> stop_asked;
};
// Candidates approved side by side in one step.
inline constexpr std::size_t kApproveStep = 64;

struct ApproveManyOutcome {
  std::vector<ApproveOutcome> succeeded;
  std::vector<BatchApproveFailure> failed;
  bool stopped = false;  // asked to stop: the ids after the last step stay staged
};
void to_json(nlohmann::ordered_json& j, const ApproveManyOutcome& o);

// import_approve of every id, in order, without reassigning ids, a step of
// kApproveStep at a time: their files written side by side, the index held
// only for the step's id lookups and its indexing, so that the window's
// listing and saves go on between. What a step approved stays approved when
// the run is stopped or ends early; each approval and each failure is
// recorded in the event log as import_approve records it. The caller holds
// the import gate and the approval turn; it refuses with no index loaded, or
// one of another library than `root`. Without a hook runner the hook hands
// the text on unchanged.
Result<ApproveManyOutcome, AppError> approve_many(const fs::path& root, const std::vector<std::string>& item_ids,
                                                  PoisonMutex<std::optional<index::Index>>& index,
                                                  const ApproveRun& run, const ApprovalTurn& turn);

}  // namespace lorvix::import::approve
