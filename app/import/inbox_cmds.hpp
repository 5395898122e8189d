// The commands of approval and the inbox: import_approve and its batch
// (import_approve_batch, stopped by import_approve_cancel), inbox_list,
// inbox_complete_review, inbox_batch_approve_for_review, inbox_retry, and
// the candidate edits import_update_pending, import_update_ocr_region and
// import_discard. Those that change or approve candidates hold ImportGate.
#pragma once

#include "app/commands/registry.hpp"

namespace lorvix::commands {

void register_import_inbox_commands(Registry& registry);

}  // namespace lorvix::commands
