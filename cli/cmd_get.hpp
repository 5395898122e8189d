// `lorvix get <id...> --lib <路径> [--json]`: prints the full source of
// questions by id from the library's index.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lorvix::cmd_get {

// Printed for -h and --help, and with a missing operand.
inline constexpr std::string_view kUsage = "用法：lorvix get <id...> --lib <路径> [--json]";

// The arguments after `get`; returns the exit status.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_get
