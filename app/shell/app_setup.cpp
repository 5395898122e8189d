/*
 * Prepares the shell's builder and answers the callbacks the shell makes once the application
 * runs. The builder gets the launch and scheme handlers first, then its state registry is filled,
 * and last the scan's hook is tied to the asset scope, which needs both objects to exist. Commands
 * take a separate path: invoke_handler passes them to one process-wide table that is built on
 * first use. A later launch and a reopen event both end in tray::show_main_window.
 */
#include "app/shell/app_setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/auth/deep_link_cmds.hpp"
#include "app/base/asset_scope.hpp"
#include "app/commands/all.hpp"
#include "app/exam/preview_sessions.hpp"
#include "app/index/search_state.hpp"
#include "app/library/scan_library.hpp"
#include "app/shell/deep_link.hpp"
#include "app/shell/pending_states.hpp"
#include "app/shell/test_hooks.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/window_effects.hpp"
#include "app/storage/media_cmds.hpp"

namespace lorvix::app_setup {

namespace {

// Each of the twelve is registered exactly once; a second one is a programming error.
template <class T>
void manage_once(commands::StateRegistry& states) {
  // A false result means a T is already held. Going on would leave two owners believing that they
  // set up the same state, so the process ends here with the type's name on stderr.
  if (!states.emplace<T>()) {
    std::fprintf(stderr, "managed state registered twice: %s\n", typeid(T).name());
    std::abort();
  }
}

const commands::Registry& command_table() {
  // A local static is initialised once, even when several threads make the first call together, so
  // each later call gets the same filled table.
  static const commands::Registry registry = [] {
    commands::Registry r;
    commands::register_all_commands(r);
    shell::test_hooks::register_commands(r);
    return r;
  }();
  return registry;
}

}  // namespace

shell::Builder register_plugins_and_state(shell::Builder builder) {
  builder.single_instance(on_second_instance);
  builder.deep_links();
  builder.register_uri_scheme("plugin-panel", plugin_panel_handler);
  // The lambda only drops the App argument, which import_web_handler does not take.
  builder.register_uri_scheme("import-web",
                              [](shell::App&, const shell::SchemeRequest& r) { return import_web_handler(r); });

  commands::StateRegistry& states = builder.states();
  manage_once<SearchState>(states);
  manage_once<pending::ImportGate>(states);
  manage_once<scan_library::ScanGeneration>(states);
  manage_once<scan_library::InFlightScans>(states);
  manage_once<scan_library::RebuildInFlight>(states);
  manage_once<commands::MediaServerState>(states);
  manage_once<exam::preview::PreviewRenderState>(states);
  manage_once<pending::ExamPdfPreviewState>(states);
  manage_once<pending::McpHttpServerState>(states);
  manage_once<pending::HttpApiServerState>(states);
  manage_once<pending::LoginState>(states);
  manage_once<window_effects::NativeThemeState>(states);

  // What the areas keep besides (the runtime, the scan's hooks), and the
  // asset scope, which a scanned library joins.
  commands::manage_all_states(states);
  states.emplace<asset_scope::AssetScope>();
  // The hook below keeps this raw pointer, so the scope must stay at its address for as long as a
  // scan can call the hook.
  auto* scope = states.find<asset_scope::AssetScope>();
  // This lookup has to come after manage_all_states; without a ScanHooks in the registry the
  // wiring is skipped.
  if (auto* hooks = states.find<scan_library::ScanHooks>())
    hooks->allow_asset_scope = [scope](const std::filesystem::path& root) { return scope->allow_tree(root); };
  return builder;
}

void on_second_instance(shell::App& app, std::vector<std::string> argv, std::string /*cwd*/) {
  tray::show_main_window(app);
  auto urls = shell::deep_link::scheme_urls(argv, app.context().config.deep_link_schemes());
  // A launch without such URLs only shows the window.
  if (!urls.empty()) commands::deep_link_cmds::route_deep_link_urls(app.handle(), std::move(urls));
}

void setup_app(shell::App&) {}

void on_page_load(shell::Window&) {}

void on_window_event(shell::Window&, const shell::WindowEvent&, shell::WindowEventControl&) {}

void on_run_event(shell::App& app, shell::RunEvent event) {
  // Other run events are ignored.
  if (event == shell::RunEvent::Reopen) tray::show_main_window(app);
}

bool invoke_handler(shell::App& app, std::string_view name, commands::Payload payload,
                    commands::Registry::ReplyFn reply) {
  return command_table().dispatch(name, std::move(payload), app.handle(), std::move(reply));
}

shell::SchemeResponse plugin_panel_handler(shell::App&, const shell::SchemeRequest&) {
  return shell::SchemeResponse{.status = 404, .content_type = "text/plain", .headers = {}, .body = {}};
}

shell::SchemeResponse import_web_handler(const shell::SchemeRequest&) {
  // The policy lets a page load nothing, and nosniff keeps the web view from guessing another
  // content type.
  return shell::SchemeResponse{
      .status = 404,
      .content_type = "text/html; charset=utf-8",
      .headers = {{"Content-Security-Policy", "default-src 'none'"}, {"X-Content-Type-Options", "nosniff"}},
      .body = {}};
}

}  // namespace lorvix::app_setup
