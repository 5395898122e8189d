// sync-device: one device of a sync test. It runs the application's whole
// command table in line mode (one `NAME JSON` line per command, as
// lorvix-invoke reads them) with this device's own data and configuration
// folders, identifier and sync token, and with the service's host names
// routed to the loopback fakes. Test-only: never installed.
//
//   sync-device --home DIR --device ID --token TOKEN --route BASE=LOOPBACK... [--kill-at STEP]
//
// --kill-at ends the process with SIGKILL the first time the pull reaches
// STEP (e.g. "file-written", after a pulled file is written and before its
// row), so a test can show what a crash there leaves.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/token_store.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/command_table/all.hpp"
#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/pull.hpp"
#include "app/sync_shared/token.hpp"
#include "tools/lorvix-invoke/invoke.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lorvix;

struct Options {
  fs::path home;
  std::string device;
  std::string token;
  std::vector<std::pair<std::string, std::string>> routes;
  std::optional<std::string> kill_at;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--home") o.home = value;
    else if (flag == "--device") o.device = value;
    else if (flag == "--token") o.token = value;
    else if (flag == "--kill-at") o.kill_at = value;
    else if (flag == "--route") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) return std::nullopt;
      o.routes.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.home.empty() || o.device.empty() || o.token.empty()) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: sync-device --home DIR --device ID --token TOKEN --route BASE=LOOPBACK... [--kill-at STEP]\n";
    return 2;
  }
  std::vector<http_agent::testing::Route> routes;
  for (const auto& [base, loopback] : options->routes) {
    auto route = http_agent::testing::Route::create(base, loopback);
    if (!route) {
      std::cerr << "sync-device: " << route.error() << "\n";
      return 2;
    }
    routes.push_back(std::move(*route));
  }
  // Signed in: the sync token the fake issued, as a refresh would leave it.
  cloud_sync::token::TokenCache::instance().put(options->token, UINT64_MAX, auth::current_session_epoch());
  if (options->kill_at) {
    cloud_sync::pull::set_step_hook([step = *options->kill_at](std::string_view at) {
      if (at == step) ::kill(::getpid(), SIGKILL);
    });
  }

  commands::Registry registry;
  commands::register_all_commands(registry);
  commands::StateRegistry states;
  const fs::path home = options->home;
  const std::string device = options->device;
  states.emplace<cloud_sync::commands::SyncPaths>(cloud_sync::commands::SyncPaths{
      .app_data_dir = [home]() -> Result<fs::path> { return home / "data"; },
      .app_config_dir = [home]() -> Result<fs::path> { return home / "config"; },
      .stable_device_id = [device](const fs::path&) -> Result<std::string> { return device; },
  });
  commands::manage_all_states(states);
  char* line_mode[] = {argv[0], nullptr};
  return invoke::run(registry, states, 1, line_mode, std::cin, stdout, stderr);
}
