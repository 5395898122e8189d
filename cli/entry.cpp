// Start-up and subcommand dispatch of the command-line tool.
#include "cli/entry.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/ai/consent.hpp"
#include "app/base/version.hpp"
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
#include "core/base/utf8.hpp"

namespace lorvix::entry {
namespace fs = std::filesystem;

const std::string_view kUsage =
    R"(lorvix —— Lorvix 题库 CLI

用法:
  lorvix lint [路径...] [--json|--write|--fix|--check-assets|--check-shared|--migrate-media]
  lorvix migrate [路径...] [--write]
  lorvix migrate-library <路径> [--json]
  （迁移前请确认 Lorvix Local App 未打开这个库，避免并发写入冲突）
  lorvix scan <路径> [--json]
  lorvix get <id...> --lib <路径> [--json]
  lorvix search <query> --lib <路径> [--type T] [--subject S] [--json]
  lorvix compose --lib <路径> --plan <file.json> [--out <pdf>]
  lorvix import-ocr <文件> --lib <路径> --consent-ai [--model <id>] [--report <json>]
  lorvix export --lib <路径> --out <file.lrpack> [--questions id1,id2,...]
  lorvix import --lib <路径> <file.lrpack>
  lorvix serve --mcp
  lorvix serve --http [--port P] [--bind ADDR] [--token T] [--confirm 我理解风险]
  lorvix serve --all [--lib <路径>] [--port P] [--bind ADDR] [--token T] [--confirm 我理解风险]
  （--bind 非 127.0.0.1 时必须加 --confirm 我理解风险，暴露到局域网/公网有风险）
  lorvix config get|set|list [key] [value]
  lorvix install [--prefix <目录>]
  lorvix version
  lorvix help [子命令]

lorvix-lint 是 `lorvix lint` 的向后兼容 alias，行为完全一致。
)";

namespace {

int print_usage(std::span<const std::string>) {
  console::out(kUsage);
  return 0;
}

int print_version(std::span<const std::string>) {
  console::out_line(fmt::format("lorvix {}", app::version()));
  return 0;
}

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
  console::out(kUsage);
  return 1;
}

int run(int argc, char** argv) {
  install_config_dirs();
  cli_test_hooks::install_from_env();
  // The program name (argv[0]) is never examined.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  for (const auto& arg : args) {
    if (!utf8::is_valid(arg)) {
      console::err_line("参数不是有效的 UTF-8 文本");
      return console::finish(1);
    }
  }
  return console::finish(dispatch(args));
}

}  // namespace lorvix::entry
