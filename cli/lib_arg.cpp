// The library argument and option values of the subcommands.
#include "cli/lib_arg.hpp"

#include <fmt/format.h>

#include "app/storage/library.hpp"
#include "cli/cli_config.hpp"

namespace lorvix::lib_arg {

// Settles which library a subcommand works on and reads the values of its flags, handing failures
// back to the caller instead of printing them.
cli::CliResult<std::string> resolve(std::optional<std::string_view> lib) {
  if (lib) return std::string(*lib);
  auto config = cli_config::load();
  if (auto it = config.find("default_lib"); it != config.end()) return it->second;
  return fail(cli::Error::of(cli::Error::Kind::no_library));
}

Result<void> require_library(const std::string& path) {
  std::error_code ec;
  // This overload does not throw: a path whose status cannot be read also gives false and passes
  // here.
  if (!std::filesystem::exists(path, ec)) return {};
  auto library = library::require_library_to_import(path);
  if (!library) return fail(library.error().as<error::Command>()->detail);
  return {};
}

cli::CliResult<std::string> require_value(std::span<const std::string> args, std::size_t& pos,
                                          std::string_view flag) {
  // In "--lib --json" the flag has no value, while a value with a single dash, such as "-x", is
  // taken.
  if (pos + 1 < args.size() && !args[pos + 1].starts_with("--")) {
    ++pos;
    return args[pos];
  }
  return fail(cli::Error::of(cli::Error::Kind::missing_value, std::string(flag)));
}

}  // namespace lorvix::lib_arg
