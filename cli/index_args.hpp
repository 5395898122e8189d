// What the index subcommands get and search share: the `--json` and `--lib`
// options, the refusal of unknown options, and opening the library's index.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "app/index/index.hpp"
#include "cli/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::index_args {

struct Common {
  bool json = false;
  std::optional<std::string> lib;  // a later --lib replaces an earlier one
};

enum class Taken { no, yes };

// Reads `--json` or `--lib <路径>` at `pos` (moving past a value), or refuses
// any other argument beginning with "--" (`unknown_option`); `no` for the rest.
// Options of the subcommand itself must be checked before.
cli::CliResult<Taken> take(std::span<const std::string> args, std::size_t& pos, Common& out);

// The library of `--lib` (or the default one) with its index open; the
// error's text is the line to print. A library path that does not exist is refused.
cli::CliResult<index::Index> open_index(const std::optional<std::string>& lib);

}  // namespace lorvix::index_args
