// Shared options of the index subcommands.
#include "cli/index_args.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/lib_arg.hpp"

namespace lorvix::index_args {

cli::CliResult<Taken> take(std::span<const std::string> args, std::size_t& pos, Common& out) {
  const std::string& arg = args[pos];
  if (arg == "--json") {
    out.json = true;
  } else if (arg == "--lib") {
    out.lib = TRY(lib_arg::require_value(args, pos, "--lib"));
  } else if (arg.starts_with("--")) {
    return fail(cli::Error::of(cli::Error::Kind::unknown_option, arg));
  } else {
    return Taken::no;
  }
  return Taken::yes;
}

cli::CliResult<index::Index> open_index(const std::optional<std::string>& lib) {
  auto root = TRY(lib_arg::resolve(lib));
  // Opening would create the folder and an empty index: a mistyped path would
  // pass for an empty library.
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return fail(cli::Error::of(cli::Error::Kind::no_such_path, root));
  auto idx = index::Index::open(root);
  if (!idx) return fail(cli::Error::of(cli::Error::Kind::index, idx.error().message));
  return std::move(*idx);
}

}  // namespace lorvix::index_args
