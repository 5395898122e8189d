// The lint runner behind `lorvix lint` and `lorvix migrate`: collects question
// sources under the given paths, lints them with one id registry, optionally
// repairs line ends and byte-order marks or migrates in place, and reports.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvix::cli {

// Returns the process exit code: 1 when any error finding was reported.
int run_lint(std::span<const std::string> args);

// `migrate`: the runner with "--fix" before the given arguments.
int run_migrate(std::span<const std::string> args);

// The text as a JSON string literal, quotes included; only control
// characters, the quotation mark and the backslash are escaped.
std::string json_str(std::string_view text);

// A path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

// Appends the question sources under `path` by the library walk: regular
// files only, links not followed, not even a link given as the start.
void collect_lrq_inner(const std::filesystem::path& path, std::vector<std::filesystem::path>& out, int depth,
                       bool include_legacy);

}  // namespace lorvix::cli

namespace lorvix::scan {

// "x.lrq" (or "x.tex" with legacy sources) not starting with "_".
bool is_lrq_file_name(std::string_view name, bool include_legacy);

}  // namespace lorvix::scan
