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

struct Options {
  std::optional<std::string> lib, out, questions;
};

// The options; the error is the text to print.
Result<Options> parse(std::span<const std::string> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option whose value is missing counts as not given; a repeated one replaces the earlier value.
    std::optional<std::string>* valued = arg == "--out" ? &o.out : arg == "--questions" ? &o.questions : nullptr;
    if (arg == "--lib") {
      o.lib = TRY(as_text(lib_arg::require_value(args, i, "--lib")));
    } else if (valued) {
      if (auto v = value_after(args, i)) *valued = std::move(*v);
    } else {
      return fail(fmt::format("未知参数：{}", arg));
    }
  }
  if (!o.out) return fail(std::string(kUsage));
  return o;
}

// The line for standard output, or the one for standard error; a warning of
// the questions left out goes to standard error at once.
Result<std::string> export_pack(std::span<const std::string> args) {
  const Options o = TRY(parse(args));
  const std::string root = TRY(as_text(lib_arg::resolve(o.lib)));
  std::optional<std::vector<std::string>> ids;
  if (o.questions) ids = split_ids(*o.questions);
  auto report = export_::export_library(root, ids, *o.out);
  if (!report) return fail(fmt::format("export 失败：{}", report.error().text()));
  if (!report->left_out.empty()) console::err_line(export_::left_out_note(report->left_out));
  return fmt::format("导出完成：{} 道题 → {}", report->question_count, *o.out);
}

}  // namespace

int run(std::span<const std::string> args) {
  auto done = export_pack(args);
  if (!done) {
    console::err_line(done.error());
    return 1;
  }
  console::out_line(*done);
  return 0;
}

}  // namespace lorvix::cmd_export
