// The lint: the one judge of a question source. It checks a text against the
// rules of the format and returns coded findings in a fixed order; with
// file checks on it also looks at the media files beside the source.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/meta.hpp"

namespace lorvix::lint {

struct LintOutcome {
  std::vector<Finding> findings;
  // Present only when the text held a carriage return: the text with LF line ends.
  std::optional<std::string> fixed_text;
};

using MetaMap = std::map<std::string, MetaValue>;

// Ids seen in one run, each mapped to the label of the file that used it last.
using IdRegistry = std::map<std::string, std::string, std::less<>>;

LintOutcome lint_with_flag(std::string_view file_label, std::string_view text, IdRegistry& id_registry,
                           bool file_checks, bool check_assets);

// CR LF pairs to LF, then every remaining CR to LF.
std::string lf_line_ends(std::string_view text);

// A text that is not (yet) a file: no duplicate-id and no media existence checks.
std::vector<Finding> lint_snippet(std::string_view text);

// First unescaped occurrence of the command `name` at or after `from`; a name
// that does not end in "}" must not be followed by an ASCII letter.
std::optional<std::size_t> find_command(std::string_view text, std::string_view name, std::size_t from);

// The first preamble command outside the ignored \iffalse ranges, as at most one finding.
void check_preamble_commands(std::string_view blanked,
                             const std::vector<std::pair<std::size_t, std::size_t>>& ignored,
                             std::vector<Finding>& findings);

std::optional<std::int64_t> meta_as_i64(const MetaValue& value);

void check_stat_range(const MetaMap& map, std::string_view key, double minimum,
                      std::vector<Finding>& findings);

void check_ci95_monotonic(const MetaMap& map, std::vector<Finding>& findings);

}  // namespace lorvix::lint
