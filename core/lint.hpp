// The lint: the one judge of a question source. It checks a text against the
// rules of the format and returns coded findings in a fixed order; given a
// view of the files beside the source it also checks the media there.
#pragma once

#include <cstdint>
#include <filesystem>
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

// What the lint asks of the files beside a source. The lint itself touches
// no file: the application answers from the disk, tests as they like.
class Files {
 public:
  virtual ~Files() = default;
  // Something exists at `path` (links followed).
  virtual bool exists(const std::filesystem::path& path) const = 0;
  virtual bool is_directory(const std::filesystem::path& path) const = 0;
  // The entry names of a folder in listing order; none when it cannot be listed.
  virtual std::vector<std::string> names(const std::filesystem::path& dir) const = 0;
};

// With `files` the text is the file `file_label`: ids are checked across the
// run and media against the files beside it (orphans too with
// `check_assets`); without, it is a text that is not (yet) a file.
LintOutcome lint_with_flag(std::string_view file_label, std::string_view text, IdRegistry& id_registry,
                           const Files* files, bool check_assets);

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
