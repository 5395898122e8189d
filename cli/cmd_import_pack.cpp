// The import subcommand: only into a library (a folder without its marker is
// refused before anything is written there), a full scan first (also when
// the archive turns out to be unusable), then the merge.
#include "cli/cmd_import_pack.hpp"

#include <optional>

#include <fmt/format.h>

#include "app/base/runtime.hpp"
#include "app/import/pack.hpp"
#include "app/index/scan_cmds.hpp"
#include "cli/console.hpp"
#include "cli/lib_arg.hpp"

namespace lorvix::cmd_import_pack {

namespace {

struct Options {
  std::optional<std::string> lib, pack;
};

// The options; the error is the text to print.
Result<Options> parse(std::span<const std::string> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--lib") o.lib = TRY(as_text(lib_arg::require_value(args, i, "--lib")));
    else if (arg.size() >= 2 && arg.starts_with("--")) return fail(fmt::format("未知参数：{}", arg));
    else o.pack = arg;  // the last one wins
  }
  if (!o.pack) return fail(std::string(kUsage));
  return o;
}

// The report for standard output, or the line for standard error.
Result<std::string> import_pack(std::span<const std::string> args) {
  const Options o = TRY(parse(args));
  const std::string root = TRY(as_text(lib_arg::resolve(o.lib)));
  TRY(lib_arg::require_library(root));
  // A few workers for the scan's side work and the batches' file writes.
  runtime::Runtime pool(4);
  auto scanned = scan_cmds::build_index(root, {.pool = &pool});
  if (!scanned) return fail(fmt::format("打开题库索引失败：{}", scanned.error()));
  auto report = import::pack::import_pack_impl(scanned->index, root, *o.pack, &pool);
  if (!report) return fail(fmt::format("import 失败：{}", report.error().text()));
  std::string out = fmt::format("导入完成：新增 {} / 跳过重复 {} / 重分配 id {} / 失败 {}\n", report->imported.size(),
                                report->skipped_duplicate.size(), report->reassigned.size(), report->failed.size());
  for (const auto& [from, to] : report->reassigned) out += fmt::format("  重分配：{} → {}\n", from, to);
  for (const auto& [id, why] : report->failed) out += fmt::format("  失败：{}：{}\n", id, why);
  return out;
}

}  // namespace

int run(std::span<const std::string> args) {
  auto done = import_pack(args);
  if (!done) {
    console::err_line(done.error());
    return 1;
  }
  console::out(*done);
  return 0;
}

}  // namespace lorvix::cmd_import_pack
