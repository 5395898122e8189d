// The compose subcommand.
#include "cli/cmd_compose.hpp"

#include <optional>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/exam/compose.hpp"
#include "app/exam/exam_cmds.hpp"
#include "app/exam/paper_render.hpp"
#include "app/exam/records.hpp"
#include "app/plugin_host/runtime.hpp"
#include "cli/console.hpp"
#include "cli/lib_arg.hpp"
#include "core/exam_plan.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::cmd_compose {

namespace {

// An empty optional means the option was not given. When an option is repeated, the last value
// taken wins.
struct Options {
  std::optional<std::string> lib;
  std::optional<std::string> plan;
  std::optional<std::string> out;
};

// A bare "--" counts as an option, while "-" and "-x" can be values.
bool is_option_like(const std::string& token) { return token.size() >= 2 && token.starts_with("--"); }

// The value after `pos`, unless the next token is itself an option (or
// there is none): then the option counts as not given.
void take_optional_value(std::span<const std::string> args, std::size_t& pos, std::optional<std::string>& slot) {
  // Moves pos onto the value, so the caller's loop increment then steps past it. With "--out --lib
  // /l", out stays empty and "--lib" is handled as the next option.
  if (pos + 1 < args.size() && !is_option_like(args[pos + 1])) slot = args[++pos];
}

// Returns the exit code, so that a caller can report and leave in one statement.
int failed(std::string_view message) {
  console::err_line(message);
  return 1;
}

}  // namespace

// Returns 0 on success and 1 at the first failure. The exam is composed before the PDF is
// attempted, so a failed render or export still leaves the composed exam, whose path has already
// been printed.
int run(std::span<const std::string> args) {
  Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--lib") {
      // Unlike the two options below, "--lib" without a value ends the run instead of being
      // ignored.
      auto value = lib_arg::require_value(args, i, "--lib");
      if (!value) return failed(value.error().text());
      opts.lib = std::move(*value);
    } else if (token == "--plan") {
      take_optional_value(args, i, opts.plan);
    } else if (token == "--out") {
      take_optional_value(args, i, opts.out);
    } else {
      return failed(fmt::format("未知参数：{}", token));
    }
  }
  // Also reached when "--plan" was written without a value.
  if (!opts.plan) return failed(kUsage);
  // Resolved only after the loop, so "--lib" may stand anywhere among the arguments.
  auto root = lib_arg::resolve(opts.lib);
  if (!root) return failed(root.error().text());

  auto text = os::read_text(*opts.plan);
  if (!text) return failed(fmt::format("读 plan 文件失败 {}: {}", *opts.plan, text.error().message));
  auto plan = exam::plan_from_text(*text);
  if (!plan) return failed(fmt::format("plan JSON 解析失败：{}", plan.error()));
  // Only the verdict is used here; the plan itself is moved into the composition below and must
  // not be read after that.
  if (auto valid = exam_plan::ExamPlan::try_from(*plan); !valid)
    return failed(fmt::format("plan 校验失败：{}", valid.error()));
  // Read once, so that composing and rendering work with the same time.
  auto now = exam::records::read_clock();
  if (!now) return failed("系统时钟异常");

  auto composed = exam::compose::compose_exam_impl(*root, std::move(*plan), *now);
  if (!composed) return failed(fmt::format("compose 失败：{}", composed.error().text()));
  console::out_line(fmt::format("已生成：{}", composed->exam_path));
  // Without "--out" no PDF is rendered at all.
  if (!opts.out) return 0;

  // The command-line tool runs no plugin: its plugin state is empty, developer mode off.
  std::shared_ptr<plugin::PluginState> plugins = plugin::PluginState::empty("lorvix-cli-plugins-empty");
  // The lambda holds its own shared_ptr, which keeps the plugin state alive for as long as the
  // hooks hold the lambda.
  plugin::RuntimeHooks hooks([plugins] { return plugins; }, {});
  // The exam template shipped with the program is found as the desktop finds it.
  auto rendered = exam::render::render_exam_pdf_with_engine(*root, commands::exam_cmds::exam_zh_resources_dir(),
                                                            composed->exam_id, exam::RenderOpts{},
                                                            static_cast<std::uint64_t>(*now), hooks,
                                                            render_settings::current());
  if (!rendered) return failed(fmt::format("渲染 PDF 失败：{}", rendered.error().text()));
  if (auto copied = os::atomic_copy(rendered->pdf_path, *opts.out); !copied)
    return failed(fmt::format("导出 PDF 到 {} 失败：{}", *opts.out, copied.error().message));
  console::out_line(fmt::format("已导出 PDF：{}", *opts.out));
  return 0;
}

}  // namespace lorvix::cmd_compose
