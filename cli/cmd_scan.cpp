// The scan subcommand.
#include "cli/cmd_scan.hpp"

#include <optional>

#include <fmt/format.h>

#include "app/base/runtime.hpp"
#include "app/index/scan_cmds.hpp"
#include "cli/console.hpp"

namespace lorvix::cmd_scan {

int run(std::span<const std::string> args) {
  bool json = false;
  std::optional<std::string> path;
  for (const auto& arg : args) {
    if (arg == "--json") json = true;
    else path = arg;  // anything else is the path, the last one winning
  }
  if (!path) {
    console::err_line(kUsage);
    return 1;
  }
  // A few workers for the scan's side work (the stamps, the rows read beside the walk).
  runtime::Runtime pool(4);
  auto scanned = scan_cmds::build_index(*path, {.pool = &pool});
  if (!scanned) {
    console::err_line(fmt::format("scan 失败：{}", scanned.error()));
    return 1;
  }
  auto stats = scanned->index.stats();
  std::int64_t count = stats ? stats->first : 0;
  const auto& report = scanned->report;
  if (json) {
    console::out_line(fmt::format(R"({{"count":{},"missingId":{},"duplicateId":{}}})", count, report.skipped,
                                  report.duplicate_id));
  } else {
    console::out_line(fmt::format("扫描完成：{} 道题，缺 id {} 个，重复 id {} 个。", count, report.skipped,
                                  report.duplicate_id));
  }
  return 0;
}

}  // namespace lorvix::cmd_scan
