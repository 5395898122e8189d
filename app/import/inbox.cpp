/*
 * Builds one inbox list from three sources and retries single entries of it. Listing first tidies
 * leftover state, then collects library questions carrying the review tag, staged candidates and
 * failed OCR pages, in that order. Two sets built along the way keep one piece of work from
 * showing up twice. The prefix of each id names its source, and the retry function reads that
 * prefix back to choose which store to update, so the two functions must agree on the id format.
 */
#include "app/import/inbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/import/approve.hpp"
#include "app/import_model/clock.hpp"
#include "app/import_model/meta_edit.hpp"
#include "app/import_model/store.hpp"
#include "app/ocr_model/jobs.hpp"
#include "app/telemetry/process_start.hpp"
#include "core/meta.hpp"
#include "core/time.hpp"

namespace lorvix::import::inbox {

namespace {

using Clock = std::chrono::system_clock;

// Negative seconds are clamped to 0, since the cast to unsigned would otherwise turn -1 into a
// huge value.
std::string utc_text(std::int64_t secs) { return time::format_rfc3339_utc(static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0))); }

std::optional<std::string> scalar(const MetaParse& parsed, std::string_view key) {
  auto it = parsed.map.find(std::string(key));
  if (it == parsed.map.end()) return std::nullopt;
  return it->second.as_scalar_string();
}

// The source file's modification time, the current time when it cannot be had.
std::string file_time(const fs::path& root, index::Index& idx, std::string_view qid) {
  auto src = idx.src_file_for_qid(qid);
  struct stat st {};
  if (!src || !*src || ::stat((root / **src).c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return now_rfc3339();
  return utc_text(st.st_mtim.tv_sec);
}

// Its code is not one the command layer knows: E-CMD-IO with the whole text.
AppError retry_refused(std::string detail) { return to_app_error(CodedError::colon("E-CMD-OCR-RETRY", std::move(detail))); }

std::optional<Clock::time_point> process_start_instant() {
  auto start = telemetry::state::process_start();
  if (!start) return std::nullopt;
  return Clock::time_point(std::chrono::milliseconds(start->wall_ms));
}

}  // namespace

// Optional fields that are unset are written as null rather than left out, so every object has the
// same ten keys.
void to_json(nlohmann::ordered_json& j, const InboxItem& item) {
  j = nlohmann::ordered_json::object();
  j["id"] = item.id;
  j["origin"] = item.origin;
  j["status"] = item.status;
  j["candidate"] = item.candidate ? nlohmann::ordered_json(*item.candidate) : nlohmann::ordered_json();
  j["question_id"] = item.question_id ? nlohmann::ordered_json(*item.question_id) : nlohmann::ordered_json();
  j["job_id"] = item.job_id ? nlohmann::ordered_json(*item.job_id) : nlohmann::ordered_json();
  j["page_index"] = item.page_index ? nlohmann::ordered_json(*item.page_index) : nlohmann::ordered_json();
  j["error"] = item.error ? nlohmann::ordered_json(*item.error) : nlohmann::ordered_json();
  j["created_at"] = item.created_at;
  j["updated_at"] = item.updated_at;
}

// A failure in any of the three sources fails the whole call; no partial list is returned.
Result<std::vector<InboxItem>, AppError> inbox_list_impl(const fs::path& root, index::Index& idx,
                                                         runtime::Runtime* pool) {
  // Both cleanup steps run before anything is read, so the list below reflects what they changed.
  store::sweep_orphan_staging_dirs(root, Clock::now(), process_start_instant(), pool);
  approve::finish_cut_short_approvals(root, idx);
  std::vector<InboxItem> items;

  std::set<std::string, std::less<>> review_keys;
  auto tagged = idx.questions_with_tag(meta_edit::kReviewTag);
  if (!tagged) return fail(index::to_app_error(std::move(tagged).error()));
  for (auto& [qid, raw] : *tagged) {
    const MetaParse parsed = meta::parse_meta(raw);
    // Remembered so that a staged candidate with the same key is skipped below and the question is
    // listed once, as a library item.
    if (auto key = scalar(parsed, "ocr_import_key")) review_keys.insert(std::move(*key));
    const std::string when = file_time(root, idx, qid);
    CandidateQuestion synth;
    synth.item_id = "library-" + qid;
    synth.type = scalar(parsed, "type");
    synth.subject = scalar(parsed, "subject");
    synth.confidence = 1.0;
    synth.source_type = "ocr";
    synth.source_ref = qid;
    synth.status = "approved";
    synth.created_at = now_rfc3339();
    // Moved last, after the parsing and scalar lookups that work from this text.
    synth.tex = std::move(raw);
    items.push_back(InboxItem{.id = "library:" + qid,
                              .origin = "library",
                              .status = "needs_review",
                              .candidate = std::move(synth),
                              .question_id = qid,
                              .created_at = when,
                              .updated_at = when});
  }

  auto staged = store::list_inbox_candidates(root, pool);
  if (!staged) return fail(store::to_app_error(std::move(staged).error()));
  std::set<std::pair<std::string, std::uint32_t>, std::less<>> staged_pages;
  for (CandidateQuestion& c : *staged) {
    // Recorded before the duplicate check, so a candidate hidden by its library question still
    // suppresses the failed entry for its page.
    if (c.ocr) staged_pages.emplace(c.ocr->job_id, c.ocr->page_index);
    if (review_keys.contains(approve::review_key(c))) continue;
    InboxItem item{.id = "pending:" + c.item_id, .origin = "pending"};
    // An error outranks the source type: an OCR candidate with an error is "failed", not
    // "needs_review". The candidate's own status field is not consulted.
    item.status = c.error ? "failed" : c.source_type == "ocr" ? "needs_review" : "ready_to_import";
    item.error = c.error;
    item.created_at = c.created_at;
    item.updated_at = c.updated_at.value_or(c.created_at);
    // The candidate is moved from here, so the fields above have to be copied out first.
    item.candidate = std::move(c);
    items.push_back(std::move(item));
  }

  auto jobs = ocr::jobs::OcrJobStore::open(root);
  if (!jobs) return fail(ocr::jobs::to_app_error(std::move(jobs).error()));
  auto failed = jobs->failed_pages();
  if (!failed) return fail(ocr::jobs::to_app_error(std::move(failed).error()));
  for (const ocr::jobs::OcrJobPage& page : *failed) {
    if (staged_pages.contains(std::pair(page.job_id, page.page_index))) continue;
    items.push_back(InboxItem{
        .id = fmt::format("ocr-page:{}:{}", page.job_id, page.page_index),
        .origin = "ocr_page",
        .status = "failed",
        .job_id = page.job_id,
        .page_index = page.page_index,
        .error = InboxError{page.last_error_code.value_or(""), page.last_error_message.value_or(""), true,
                            page.attempts},
        .created_at = utc_text(page.created_at),
        .updated_at = utc_text(page.updated_at),
    });
  }
  return items;
}

// The clock result is checked before the id, so a clock failure is returned without touching a
// store, even for a malformed id.
Result<void, AppError> retry_item(const fs::path& root, std::string_view item_id,
                                  Result<std::int64_t, ocr::jobs::ClockError> now) {
  if (!now) return fail(ocr::jobs::to_app_error(std::move(now).error()));
  const AppError unknown = retry_refused(fmt::format("未知收件箱条目 id：{}", item_id));
  // The prefixes "pending:" and "library:" are 8 characters long, so a shorter id cannot match any
  // branch.
  if (item_id.size() < 8) return fail(unknown);
  if (item_id.starts_with("pending:")) {
    auto candidate = store::load_candidate(root, item_id.substr(8));
    if (!candidate) return fail(store::to_app_error(std::move(candidate).error()));
    // Clearing the error is what takes the entry out of "failed" in the next listing, because that
    // status is derived from it.
    candidate->error.reset();
    candidate->status = "pending";
    candidate->updated_at = utc_text(*now);
    if (auto saved = store::save_candidate(root, *candidate); !saved)
      return fail(store::to_app_error(std::move(saved).error()));
    return {};
  }
  // The size test guards the read of item_id[8].
  if (item_id.size() > 8 && item_id.starts_with("ocr-page") && item_id[8] == ':') {
    const std::string_view rest = item_id.substr(9);
    // Splitting at the last colon lets a job id contain colons: "ocr-page:a:b:3" gives job "a:b"
    // and page 3.
    const auto colon = rest.rfind(':');
    std::optional<std::uint32_t> page;
    if (colon != std::string_view::npos) {
      std::string_view digits = rest.substr(colon + 1);
      // One leading plus is accepted, so "+3" means page 3, while "+" alone leaves no digits and
      // is refused.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t value = 0;
      bool ok = !digits.empty();
      for (char ch : digits) {
        // The bound is tested before multiplying, so the 64-bit value cannot overflow. The loop
        // may still end just past 32 bits: 4294967296 gets through it and is refused by the check
        // after it.
        if (ch < '0' || ch > '9' || value > 0xFFFFFFFFull) { ok = false; break; }
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
      }
      if (ok && value <= 0xFFFFFFFFull) page = static_cast<std::uint32_t>(value);
    }
    if (!page) return fail(retry_refused(fmt::format("非法的 OCR 页重试 id：{}", item_id)));
    auto jobs = ocr::jobs::OcrJobStore::open(root);
    if (!jobs) return fail(ocr::jobs::to_app_error(std::move(jobs).error()));
    if (auto retried = jobs->retry_page(rest.substr(0, colon), *page, *now); !retried)
      return fail(ocr::jobs::to_app_error(std::move(retried).error()));
    return {};
  }
  // Library ids get their own message, since they are valid entries that simply have no retry.
  if (item_id.starts_with("library:")) return fail(retry_refused("已入库题目不能走失败重试"));
  return fail(unknown);
}

}  // namespace lorvix::import::inbox
