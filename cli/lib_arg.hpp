// How subcommands obtain the library path and the values of their options.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::lib_arg {

// The `--lib` value verbatim when given (empty included); else `default_lib`
// from cli-config.json; else an error text telling how to set one.
Result<std::string> resolve(std::optional<std::string_view> lib);

// The argument after the flag at `pos`, unless it is missing or begins with
// "--" ("{flag} 缺少值"). On success `pos` moves onto the value.
Result<std::string> require_value(std::span<const std::string> args, std::size_t& pos,
                                  std::string_view flag);

}  // namespace lorvix::lib_arg
