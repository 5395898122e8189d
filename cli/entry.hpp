// The entry of the full `lorvix` program: the configuration directories of
// start-up and the table of subcommands.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace lorvix::entry {

// `dir` as an absolute path: joined onto the working directory unless it
// begins with "/", and unchanged when the working directory cannot be read.
std::filesystem::path absolute_config_dir(const std::filesystem::path& dir);

// Sets the process-wide application configuration directory (made absolute)
// and the AI consent directory (as resolved). Never fails.
void install_config_dirs();

// Runs the subcommand named by args[0] with the rest; returns its exit status.
int dispatch(std::span<const std::string> args);

// The whole program: start-up, argument checks, dispatch, flushing the output.
int run(int argc, char** argv);

}  // namespace lorvix::entry
