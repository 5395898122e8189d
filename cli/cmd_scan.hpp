// `lorvix scan <路径> [--json]`: a full scan of a library folder into its
// index, reporting the question count and what could not be indexed.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lorvix::cmd_scan {

// Printed for -h and --help, and with a missing operand.
inline constexpr std::string_view kUsage = "用法：lorvix scan <路径> [--json]";

// The arguments after `scan`; returns the exit status.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_scan
