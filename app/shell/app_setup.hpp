// What the desktop application registers with the window shell before it is
// built, and the callbacks the shell calls: the facilities in their order,
// the custom URI schemes, the twelve managed states, and what a later launch
// of the application does.
#pragma once

#include <string>
#include <vector>

#include "app/shell/shell.hpp"

namespace lorvix::app_setup {

// Adds single instance (with on_second_instance), deep links, the schemes
// `plugin-panel` and `import-web` and the twelve managed states, in that
// order; a state registered twice ends the process (a programming error).
shell::Builder register_plugins_and_state(shell::Builder builder);

// A later launch: shows the main window, then routes the arguments that are
// `lorvix:` URLs (any letter case, program path included), in their order,
// in one call. The working folder is not used. Runs on a runtime worker.
void on_second_instance(shell::App& app, std::vector<std::string> argv, std::string cwd);

// The one-time setup hook, run once the window `main` exists and before the
// ready event reaches on_run_event.
void setup_app(shell::App& app);

// Called when a window's page has loaded.
void on_page_load(shell::Window& window);

void on_window_event(shell::Window& window, const shell::WindowEvent& event, shell::WindowEventControl& control);
void on_run_event(shell::App& app, shell::RunEvent event);

// The commands' dispatcher as the shell calls it.
bool invoke_handler(shell::App& app, std::string_view name, commands::Payload payload,
                    commands::Registry::ReplyFn reply);

// The answers of the two schemes whose owners are not built yet.
shell::SchemeResponse plugin_panel_handler(shell::App& app, const shell::SchemeRequest& request);
shell::SchemeResponse import_web_handler(const shell::SchemeRequest& request);

}  // namespace lorvix::app_setup
