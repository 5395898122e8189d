// The OCR import commands of the window: one scan, a recorded batch of them,
// and the recovery of a batch that was cut short. Each import runs whole on
// the pool worker of its command; it hands the import gate to the paged run,
// which holds it only while it touches staged candidates.
#pragma once

#include "app/commands/registry.hpp"
#include "app/import_model/gate.hpp"
#include "app/index/search_state.hpp"
#include "app/ocr_commands/batch.hpp"
#include "app/ocr_pipeline/run.hpp"

namespace lorvix::ocr::commands {

// "import://progress" around the run: collecting/started, each stage as
// progress, then staging/completed with the count or staging/failed; the
// run's error is answered unchanged.
Result<pipeline::OcrPipelineResult, AppError> ocr_import(const pipeline::OcrPipelineInput& input, SearchState& state,
                                                         import::ImportGate& gate,
                                                         const ::lorvix::commands::AppHandle& app);

// Each batch record becomes "import://batch-progress".
Result<pipeline::OcrBatchPipelineResult, AppError> ocr_import_batch(const pipeline::OcrBatchPipelineInput& input,
                                                                    SearchState& state, import::ImportGate& gate,
                                                                    const ::lorvix::commands::AppHandle& app);

}  // namespace lorvix::ocr::commands

namespace lorvix::commands {
// ocr_import, ocr_import_batch and the three batch recovery commands.
void register_ocr_import_commands(Registry& registry);
}  // namespace lorvix::commands
