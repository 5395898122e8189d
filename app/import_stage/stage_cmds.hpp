// The staging commands: import_stage_text, import_stage_texts,
// import_stage_files, the re-structuring import_structure and
// import_resplit, import_check_semantic, the re-OCR import_ocr_reprocess and
// import_estimate_windows. Staging only adds candidates with fresh ids and
// takes no ImportGate; the re-structuring, the re-check and the re-OCR hold
// it for their whole run.
#pragma once

#include "app/commands/registry.hpp"

namespace lorvix::commands {

void register_import_stage_commands(Registry& registry);

}  // namespace lorvix::commands
