// The entry of the programs of libexec/lorvix/ (the subcommands each one
// runs are in cli/programs.hpp): the configuration directories of start-up,
// the argument checks and the dispatch among a program's subcommands.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace lorvix::entry {

// One row per subcommand; each entry gets the arguments after its name.
// With a usage, a "-h" or "--help" among them prints that on standard
// output instead (status 0); without, the entry answers them itself.
struct Subcommand {
  std::string_view name;
  int (*run)(std::span<const std::string> args);
  std::string_view usage = {};
};

// `dir` as an absolute path: joined onto the working directory unless it
// begins with "/", and unchanged when the working directory cannot be read.
std::filesystem::path absolute_config_dir(const std::filesystem::path& dir);

// Sets the process-wide application configuration directory (made absolute)
// and the AI consent directory (as resolved). Never fails.
void install_config_dirs();

// A whole program: start-up, argument checks, the row named by the first
// argument (the usage for none, the usage after a message for a name no row
// holds; the row's usage for help), flushing the output. Returns the exit
// status.
int run(int argc, char** argv, std::span<const Subcommand> rows);

}  // namespace lorvix::entry
