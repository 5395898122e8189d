// The snapshot that a successful scan starts in the background when the
// library's last snapshot is more than seven days old.
#pragma once

#include <filesystem>

#include "app/base/runtime.hpp"

namespace lorvix::scan_cmds {

// Queues one background snapshot of `root` on the pool when one is due, and
// does not wait for it; when none is due, does nothing.
void trigger_background_snapshot_if_due(runtime::Runtime& runtime, const std::filesystem::path& root);

}  // namespace lorvix::scan_cmds
