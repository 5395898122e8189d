// Handing a split page group to the staging folder as one unit, then
// committing its pages. Every paged candidate has a stable id, so a group
// done twice writes the same folders; a group interrupted between staging
// and commit is cleaned by id prefix before it is redone, and a staging that
// fails or is killed shows nothing of its group.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/error.hpp"
#include "app/import_model/candidate.hpp"
#include "app/import_model/store.hpp"
#include "app/ocr_pipeline/plan.hpp"
#include "app/ocr/recognize.hpp"
#include "app/ocr_model/jobs.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::pipeline::stage {

namespace fs = std::filesystem;

// "ocr-<job>-p<page>-q<ordinal>".
std::string stable_paged_candidate_id(std::string_view job_id, std::uint32_t page_index, std::uint32_t ordinal);
// "ocr-<job>-p<page>-q": ends in "-q" so page 1 never matches page 10.
std::string paged_candidate_prefix(std::string_view job_id, std::uint32_t page_index);
// The review key of a paged candidate: "<job>:<page>:<question>".
std::string ocr_import_key(std::string_view job_id, std::uint32_t page_index, std::uint32_t question_index);

// The candidate folders an earlier attempt left for these pages: those its
// next staging of them takes the place of. Other jobs' and pages' entries,
// files and links are not among them; no staging folder is none.
Result<std::vector<std::string>, AppError> uncommitted_paged_group_staging(const fs::path& root, std::string_view job_id,
                                                                           std::span<const std::uint32_t> pages);

// Writes every candidate's artifacts, images and candidate.json under the
// plan's gate, out of the inbox's sight, then shows the group whole in the
// place of what an earlier attempt left for its pages (each candidate given
// its run and source, in `group` too) and emits the staged events; the item
// ids in group order. A failure shows nothing of the group and leaves what
// was there.
Result<std::vector<std::string>, AppError> stage_ocr_page_group_reliably(const plan::PagedOcrPlan& plan,
                                                                         plan::PreparedOcrPageGroup& group);

// The commit point: the claimed pages completed with their candidates' seam keys.
Result<void, AppError> complete_paged_ocr_page_group(const fs::path& root, const plan::PreparedOcrPageGroup& group);

// The claimed pages failed with the code and message; best effort, warnings only.
void fail_paged_ocr_page_group(const plan::PagedOcrPlan& plan, const plan::PreparedOcrPageGroup& group,
                               std::string_view code, std::string_view message);

// Pages the run will not process (over the window budget) failed with
// E-CMD-OCR-AI-BUDGET; false, nothing written, when another worker holds them.
Result<bool, AppError> fail_planned_pages_if_claimable(jobs::OcrJobStore& store, std::string_view job_id,
                                                       std::span<const std::uint32_t> pages, std::string_view message);

struct ImageStagingFailure {
  std::string item_id;
  std::string name;

  bool operator==(const ImageStagingFailure&) const = default;
};
using ImageRefs = std::vector<std::pair<std::string, std::vector<std::string>>>;  // item id, image names

// Each referenced image the list holds written for its candidate; a
// reference the list lacks is passed over, a write failure is returned.
std::vector<ImageStagingFailure> stage_candidate_images(const import::store::PictureWriter& write,
                                                        const ImageRefs& refs,
                                                        std::span<const recognize::ExtractedImage> images);

// One note line per failed image on the candidate it belongs to.
void apply_staging_failure_notes(std::vector<import::CandidateQuestion>& candidates,
                                 std::span<const ImageStagingFailure> failures);

}  // namespace lorvix::ocr::pipeline::stage
