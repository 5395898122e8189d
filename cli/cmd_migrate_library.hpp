// `lorvix migrate-library <路径> [--json]`: converts one library from the old
// 0.1 layout in place, reports in text or JSON, rebuilds the new library's
// index, and exits 2 when the folders need a person to put them right.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/storage/library_migrate.hpp"

namespace lorvix::cmd_migrate_library {

// Printed for -h and --help, and with a missing operand.
inline constexpr std::string_view kUsage = "用法：lorvix migrate-library <路径> [--json]";

// The arguments after `migrate-library`; the exit status 0, 1 or 2.
int run(std::span<const std::string> args);

// Prints the message (or {"error": message}) on standard error.
void fail(bool json, std::string_view message);

// Prints the success report, then rebuilds the new library's index.
void print_migrated(const library_migrate::Migrated& outcome, bool json);

}  // namespace lorvix::cmd_migrate_library
