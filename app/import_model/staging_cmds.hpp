// The two staging commands that only read: the pending candidates
// (import_list_pending) and the import event log (import_history).
#pragma once

#include "app/commands/registry.hpp"

namespace lorvix::commands {

void register_import_staging_commands(Registry& registry);

}  // namespace lorvix::commands
