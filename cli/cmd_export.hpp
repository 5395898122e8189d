// The export subcommand: questions of a library into a question pack.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lorvix::cmd_export {

// Printed for -h and --help, and with a missing operand.
inline constexpr std::string_view kUsage = "用法：lorvix export --lib <路径> --out <file.lrpack> [--questions id1,id2,...]";

// The arguments after "export"; returns the exit status.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_export
