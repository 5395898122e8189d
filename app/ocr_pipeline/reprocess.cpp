/*
 * Selects the staged candidates of one OCR page and numbers their replacements so that no index
 * still in use is taken twice. Siblings supply the ids that disappear and the starting index,
 * indices_in_use collects the numbers to step over, and number_on_page assigns what is left. Only
 * find_sibling_candidate_ids reads the library; the rest work on their arguments.
 */
#include "app/ocr_pipeline/reprocess.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app/import_model/store.hpp"
#include "app/ocr/error.hpp"
#include "app/ocr_pipeline/stage.hpp"

namespace lorvix::ocr::pipeline::reprocess {

namespace {

// Candidates without OCR metadata never match, so code that has passed this check may dereference
// c.ocr.
bool of_page(const import::CandidateQuestion& c, std::string_view job_id, std::uint32_t page_index) {
  return c.ocr && c.ocr->job_id == job_id && c.ocr->page_index == page_index;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OcrReprocessOutcome& o) {
  j = nlohmann::ordered_json::object();
  j["candidates"] = o.candidates;
  j["removedItemIds"] = o.removed_item_ids;
}

std::vector<import::CandidateQuestion> find_sibling_candidates(std::vector<import::CandidateQuestion> candidates,
                                                               std::string_view job_id, std::uint32_t page_index) {
  std::erase_if(candidates, [&](const auto& c) { return !of_page(c, job_id, page_index); });
  return candidates;
}

import::store::StoreResult<std::vector<std::string>> find_sibling_candidate_ids(const fs::path& root,
                                                                                std::string_view job_id,
                                                                                std::uint32_t page_index){
    auto listed = TRY(import::store::list_candidates(root));
std::vector<std::string> ids;
for (const auto& c : find_sibling_candidates(std::move(listed), job_id, page_index)) ids.push_back(c.item_id);
return ids;
}

std::vector<std::string> removed_sibling_ids(std::span<const std::string> siblings, std::string_view item_id) {
  std::vector<std::string> out;
  for (const auto& id : siblings)
    if (id != item_id) out.push_back(id);
  return out;
}

// Does not check job or page itself, so the caller must pass the siblings of a single page.
std::uint32_t next_question_index(std::span<const import::CandidateQuestion> siblings, std::string_view item_id) {
  // Kept optional to tell no other sibling from a largest index of 0: the first gives 0, the
  // second 1.
  std::optional<std::uint32_t> largest;
  for (const auto& c : siblings)
    if (c.item_id != item_id && c.ocr) largest = std::max(largest.value_or(0), c.ocr->question_index);
  return largest ? *largest + 1 : 0;
}

std::optional<std::uint32_t> review_key_index(std::string_view key, std::string_view job_id,
                                             std::uint32_t page_index) {
  // Splits at the last colon, so a job id may contain colons itself: "a:b:2:7" gives 7 for job
  // "a:b" and page 2.
  const auto last = key.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string page_part = fmt::format("{}:{}:", job_id, page_index);
  // The comparison includes the closing colon, so page 1 does not match a key of page 12.
  if (key.substr(0, last + 1) != page_part) return std::nullopt;
  const std::string_view digits = key.substr(last + 1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Parsing stops at the first character that is not a digit, so "7x" is caught by the end check;
  // a number too large for 32 bits is caught by the error code.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return n;
}

std::set<std::uint32_t> indices_in_use(std::span<const import::CandidateQuestion> staged,
                                       std::span<const std::string> review_keys, std::string_view job_id,
                                       std::uint32_t page_index, std::span<const std::string> replaced) {
  // A set, because a staged candidate and a review key may hold the same index.
  std::set<std::uint32_t> used;
  for (const auto& c : staged)
    if (of_page(c, job_id, page_index) && std::ranges::find(replaced, c.item_id) == replaced.end())
      used.insert(c.ocr->question_index);
  for (const auto& key : review_keys)
    if (auto n = review_key_index(key, job_id, page_index)) used.insert(*n);
  return used;
}

void number_on_page(std::span<import::CandidateQuestion> candidates, const import::OcrCandidateMeta& page,
                    std::uint32_t first, const std::set<std::uint32_t>& in_use) {
  // With first 2 and indices 2 and 4 in use, three candidates get 3, 5 and 6.
  std::uint32_t next = first;
  for (auto& c : candidates) {
    while (in_use.contains(next)) ++next;
    // Replaces the candidate's whole OCR metadata. The index and the import key come from the same
    // number and must stay in step; the question index of `page` is not used.
    c.ocr = import::OcrCandidateMeta{.job_id = page.job_id,
                                     .page_index = page.page_index,
                                     .question_index = next,
                                     .import_key = stage::ocr_import_key(page.job_id, page.page_index, next),
                                     .tried_providers = page.tried_providers};
    ++next;
  }
}

std::vector<import::candidate::AvailableImage> recognised_images(std::span<const recognize::ExtractedImage> images) {
  std::vector<import::candidate::AvailableImage> out;
  out.reserve(images.size());
  for (const auto& i : images) out.push_back({i.source_path, i.name});
  return out;
}

// Wraps the lock failure as an OCR error first, so it reaches the caller in the same form as other
// OCR failures.
AppError index_lock_error(const AppError& lock_error) {
  return error::to_app_error(
      error::OcrError::of(error::OcrError::Kind::Failed, "获取题库索引锁失败：" + lock_error.to_string()));
}

}  // namespace lorvix::ocr::pipeline::reprocess
