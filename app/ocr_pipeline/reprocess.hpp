// What the inbox's reprocessing of one staged OCR candidate is built from:
// the candidates of the same OCR page that are replaced together, the ids
// that disappear, where the new numbering starts, the images a new
// recognition offers, and the outcome sent back to the window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/import/text/candidate.hpp"
#include "app/import_model/candidate.hpp"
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
Result<std::vector<std::string>> find_sibling_candidate_ids(const fs::path& root, std::string_view job_id,
                                                            std::uint32_t page_index);
// The sibling ids but the reprocessed one's, duplicates kept.
std::vector<std::string> removed_sibling_ids(std::span<const std::string> siblings, std::string_view item_id);
// Where a re-split numbers its new questions: after the largest question
// index of the other siblings with OCR metadata, else 0.
std::uint32_t next_question_index(std::span<const import::CandidateQuestion> siblings, std::string_view item_id);
// A new recognition's images as references a new candidate may use; the
// bytes stay with the result until staged.
std::vector<import::candidate::AvailableImage> recognised_images(std::span<const recognize::ExtractedImage> images);
// A failed index lock: OcrError::Failed "获取题库索引锁失败：<the error's line>".
AppError index_lock_error(const AppError& lock_error);

}  // namespace lorvix::ocr::pipeline::reprocess
