// The paged OCR import of one source file: keyed by the hash of its bytes,
// resumed from the job store and page cache, worked through page group by
// page group, each group committed only once its candidates are staged.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/import/text/answer_pairing.hpp"
#include "app/import_model/candidate.hpp"
#include "app/ocr_pipeline/plan.hpp"
#include "app/ocr_pipeline/semantic.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::pipeline {

using plan::OcrPipelineInput;

inline constexpr std::uint32_t kDefaultAiWindows = 40;
inline constexpr std::int64_t kRunnerLeaseSecs = 1800;

struct OcrPipelineResult {
  std::vector<import::CandidateQuestion> candidates;
  std::uint64_t dedup_hits = 0;
  std::uint64_t ocr_pages = 0;
  std::uint64_t source_page_count = 0;
  std::vector<std::uint32_t> content_page_indices;
  std::uint64_t low_quality_count = 0;
  std::uint64_t failed_page_count = 0;
  import::answer_pairing::AnswerPairingStats answer_pairing;
};

// camelCase keys in the order above.
void to_json(nlohmann::ordered_json& j, const OcrPipelineResult& r);

// Unix seconds, or the clock's failure.
Result<std::int64_t, AppError> paged_now_epoch();

// Blocks until the run ends. The index mutex is taken only for short spans;
// the gate, when given, is held by the staging steps alone.
Result<OcrPipelineResult, AppError> run_paged_ocr_pipeline_impl_with_progress(
    const OcrPipelineInput& input, semantic::IndexState& index_state, PoisonMutex<>* import_gate,
    const plan::StageCallback& progress);

// The terminal's form: the library's own index (none when it cannot be
// opened), no import gate.
Result<OcrPipelineResult, AppError> run_paged_ocr_import(const OcrPipelineInput& input,
                                                         const plan::StageCallback& progress);

}  // namespace lorvix::ocr::pipeline
