// Preparing and guarding one paged OCR job: the per-job process lock, the
// one whole-document recognition under the document lease, the planning of
// unresolved pages into page groups a model can structure within the window
// limit, the document's answer key, the crediting of split questions to
// pages, and the guard of the paged-runner lease. Everything here runs on
// the thread of the paged run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "app/import/text/answer_pairing.hpp"
#include "app/import/text/candidate.hpp"
#include "app/import/text/split_result.hpp"
#include "app/import_ai/error.hpp"
#include "app/import_model/candidate.hpp"
#include "app/ocr/error.hpp"
#include "app/ocr/page_cache.hpp"
#include "app/ocr/recognize.hpp"
#include "app/ocr_model/jobs.hpp"
#include "app/ocr_model/types.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::pipeline::plan {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxGroupPages = 10;
inline constexpr std::size_t kMaxGroupWindows = 40;
inline constexpr std::size_t kBoundaryContextChars = 400;
inline constexpr std::string_view kLockDirName = "ocr-job-locks";

// "E-CMD-OCR-RUNNER-LEASE: …": another process holds the job's lock file.
inline constexpr std::string_view kRunnerLeaseBusy =
    "E-CMD-OCR-RUNNER-LEASE: 此 OCR job 正在由另一个导入任务处理，请等它完成后再试";
inline constexpr std::string_view kDocumentLeaseBusy =
    "E-CMD-OCR-LEASE: 这份文档正在由另一个恢复 worker OCR，请稍后查看进度";
inline constexpr std::string_view kRunnerLeaseLost =
    "E-CMD-OCR-RUNNER-LEASE-LOST: 分页 runner lease 已失效，未写入任何后续候选";

// OcrError::Failed carrying the text, as the command layer's error.
AppError failed(std::string text);

// ---- Process lock ----

// `<root>/.index/ocr-job-locks/<job id>.lock`.
fs::path lock_file_path(const fs::path& root, std::string_view job_id);

// Held: no other process runs the job. Busy: kRunnerLeaseBusy. A file
// system without locks gives a degraded lock and the leases decide.
Result<jobs::OcrJobProcessLock, AppError> acquire_job_process_lock(const fs::path& root, std::string_view job_id);

// ---- Whole-document recognition ----

// ---- The run's input ----

// One OCR import of one source file.
struct OcrPipelineInput {
  std::string file_path;
  std::string lib_path;
  types::OcrProvider ocr_provider;
  std::optional<std::string> ocr_api_key;  // the caller's key; none reads the keychain
  ai::types::Provider ai_provider;
  std::string ai_model;
  std::optional<std::string> ai_api_key;
  std::optional<std::uint32_t> max_ai_windows;  // a new job's budget; none is 40
};

using StageCallback = std::function<void(std::string_view stage)>;

// Run when the page cache holds no complete document for the job: under
// the document lease, recognise the job's saved source copy once, check
// its coverage, publish it to the page cache and return it as read back.
// On failure every page of the job not yet completed is marked failed with
// E-CMD-OCR-COVERAGE, so the inbox can offer a retry; completed pages keep
// their outcome and seam keys.
Result<page_cache::CachedOcrDocument, AppError> recognize_and_cache_complete_document(
    const OcrPipelineInput& input, const fs::path& root, jobs::OcrJobStore& store, const jobs::OcrJob& job,
    std::string_view document_hash, std::uint32_t source_page_count, const StageCallback& progress);

// ---- Planning ----

struct OcrPageGroupPlan {
  std::vector<std::uint32_t> page_indices;  // consecutive, ascending, 1–10
  std::string text;                         // what the model receives
  // The recognised pages of the group; with boundary context, first an
  // extra page of the context text and the previous page's number.
  std::vector<recognize::OcrPage> pages;
  // For each entry of `pages`, the source page its candidates are credited to.
  std::vector<std::uint32_t> attribution_page_indices;
  std::size_t windows = 0;
  bool has_boundary_context = false;
  // The group follows a page, but its tail would break the window limit.
  bool boundary_context_dropped = false;

  bool operator==(const OcrPageGroupPlan&) const = default;
};

struct OverBudgetPage {
  std::size_t windows = 0;
  std::uint32_t page_index = 0;

  bool operator==(const OverBudgetPage&) const = default;
};

struct PagePlanning {
  std::vector<OcrPageGroupPlan> groups;          // in page order
  std::vector<OverBudgetPage> over_budget;       // pages over 40 windows alone
  std::vector<std::uint32_t> leased_pages;       // held by another worker's live lease
};

// Groups of at most 10 consecutive claimable pages and 40 windows each; a
// page cache that lacks a page fails the whole planning.
Result<PagePlanning, AppError> plan_page_groups(const std::vector<recognize::OcrPage>& recognised,
                                                const std::vector<jobs::OcrJobPage>& unresolved, std::int64_t now,
                                                const ai::types::Provider& provider, std::string_view model);

// The second text alone when the first is blank, the first alone when the
// second is, else both with a blank line between them.
std::string join_page_text(std::string_view first, std::string_view second);

// From every recognised page, cleaned, credited to its position.
import::answer_pairing::AnswerKey build_answer_key(const std::vector<recognize::OcrPage>& recognised);

// For each split result an offset into `plan.pages`: the first page whose
// normalised text holds the question's, else the proportional page.
std::vector<std::size_t> attribute_paged_group_page_index(const std::vector<ai_split::SplitResult>& results,
                                                          const OcrPageGroupPlan& plan);
// The source page credited with an offset; "OCR 页组归属索引越界" outside it.
Result<std::uint32_t, AppError> attributed_page(const OcrPageGroupPlan& plan, std::size_t offset);

// ---- Prepared groups ----

struct PreparedPagedCandidate {
  import::CandidateQuestion candidate;
  std::vector<std::string> image_refs;  // page-cache image names it references
  std::string window_json;              // the raw reply of its AI window
  std::string seam_key;                 // its text normalised for dedup
  std::size_t window_index = 0;
};

struct PreparedOcrPageGroup {
  OcrPageGroupPlan plan;
  jobs::OcrPageClaim claim;
  std::vector<PreparedPagedCandidate> candidates;
};

// The prepared state of one paged run, kept from preparation through the
// group loop; dropping it releases the process lock.
struct PagedOcrPlan {
  fs::path root;
  fs::path source_path;
  std::string document_hash;
  ai::types::Provider ai_provider;
  std::string ai_model;
  std::optional<std::string> ai_key;  // the caller's override
  types::OcrProvider ocr_provider;    // recorded as each candidate's tried provider
  jobs::OcrJob job;
  jobs::OcrJobProcessLock process_lock;
  page_cache::CachedOcrDocument document;
  PagePlanning planning;
  import::answer_pairing::AnswerKey answer_key;
  PoisonMutex<>* import_gate = nullptr;  // the command's import gate; none from the terminal
};

// ---- Runner lease ----

// Holds the paged-runner lease of one job for one group loop; dropping it
// releases the lease.
class PagedRunnerLeaseGuard {
 public:
  PagedRunnerLeaseGuard(jobs::OcrJobStore& store, std::string job_id, std::string token)
      : store_(&store), job_id_(std::move(job_id)), token_(std::move(token)) {}
  PagedRunnerLeaseGuard(PagedRunnerLeaseGuard&& other) noexcept;
  PagedRunnerLeaseGuard& operator=(PagedRunnerLeaseGuard&&) = delete;
  PagedRunnerLeaseGuard(const PagedRunnerLeaseGuard&) = delete;
  ~PagedRunnerLeaseGuard();

  // kRunnerLeaseLost when another runner took the lease or it expired.
  Result<void, AppError> renew();
  const std::string& token() const { return token_; }

 private:
  jobs::OcrJobStore* store_;  // null once moved from
  std::string job_id_;
  std::string token_;
};

// ---- Conversions while a group is prepared ----

// An import AI split error as OcrError::AiSplit: a failed window's own
// AiSplit error as it is (with its AI code), any other by its detail.
error::OcrError ai_split_error(const import::ai_split::SplitError& e);
std::vector<import::candidate::AvailableImage> available_images(const page_cache::CachedOcrDocument& doc);
std::vector<import::CandidateQuestion> verification_candidates(const PreparedOcrPageGroup& group);

}  // namespace lorvix::ocr::pipeline::plan
