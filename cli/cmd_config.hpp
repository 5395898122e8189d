// `lorvix config get|set|list`: reads and sets the tool's own settings.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lorvix::cmd_config {

// Printed for -h and --help, and with a missing operand.
inline constexpr std::string_view kUsage = "用法：lorvix config get|set|list [key] [value]";

// The arguments after `config`; returns the exit status.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_config
