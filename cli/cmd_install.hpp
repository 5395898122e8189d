// `lorvix install [--prefix <目录>]`: a link named lorvix in a folder on the
// command search path, pointing at the real executable; nothing is copied.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lorvix::cmd_install {

// Printed for -h and --help, and with a missing operand.
inline constexpr std::string_view kUsage = "用法：lorvix install [--prefix <目录>]";

// The arguments after `install`; returns the exit status.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_install
