// The files beside a question source as the lint sees them: the disk,
// through the file layer.
#pragma once

#include <filesystem>
#include <string>

#include "core/lint.hpp"

namespace lorvix::lint_files {

// One view for every caller; it keeps no state.
const lint::Files& on_disk();

// The lint's errors for `text` written whole to the question file `file`
// (checked against the files beside it), as "CODE L<line>: message" joined by
// "; "; empty when there are none. Warnings never count: this gates writes.
std::string blocking_errors(const std::filesystem::path& file, std::string_view text);

}  // namespace lorvix::lint_files
