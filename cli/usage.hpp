// What the command-line tool says about itself (usage and version) and the
// checks of its arguments, shared by the programs of libexec/lorvix/ (the
// one on the search path only picks among them).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvix::usage {

// Printed for no arguments, for help and after an unknown subcommand.
extern const std::string_view kUsage;

int print_usage(std::span<const std::string> args);
int print_version(std::span<const std::string> args);

// The arguments after the program name; none (with the message on standard
// error) when one is not UTF-8. The program name is never examined.
std::optional<std::vector<std::string>> checked_args(int argc, char** argv);

}  // namespace lorvix::usage
