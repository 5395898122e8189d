// The import subcommand: a question pack merged into a library.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lorvix::cmd_import_pack {

// Printed for -h and --help, and with a missing operand.
inline constexpr std::string_view kUsage = "用法：lorvix import --lib <路径> <file.lrpack>";

// The arguments after "import"; returns the exit status.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_import_pack
