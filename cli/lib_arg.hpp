// How subcommands obtain the library path and the values of their options.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::lib_arg {

// The `--lib` value verbatim when given (empty included); else `default_lib`
// from cli-config.json; else `no_library`, whose text tells how to set one.
cli::CliResult<std::string> resolve(std::optional<std::string_view> lib);

// Refuses a path that is there but is no library (no .lorvixlib marker),
// with the window's words, before a subcommand writes anything into it; a
// missing path is left to the subcommand's own words.
Result<void> require_library(const std::string& path);

// The argument after the flag at `pos`, unless it is missing or begins with
// "--" (`missing_value`). On success `pos` moves onto the value.
cli::CliResult<std::string> require_value(std::span<const std::string> args, std::size_t& pos,
                                  std::string_view flag);

}  // namespace lorvix::lib_arg
