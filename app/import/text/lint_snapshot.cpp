/*
 * Turns the linter's findings into the flat items a candidate keeps, with the severity level
 * spelled out as a word and the rule code copied into a string of its own.
 */
#include "app/import/text/lint_snapshot.hpp"

#include "core/lint.hpp"

namespace lorvix::import {

std::vector<LintItem> lint_snapshot(std::string_view tex) {
  std::vector<LintItem> out;
  for (const Finding& f : lint::lint_snippet(tex)) {
    std::string severity = f.severity == FindingSeverity::Error     ? "error"
                           : f.severity == FindingSeverity::Warning ? "warning"
                                                                    : "info";
    out.push_back(LintItem{.rule = std::string(f.code), .severity = std::move(severity), .line = f.line,
                           .message = f.message});
  }
  return out;
}

}  // namespace lorvix::import
