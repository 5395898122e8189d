// The import subcommand: a question pack merged into a library.
#pragma once

#include <span>
#include <string>

namespace lorvix::cmd_import_pack {

// The arguments after "import"; returns the exit status.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_import_pack
