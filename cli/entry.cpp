// Start-up and subcommand dispatch of the command-line tool.
#include "cli/entry.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/ai/consent.hpp"
#include "app/storage/app_config.hpp"
#include "cli/cli_config.hpp"
#include "cli/cmd_compose.hpp"
#include "cli/cmd_config.hpp"
#include "cli/cmd_export.hpp"
#include "cli/cmd_get.hpp"
#include "cli/cmd_import_ocr.hpp"
#include "cli/cmd_import_pack.hpp"
#include "cli/cmd_install.hpp"
#include "cli/cmd_migrate_library.hpp"
#include "cli/cmd_scan.hpp"
#include "cli/cmd_search.hpp"
#include "cli/cmd_serve.hpp"
#include "cli/console.hpp"
#include "cli/run_lint.hpp"
#include "cli/test_hooks.hpp"
#include "cli/usage.hpp"

namespace lorvix::entry {
namespace fs = std::filesystem;

namespace {

using usage::print_usage;
using usage::print_version;

// One row per subcommand; each entry gets the arguments after its name.
struct Subcommand {
  std::string_view name;
  int (*run)(std::span<const std::string> args);
};

constexpr Subcommand kSubcommands[] = {
    {"-h", print_usage},
    {"--help", print_usage},
    {"help", print_usage},  // no help per subcommand: further arguments are ignored
    {"version", print_version},
    {"lint", cli::run_lint},
    {"migrate", cli::run_migrate},
    {"migrate-library", cmd_migrate_library::run},
    {"config", cmd_config::run},
    {"scan", cmd_scan::run},
    {"get", cmd_get::run},
    {"search", cmd_search::run},
    {"compose", cmd_compose::run},
    {"import-ocr", cmd_import_ocr::run},
    {"export", cmd_export::run},
    {"import", cmd_import_pack::run},
    {"install", cmd_install::run},
    {"serve", cmd_serve::run},
};

}  // namespace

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

int dispatch(std::span<const std::string> args) {
  if (args.empty()) return print_usage(args);
  const std::string& name = args.front();
  auto row = std::ranges::find(kSubcommands, name, &Subcommand::name);
  if (row != std::end(kSubcommands)) return row->run(args.subspan(1));
  console::err(fmt::format("未知子命令：{}\n\n", name));
  console::out(usage::kUsage);
  return 1;
}

int run(int argc, char** argv) {
  install_config_dirs();
  cli_test_hooks::install_from_env();
  auto args = usage::checked_args(argc, argv);
  if (!args) return console::finish(1);
  return console::finish(dispatch(*args));
}

}  // namespace lorvix::entry
