// import_ocr_reprocess: a staged OCR candidate done again, either split
// again by the model from its own text ("resplit") or its page recognised
// again by an OCR provider and split ("recognize"), the new candidates
// replacing the old ones of that page. Holds the ImportGate throughout; the
// index only around the duplicate hints and the numbering.
#pragma once

#include <optional>
#include <string>

#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "app/commands/registry.hpp"
#include "app/import_model/gate.hpp"
#include "app/index/search_state.hpp"
#include "app/ocr_model/types.hpp"
#include "app/ocr_pipeline/reprocess.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::commands {

Result<ocr::pipeline::reprocess::OcrReprocessOutcome, AppError> import_ocr_reprocess(
    const std::string& lib_path, const std::string& item_id, const std::string& action,
    const std::optional<ocr::types::OcrProvider>& ocr_provider, const ai::types::Provider& ai_provider,
    const std::string& ai_model, const std::optional<std::string>& ai_api_key,
    const std::optional<std::string>& template_dir, const std::optional<std::string>& cache_dir, SearchState& search,
    ImportGate& gate, lorvix::commands::AppHandle& app);

}  // namespace lorvix::import::commands
