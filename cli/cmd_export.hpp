// The export subcommand: questions of a library into a question pack.
#pragma once

#include <span>
#include <string>

namespace lorvix::cmd_export {

// The arguments after "export"; returns the exit status.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_export
