// The export subcommand: the same selection, writer, temporary file and
// rename as the interface's export, with the ids from --questions.
#include "cli/cmd_export.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/handout/export.hpp"
#include "cli/console.hpp"
#include "cli/lib_arg.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::cmd_export {

namespace {

constexpr std::string_view kUsage = "用法：lorvix export --lib <路径> --out <file.lrpack> [--questions id1,id2,...]";

// The value after an option, unless the next token is itself an option.
std::optional<std::string> value_after(std::span<const std::string> args, std::size_t& pos) {
  if (pos + 1 >= args.size()) return std::nullopt;
  const std::string& next = args[pos + 1];
  if (next.size() >= 2 && next.starts_with("--")) return std::nullopt;
  ++pos;
  return next;
}

std::vector<std::string> split_ids(std::string_view value) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece = utf8::trim(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) ids.emplace_back(piece);
    if (comma == std::string_view::npos) return ids;
    start = comma + 1;
  }
}

}  // namespace

int run(std::span<const std::string> args) {
  std::optional<std::string> lib, out, questions;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--lib") {
      auto v = lib_arg::require_value(args, i, "--lib");
      if (!v) {
        console::err_line(v.error());
        return 1;
      }
      lib = std::move(*v);
    } else if (arg == "--out") {
      if (auto v = value_after(args, i)) out = std::move(*v);
    } else if (arg == "--questions") {
      if (auto v = value_after(args, i)) questions = std::move(*v);
    } else {
      console::err_line(fmt::format("未知参数：{}", arg));
      return 1;
    }
  }
  if (!out) {
    console::err_line(kUsage);
    return 1;
  }
  auto root = lib_arg::resolve(lib);
  if (!root) {
    console::err_line(root.error());
    return 1;
  }
  std::optional<std::vector<std::string>> ids;
  if (questions) ids = split_ids(*questions);
  auto report = export_::export_library(*root, ids, *out);
  if (!report) {
    console::err_line(fmt::format("export 失败：{}", report.error()));
    return 1;
  }
  console::out_line(fmt::format("导出完成：{} 道题 → {}", report->question_count, *out));
  return 0;
}

}  // namespace lorvix::cmd_export
