// Start-up and subcommand dispatch of the command-line tool's programs.
#include "cli/entry.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/ai/consent.hpp"
#include "app/storage/app_config.hpp"
#include "cli/cli_config.hpp"
#include "cli/console.hpp"
#include "cli/usage.hpp"

namespace lorvix::entry {
namespace fs = std::filesystem;

// Ties a relative directory to the working directory at start-up, so a later change of directory
// does not move it: cfg under /srv becomes /srv/cfg. If the working directory cannot be read, the
// path stays relative.
fs::path absolute_config_dir(const fs::path& dir) {
  if (dir.native().starts_with('/')) return dir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return dir;
  return cwd / dir;
}

void install_config_dirs() {
  app_config::set_dir(absolute_config_dir(cli_config::app_config_dir()));
  ai::consent::set_dir(cli_config::app_config_dir());
}

namespace {

int dispatch(std::span<const std::string> args, std::span<const Subcommand> rows) {
  if (args.empty()) return usage::print_usage(args);
  const std::string& name = args.front();
  auto row = std::ranges::find(rows, name, &Subcommand::name);
  if (row != rows.end()) {
    const auto rest = args.subspan(1);
    // Help is looked for anywhere after the name and before the subcommand runs, so `scan lib
    // --help` scans nothing. A row without usage text receives -h and --help itself.
    if (!row->usage.empty() && std::ranges::any_of(rest, [](const std::string& a) { return a == "-h" || a == "--help"; })) {
      console::out(row->usage);
      if (!row->usage.ends_with('\n')) console::out("\n");
      return 0;
    }
    return row->run(rest);
  }
  console::err(fmt::format("未知子命令：{}\n\n", name));
  console::out(usage::kUsage);
  return 1;
}

}  // namespace

int run(int argc, char** argv, std::span<const Subcommand> rows) {
  // Comes before dispatch because subcommands such as serve rely on the directories being
  // recorded.
  install_config_dirs();
  auto args = usage::checked_args(argc, argv);
  if (!args) return console::finish(1);
  // Both ways out pass through finish, so lost output cannot end in status 0.
  return console::finish(dispatch(*args, rows));
}

}  // namespace lorvix::entry
