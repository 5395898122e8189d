// What the desktop application registers with the window shell before it is
// built, the one-time setup hook, and the callbacks the shell calls: the
// facilities in their order, the custom URI schemes, the twelve managed
// states, what a later launch does, and the page-load, window and run events.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/logging/logging.hpp"
#include "app/plugin/state.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/tray_backend.hpp"
#include "app/telemetry/state.hpp"
#include "core/base/url.hpp"

namespace lorvix::app_setup {

// Adds single instance (with on_second_instance), deep links, the schemes
// `plugin-panel` and `import-web` and the twelve managed states, in that
// order; a state registered twice ends the process (a programming error).
shell::Builder register_plugins_and_state(shell::Builder builder);

// A later launch: shows the main window, then routes the arguments that are
// `lorvix:` URLs (any letter case, program path included), in their order,
// in one call. The working folder is not used. Runs on a runtime worker.
void on_second_instance(shell::App& app, std::vector<std::string> argv, std::string cwd);

// What the setup hook reaches outside the window shell; the application uses
// the real ones, tests put their own in.
struct SetupServices {
  std::function<Result<std::unique_ptr<logging::LoggingHandle>>(shell::App&)> init_logging;
  std::function<telemetry::state::Environment(Result<std::filesystem::path> config_dir)> telemetry_environment;
  std::shared_ptr<shell::tray::Backend> tray;

  static SetupServices standard(shell::App& app);
};

// The one-time setup hook, run once the window `main` exists and before the
// ready event reaches on_run_event: records the version and the
// configuration directory, sets up logging, crash reports and analytics,
// starts the warm-up threads, wires deep links, loads the plugin registry,
// decides developer mode and builds the tray. Every step may fail on its own
// and start-up goes on; only exhausted resources end the process.
void setup_app(shell::App& app);
void run_setup(shell::App& app, SetupServices services);

// Records the application configuration directory: made absolute for
// app_config::dir, as given for the AI consent files.
void record_config_dir(const std::filesystem::path& dir);

// The payload of "deep-link://new-url": a JSON array of absolute URLs, in
// order; none for anything else.
std::optional<std::vector<url::Url>> parse_open_url_payload(std::string_view payload);

// A finished load of a page of `main`: applies the stored theme and the material.
void on_page_load(shell::App& app, shell::Window& window);

void on_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event,
                     shell::WindowEventControl& control);
void on_run_event(shell::App& app, shell::RunEvent event);

// The commands' dispatcher as the shell calls it.
bool invoke_handler(shell::App& app, std::string_view name, commands::Payload payload,
                    commands::Registry::ReplyFn reply);

// The desktop application's own commands: the window theme and developer mode.
void register_desktop_commands(commands::Registry& registry);

// The answers of the plugin panels' scheme and of the web import's isolated documents.
shell::SchemeResponse plugin_panel_handler(shell::App& app, const shell::SchemeRequest& request);
shell::SchemeResponse import_web_handler(const shell::SchemeRequest& request);

// The web import's hidden windows, made by the shell (run by the setup hook).
void install_web_extraction(shell::App& app);

}  // namespace lorvix::app_setup
