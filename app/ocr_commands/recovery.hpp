// What the interface offers for a batch that was cut short: the list of
// unfinished batches, a read-only check of which of a batch's unfinished
// files may be imported again (and why the others may not), and dismissal.
// The recovery itself is a new batch the user starts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/import_model/batch.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::commands {

struct ImportBatchRecoverySkippedFile {
  std::string path;  // as stored in the file row
  std::string reason;

  bool operator==(const ImportBatchRecoverySkippedFile&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ImportBatchRecoverySkippedFile& f);

struct ImportBatchRecoveryPreview {
  std::string batch_id;
  bool requires_explicit_start = true;
  std::vector<std::string> recoverable_paths;  // canonical, each once, in file order
  std::vector<ImportBatchRecoverySkippedFile> skipped_files;
};
void to_json(nlohmann::ordered_json& j, const ImportBatchRecoveryPreview& p);

// Batches neither completed nor dismissed, oldest first (creates the database).
Result<std::vector<import::batch::ImportBatch>, AppError> import_batch_list_unfinished(const std::string& lib_path);
// Never creates or writes anything; every failure is E-CMD-OCR-RECOVERY.
Result<ImportBatchRecoveryPreview, AppError> import_batch_recovery_preview(const std::string& lib_path,
                                                                           const std::string& batch_id);
// An unknown id changes nothing and succeeds.
Result<void, AppError> import_batch_dismiss(const std::string& lib_path, const std::string& batch_id);

}  // namespace lorvix::ocr::commands
