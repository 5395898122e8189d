// sync-device: one device of a sync test. It runs the application's whole
// command table in line mode (one `NAME JSON` line per command, as
// lorvix-invoke reads them) with this device's own data and configuration
// folders, identifier and token keychain service, and with the services'
// host names routed to the loopback fakes. Test-only: never installed.
//
//   sync-device --home DIR --device ID --keychain-service NAME
//               --identity PORT --identity-root PEM-FILE --route BASE=LOOPBACK...
//               [--sign-in] [--kill-at STEP]
//
// --sign-in signs in first, as a teacher does on the account tab: the real
// sign-in start, the browser's visit to the identity service (here a GET of
// the authorization page whose redirect is the deep link), and the callback
// that stores the session in the keychain. Every sync token after that comes
// from the stored session, as in the application.
// --kill-at ends the process with SIGKILL the first time the pull reaches
// STEP (e.g. "file-written", after a pulled file is written and before its
// row), so a test can show what a crash there leaves.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/cloud_api.hpp"
#include "app/auth/deep_link_cmds.hpp"
#include "app/auth/token_store.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/base/os/file.hpp"
#include "app/base/url_opener.hpp"
#include "app/command_table/all.hpp"
#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/pull.hpp"
#include "tools/lorvix-invoke/invoke.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lorvix;

struct Options {
  fs::path home;
  std::string device;
  std::string keychain_service;
  std::uint16_t identity_port = 0;
  fs::path identity_root;
  std::vector<std::pair<std::string, std::string>> routes;
  bool sign_in = false;
  std::optional<std::string> kill_at;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--sign-in") {
      o.sign_in = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--home") o.home = value;
    else if (flag == "--device") o.device = value;
    else if (flag == "--keychain-service") o.keychain_service = value;
    else if (flag == "--identity-root") o.identity_root = value;
    else if (flag == "--kill-at") o.kill_at = value;
    else if (flag == "--identity") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.identity_port);
      if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    } else if (flag == "--route") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) return std::nullopt;
      o.routes.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      return std::nullopt;
    }
  }
  if (o.home.empty() || o.device.empty() || o.keychain_service.empty() || o.identity_port == 0 ||
      o.identity_root.empty())
    return std::nullopt;
  return o;
}

// The system browser: it loads the authorization page, which the identity
// service answers with a redirect to the application's deep link; the link
// is what the operating system would hand back to the application.
struct Browser final : url_opener::Opener {
  std::optional<std::string> deep_link;
  Result<void> open(std::string_view url) override {
    const auto agent = http_agent::configured_agent(60, false);
    auto page = agent.call(http_agent::Request::get(std::string(url)).no_redirects());
    if (!page) return fail("授权页面请求失败：" + page.error().message);
    const auto location = page->header("Location");
    if (page->status() != 302 || !location) return fail("授权页面未转回应用：HTTP " + std::to_string(page->status()));
    deep_link = std::string(*location);
    return {};
  }
};

Result<void> sign_in() {
  oauth::LoginState login;
  auto browser = std::make_shared<Browser>();
  url_opener::State opener{browser};
  if (auto started = commands::deep_link_cmds::auth_start_login(login, opener); !started)
    return fail(started.error().to_string());
  const auto callback = url::parse(browser->deep_link.value_or(""));
  if (!callback) return fail("回调地址无法解析：" + browser->deep_link.value_or(""));
  auto session = commands::deep_link_cmds::complete_login(&login, *callback);
  if (!session) return fail(session.error().to_string() + " " + session.error().detail);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: sync-device --home DIR --device ID --keychain-service NAME --identity PORT "
                 "--identity-root PEM-FILE --route BASE=LOOPBACK... [--sign-in] [--kill-at STEP]\n";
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
  auto root_pem = os::read_text(options->identity_root);
  if (!root_pem) {
    std::cerr << "sync-device: " << root_pem.error().message << "\n";
    return 2;
  }
  auto identity = http_agent::testing::Route::create_tls(std::string(cloud_api::kIdentityOrigin),
                                                          options->identity_port, std::move(*root_pem));
  if (!identity) {
    std::cerr << "sync-device: " << identity.error() << "\n";
    return 2;
  }
  routes.push_back(std::move(*identity));

  // This device's own keychain entries, as another machine would have them.
  const auth::testing::ScopedTokenService keychain(options->keychain_service);
  if (options->sign_in) {
    if (auto signed_in = sign_in(); !signed_in) {
      std::cerr << "sync-device: 登录失败：" << signed_in.error() << "\n";
      return 1;
    }
  }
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
  return invoke::run(registry, states, 1, line_mode, STDIN_FILENO, stdout, stderr);
}
