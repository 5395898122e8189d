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

// The argument after the flag at `pos`, unless it is missing or begins with
// "--" (`missing_value`). On success `pos` moves onto the value.
cli::CliResult<std::string> require_value(std::span<const std::string> args, std::size_t& pos,
                                  std::string_view flag);

}  // namespace lorvix::lib_arg
