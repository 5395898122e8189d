// The import subcommand: a full scan first (also when the archive turns out
// to be unusable), then the merge. Unlike the interface's import it refreshes
// no folder membership: the next scan brings folders.json into the index.
#include "cli/cmd_import_pack.hpp"

#include <optional>

#include <fmt/format.h>

#include "app/import/pack.hpp"
#include "app/index/scan_cmds.hpp"
#include "cli/console.hpp"
#include "cli/lib_arg.hpp"

namespace lorvix::cmd_import_pack {

int run(std::span<const std::string> args) {
  std::optional<std::string> lib, pack;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--lib") {
      auto v = lib_arg::require_value(args, i, "--lib");
      if (!v) {
        console::err_line(v.error());
        return 1;
      }
      lib = std::move(*v);
    } else if (arg.size() >= 2 && arg.starts_with("--")) {
      console::err_line(fmt::format("未知参数：{}", arg));
      return 1;
    } else {
      pack = arg;  // the last one wins
    }
  }
  if (!pack) {
    console::err_line("用法：lorvix import --lib <路径> <file.lrpack>");
    return 1;
  }
  auto root = lib_arg::resolve(lib);
  if (!root) {
    console::err_line(root.error());
    return 1;
  }
  auto scanned = scan_cmds::build_index(*root);
  if (!scanned) {
    console::err_line(fmt::format("打开题库索引失败：{}", scanned.error()));
    return 1;
  }
  auto report = import::pack::import_pack_impl(scanned->index, *root, *pack);
  if (!report) {
    console::err_line(fmt::format("import 失败：{}", report.error()));
    return 1;
  }
  console::out_line(fmt::format("导入完成：新增 {} / 跳过重复 {} / 重分配 id {} / 失败 {}", report->imported.size(),
                                report->skipped_duplicate.size(), report->reassigned.size(), report->failed.size()));
  for (const auto& [from, to] : report->reassigned) console::out_line(fmt::format("  重分配：{} → {}", from, to));
  for (const auto& [id, why] : report->failed) console::out_line(fmt::format("  失败：{}：{}", id, why));
  return 0;
}

}  // namespace lorvix::cmd_import_pack
