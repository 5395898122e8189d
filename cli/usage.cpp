/*
 * Supplies the help text, the version line and the argument check that turns argv into owned
 * strings. The two print functions ignore their arguments and return 0 as the exit code, while the
 * check hands back either the whole list or nothing.
 */
#include "cli/usage.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/base/version.hpp"
#include "cli/console.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::usage {

// A const at namespace scope is private to its file by default; the extern declaration in the
// header is what lets other files link to it. The text ends with its own newline, so it is printed
// with out and not out_line.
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

int print_usage(std::span<const std::string>) {
  console::out(kUsage);
  return 0;
}

int print_version(std::span<const std::string>) {
  console::out_line(fmt::format("lorvix {}", app::version()));
  return 0;
}

std::optional<std::vector<std::string>> checked_args(int argc, char** argv) {
  // The minimum covers an argc of 0, where argv + 1 would lie past the end of the range. With argc
  // 3 the list holds argv[1] and argv[2].
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  for (const auto& arg : args) {
    if (!utf8::is_valid(arg)) {
      console::err_line("参数不是有效的 UTF-8 文本");
      return std::nullopt;
    }
  }
  return args;
}

}  // namespace lorvix::usage
