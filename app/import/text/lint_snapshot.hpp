// The lint findings of a candidate's question text as the candidate stores
// them; every import path calls it whenever it sets or changes a `tex`.
#pragma once

#include <string_view>
#include <vector>

#include "app/import_model/candidate.hpp"

namespace lorvix::import {

// One LintItem per finding of lint::lint_snippet, in its order; severity
// "error", "warning" or "info" for any other level. Never fails.
std::vector<LintItem> lint_snapshot(std::string_view tex);

}  // namespace lorvix::import
