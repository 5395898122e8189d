// The files beside a question source as the lint sees them: the disk,
// through the file layer.
#pragma once

#include "core/lint.hpp"

namespace lorvix::lint_files {

// One view for every caller; it keeps no state.
const lint::Files& on_disk();

}  // namespace lorvix::lint_files
