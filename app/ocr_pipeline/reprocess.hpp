// What the inbox's reprocessing of one staged OCR candidate is built from:
// the candidates of the same OCR page that are replaced together, the ids
// that disappear, where the new numbering starts, the images a new
// recognition offers, and the outcome sent back to the window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/import/text/candidate.hpp"
#include "app/import_model/candidate.hpp"
#include "app/import_model/store.hpp"
#include "app/ocr/recognize.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::pipeline::reprocess {

namespace fs = std::filesystem;

// {"candidates", "removedItemIds"}.
struct OcrReprocessOutcome {
  std::vector<import::CandidateQuestion> candidates;  // staged, in order
  std::vector<std::string> removed_item_ids;          // the other candidates of the page
};
void to_json(nlohmann::ordered_json& j, const OcrReprocessOutcome& o);

// The candidates whose OCR metadata names this job and page, in order.
std::vector<import::CandidateQuestion> find_sibling_candidates(std::vector<import::CandidateQuestion> candidates,
                                                               std::string_view job_id, std::uint32_t page_index);
// The same over the staged candidates of the library: their item ids.
import::store::StoreResult<std::vector<std::string>> find_sibling_candidate_ids(const fs::path& root,
                                                                                std::string_view job_id,
                                                                                std::uint32_t page_index);
// The sibling ids but the reprocessed one's, duplicates kept.
std::vector<std::string> removed_sibling_ids(std::span<const std::string> siblings, std::string_view item_id);
// Where a re-split numbers its new questions: after the largest question
// index of the other siblings with OCR metadata, else 0.
std::uint32_t next_question_index(std::span<const import::CandidateQuestion> siblings, std::string_view item_id);
// The question index that a review key ("<job>:<page>:<n>") holds on this
// job page; none for a key of another page or of another form.
std::optional<std::uint32_t> review_key_index(std::string_view key, std::string_view job_id, std::uint32_t page_index);
// The question indices of the page that new candidates must leave alone:
// those of the staged candidates that stay (not among `replaced`) and those
// in the review keys of questions approved for review. A new candidate with
// one of their keys would be hidden by the inbox, and swept when that
// question's review completes.
std::set<std::uint32_t> indices_in_use(std::span<const import::CandidateQuestion> staged,
                                       std::span<const std::string> review_keys, std::string_view job_id,
                                       std::uint32_t page_index, std::span<const std::string> replaced);
// Each candidate gets the page's origin (job, page, tried providers of
// `page`) with the next question index from `first` up that is not in use,
// and the import key of that index.
void number_on_page(std::span<import::CandidateQuestion> candidates, const import::OcrCandidateMeta& page,
                    std::uint32_t first, const std::set<std::uint32_t>& in_use);
// A new recognition's images as references a new candidate may use; the
// bytes stay with the result until staged.
std::vector<import::candidate::AvailableImage> recognised_images(std::span<const recognize::ExtractedImage> images);
// A failed index lock: OcrError::Failed "获取题库索引锁失败：<the error's line>".
AppError index_lock_error(const AppError& lock_error);

}  // namespace lorvix::ocr::pipeline::reprocess
