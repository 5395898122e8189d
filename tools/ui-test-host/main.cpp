// lorvix-ui-test-host: the real interface and backend on 127.0.0.1 for the
// browser tests. Reads its token from LORVIX_UI_TEST_TOKEN (a random one
// otherwise), prints {"port":…,"token":…} once it listens and runs until its
// standard input closes. HOME and the XDG folders are the caller's.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/ai/consent.hpp"
#include "app/app_setup/dev_mode.hpp"
#include "app/auth/shell_hooks.hpp"
#include "app/base/asset_scope.hpp"
#include "app/base/os/random.hpp"
#include "app/base/url_opener.hpp"
#include "app/command_table/all.hpp"
#include "app/config/built_in_config.hpp"
#include "app/library/scan_library.hpp"
#include "app/plugin/state.hpp"
#include "app/logging/logging.hpp"
#include "app/panic/panic.hpp"
#include "app/storage/app_config.hpp"
#include "app/telemetry/consent.hpp"
#include "app/telemetry/sink.hpp"
#include "app/telemetry/state.hpp"
#include "tools/ui-test-host/host.hpp"
#include "tools/ui-test-host/telemetry_fakes.hpp"

namespace fs = std::filesystem;
using namespace lorvix;

namespace {

fs::path xdg(const char* name, const char* fallback) {
  if (const char* v = std::getenv(name); v && *v) return v;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / fallback;
}

// Developer mode as the desktop registers it, on the host's configuration folder.
void register_host_commands(commands::Registry& registry) {
  using commands::Mode;
  registry.add("dev_mode_get", Mode::Async, {"state"},
               [](plugin::PluginState& state) { return dev_mode::commands::dev_mode_get(state); });
  registry.add("dev_mode_set", Mode::Async, {"state", "enabled"}, [](plugin::PluginState& state, bool enabled) {
    return dev_mode::commands::dev_mode_set(app_config::dir(), state, enabled);
  });
}

}  // namespace

int main() {
  const char* given = std::getenv("LORVIX_UI_TEST_TOKEN");
  std::string token;
  if (given && *given) {
    token = given;
  } else if (auto random = os::random_hex(16)) {
    token = std::move(*random);
  } else {
    std::fprintf(stderr, "ui test host: no random token: %s\n", random.error().message.c_str());
    return 1;
  }
  const fs::path config_dir = xdg("XDG_CONFIG_HOME", ".config") / app_config::kIdentifier;
  std::error_code made;
  fs::create_directories(config_dir, made);
  app_config::set_dir(config_dir);
  ai::consent::set_dir(config_dir);

  commands::Registry registry;
  commands::register_all_commands(registry, register_host_commands);
  commands::StateRegistry states;
  commands::manage_all_states(states);
  // The installed plugins of the data folder, developer mode as start-up decides it.
  auto plugins = plugin::load_plugin_state(xdg("XDG_DATA_HOME", ".local/share") / app_config::kIdentifier);
  {
    const std::size_t installed = plugins->registry.lock_or_recover()->list().size();
    plugins->dev_mode = dev_mode::load_or_migrate(config_dir, installed);
  }
  states.manage(plugins);
  runtime::Runtime& runtime = commands::ensure_runtime(states);
  states.emplace<asset_scope::AssetScope>();
  // No window to bring forward; the avatar cache in the host's cache folder.
  states.emplace<auth::ShellHooks>(auth::ShellHooks{
      .show_main_window = [] {},
      .app_cache_dir = [cache = xdg("XDG_CACHE_HOME", ".cache") / app_config::kIdentifier]() -> Result<fs::path> {
        return cache;
      }});
  auto* scope = states.find<asset_scope::AssetScope>();
  if (auto* hooks = states.find<scan_library::ScanHooks>())
    hooks->allow_asset_scope = [scope](const fs::path& root) { return scope->allow_tree(root); };

  auto logging_handle = logging::init(logging::default_init_options(
      app_config::kIdentifier, [&runtime](std::function<void()> job) { runtime.submit(std::move(job)); }));
  std::shared_ptr<logging::sink::Ring> ring = logging_handle ? (*logging_handle)->recent_entries : nullptr;
  if (logging_handle) states.manage(std::shared_ptr<logging::LoggingHandle>(std::move(*logging_handle)));

  // Analytics and crash capture as the desktop sets them up, on this host's
  // configuration folder and keychain service and pointed at the host's
  // telemetry fakes. No flush loop: tests ask for an upload when they want one.
  const std::string keychain_service = fmt::format("lorvix-ui-test-{}.telemetry", ::getpid());
  // LORVIX_UI_TEST_CRASH_SERVICE=none: as a build without the report service.
  const char* crash_service = std::getenv("LORVIX_UI_TEST_CRASH_SERVICE");
  const bool without_crash_service = crash_service && std::string_view(crash_service) == "none";
  panic::install(panic::InstallSettings{
      .config_dir = [config_dir]() -> Result<fs::path> { return config_dir; },
      .version = config::build_context().config.version,
      .keychain_service = keychain_service,
      .endpoint = without_crash_service ? panic::CrashEndpoint{} : ui_test_host::crash_endpoint(),
  });
  telemetry::state::Environment env = telemetry::state::Environment::from_build(config_dir);
  env.keychain_service = keychain_service;
  env.analytics = ui_test_host::analytics_config();
  env.deletion = ui_test_host::deletion_settings();
  auto analytics = telemetry::state::TelemetryState::init(std::move(env));
  if (!analytics) {
    std::fprintf(stderr, "ui test host: telemetry: %s\n", analytics.error().c_str());
    return 1;
  }
  runtime.adopt((*analytics)->queue_writes);
  runtime.adopt((*analytics)->history_writes);
  runtime.adopt((*analytics)->perf_writes);
  states.manage(std::move(*analytics));
  telemetry::install_interface_sink(commands::AppHandle{states, nullptr});
  if (auto registered = states.shared<telemetry::state::TelemetryState>()) telemetry::state::load_consent(*registered);

  config::ApplicationContext context = config::build_context();
  ui_test_host::Options options{.token = token,
                                .port = 0,
                                .csp = context.config.csp,
                                .app_version = context.config.version,
                                .log_entries = [ring] {
                                  nlohmann::json out = nlohmann::json::array();
                                  if (!ring) return out;
                                  std::lock_guard lock(ring->mutex);
                                  for (const auto& e : ring->entries)
                                    out.push_back({{"ts", e.ts}, {"level", e.level}, {"target", e.target},
                                                   {"msg", e.msg}, {"fields", e.fields}});
                                  return out;
                                },
                                .keychain_service = keychain_service};
  auto host = ui_test_host::Host::start(std::move(options), std::move(context.assets), registry, states);
  if (!host) {
    std::fprintf(stderr, "ui test host: %s\n", host.error().to_string().c_str());
    return 1;
  }
  // Addresses are recorded, unless a test puts a stand-in xdg-open on PATH
  // for the product's own opener to run.
  if (auto* opener = states.find<url_opener::State>(); opener && !std::getenv("LORVIX_UI_TEST_SYSTEM_OPENER"))
    opener->opener = (*host)->opener();

  std::cout << nlohmann::json{{"port", (*host)->port()}, {"token", token}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*host)->stop();
  return 0;
}
