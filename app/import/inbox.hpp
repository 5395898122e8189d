// The unified inbox: everything that waits for the teacher after an import,
// built afresh on every listing from three sources: library questions tagged
// `needs_review`, staged candidates, and failed pages of OCR jobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "app/import_model/candidate.hpp"
#include "app/index/index.hpp"
#include "app/ocr_model/jobs.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::inbox {

namespace fs = std::filesystem;

// One entry; its JSON carries all ten keys in field order, absent values as null.
struct InboxItem {
  std::string id;      // "pending:<item>", "library:<qid>" or "ocr-page:<job>:<page>"
  std::string origin;  // "pending", "library" or "ocr_page"
  std::string status;  // "ready_to_import", "needs_review" or "failed"
  std::optional<CandidateQuestion> candidate;
  std::optional<std::string> question_id;
  std::optional<std::string> job_id;
  std::optional<std::uint32_t> page_index;
  std::optional<InboxError> error;
  std::string created_at;
  std::string updated_at;

  bool operator==(const InboxItem&) const = default;
};
void to_json(nlohmann::ordered_json& j, const InboxItem& item);

// Sweeps the staging folder, then lists library questions (by id), staged
// candidates (oldest first; stale copies of reviewed questions hidden) and
// failed OCR pages without a staged candidate (by job, page). No partial
// list is returned.
// With a pool the staged candidates are read side by side on it.
Result<std::vector<InboxItem>, AppError> inbox_list_impl(const fs::path& root, index::Index& idx,
                                                         runtime::Runtime* pool = nullptr);

// The body of inbox_retry once the gate is held: a staged candidate back to
// pending, or a failed OCR page back to its job; `now` is the clock reading
// (its failure fails whatever the id).
Result<void, AppError> retry_item(const fs::path& root, std::string_view item_id,
                                  Result<std::int64_t, ocr::jobs::ClockError> now);

}  // namespace lorvix::import::inbox
