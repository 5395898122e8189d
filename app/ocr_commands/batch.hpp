// Many scanned files imported as one recorded batch: the batch and its files
// are written to the library's import-batch database before the first file
// runs, then each file goes through the paged run in list order and its row
// follows it from pending to done or failed, so that an interrupted batch
// can be found and recovered after a restart.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "app/import_model/candidate.hpp"
#include "app/import_model/gate.hpp"
#include "app/ocr_model/types.hpp"
#include "app/ocr_pipeline/plan.hpp"
#include "app/ocr_pipeline/semantic.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::pipeline {

namespace plan {
// The single import's argument: camelCase keys, "struct OcrPipelineInput" in
// the type error.
Result<void> read_value(const json_strict::Value& v, OcrPipelineInput& out);
}  // namespace plan

using plan::OcrPipelineInput;

struct OcrBatchPipelineInput {
  std::vector<std::string> file_paths;
  std::string lib_path;
  types::OcrProvider ocr_provider;
  std::optional<std::string> ocr_api_key;
  ai::types::Provider ai_provider;
  std::string ai_model;
  std::optional<std::string> ai_api_key;
  std::optional<std::uint32_t> max_ai_windows;
};
Result<void> read_value(const json_strict::Value& v, OcrBatchPipelineInput& out);

struct OcrBatchFileOutcome {
  std::string file_path;  // as received
  std::string status;     // "done" or "failed"
  std::uint64_t candidate_count = 0;
  std::uint64_t failed_page_count = 0;
  std::optional<std::string> error;  // the run's one-line error text
};
void to_json(nlohmann::ordered_json& j, const OcrBatchFileOutcome& o);

struct OcrBatchPipelineResult {
  std::string batch_id;
  std::vector<OcrBatchFileOutcome> files;
  std::vector<import::CandidateQuestion> candidates;  // of the files that succeeded, in file order
};
void to_json(nlohmann::ordered_json& j, const OcrBatchPipelineResult& r);

struct BatchFileProgress {
  std::string batch_id;
  std::string file_path;
  std::string status;  // "processing", "done" or "failed"
  std::optional<std::string> stage;
  std::uint32_t file_index = 0;
  std::uint32_t total_files = 0;
};
using BatchProgressCallback = std::function<void(const BatchFileProgress&)>;

// Fails, recording nothing, when there are no files, the provider cannot be
// resolved, its key may not go to its address, or the batch cannot be recorded; once the batch is
// recorded it always answers, a file's failure kept in its outcome and row.
Result<OcrBatchPipelineResult, AppError> run_ocr_batch_pipeline_impl(const OcrBatchPipelineInput& input,
                                                                   semantic::IndexState& index_state,
                                                                   import::ImportGate& gate,
                                                                   const BatchProgressCallback& progress);

}  // namespace lorvix::ocr::pipeline
