// The engine setting's commands and the registration of the render area's
// commands. Apart from the setting, which the paper render reads: a program
// that only renders does not take in the rich-block commands and their page
// pictures.
#include "app/render/render_settings.hpp"

#include <fmt/format.h>

#include "app/commands/registry.hpp"
#include "app/render/rich_block_cmds.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/storage/app_config.hpp"
#include "core/base/debug_text.hpp"

namespace lorvix::render_settings {

namespace fs = std::filesystem;

namespace commands {

Result<fs::path, AppError> config_dir() {
  auto dir = app_config::dir();
  if (!dir) return fail(AppError::command("E-CMD-IO", "errors.cmd.io", fmt::format("获取应用配置目录失败：{}", dir.error())));
  return *dir;
}

Result<EngineSetting, AppError> render_settings_get() {
  fs::path dir = TRY(config_dir());
  ensure_loaded(dir);
  return EngineSetting{current()};
}

Result<EngineSetting, AppError> render_settings_set(const std::string& engine) {
  fs::path file = TRY(config_dir()) / kFileName;
  auto value = parse_engine(engine);
  if (!value)
    return fail(AppError::command("E-CMD-PARSE", "errors.cmd.invalidRenderEngine",
                                  fmt::format("非法渲染引擎：{}（合法值：typst / xelatex）", debug_text::quoted(engine))));
  if (auto w = persist(*value, file); !w)
    return fail(AppError::command("E-CMD-IO", "errors.cmd.io",
                                  fmt::format("写渲染引擎设置失败（{}）：{}", file.string(), w.error().message)));
  store_set_value(*value);
  return EngineSetting{*value};
}

}  // namespace commands

}  // namespace lorvix::render_settings

namespace lorvix::commands {

void register_render_commands(Registry& registry) {
  registry.add("render_settings_get", Mode::Async, {}, render_settings::commands::render_settings_get);
  registry.add("render_settings_set", Mode::Async, {"engine"}, render_settings::commands::render_settings_set);
  register_toolchain_commands(registry);
  register_rich_block_commands(registry);
}

}  // namespace lorvix::commands
