// Test support: lorvix-local launched as its users meet it, with a home and
// XDG folders of its own and the window driven by the test hooks' steps.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::test_support {

inline std::string read_text_or_empty(const std::filesystem::path& p) {
  auto text = os::read_regular_file(p);
  return text ? *text : std::string();
}

// A user of their own: home, XDG folders and a private runtime folder.
class DesktopUser {
 public:
  static constexpr const char* kIdentifier = "app.lorvix.local";

  DesktopUser() {
    for (const char* d : {"home", "config", "data", "cache"}) std::filesystem::create_directories(tmp_ / d);
    std::filesystem::create_directories(tmp_ / "run");
    std::filesystem::permissions(tmp_ / "run", std::filesystem::perms::owner_all);
  }
  const TempDir& dir() const { return tmp_; }
  std::filesystem::path data_dir() const { return tmp_ / "data" / kIdentifier; }
  std::filesystem::path instance_dir() const { return tmp_ / "run" / kIdentifier; }

  // What an MCP client's child gets: HOME, PATH and little else.
  std::vector<std::string> mcp_env() const {
    std::vector<std::string> env = base_env();
    env.push_back("HOME=" + (tmp_ / "home").string());
    return env;
  }

  std::vector<std::string> desktop_env(const std::string& display) const {
    std::vector<std::string> env = base_env();
    env.push_back("HOME=" + (tmp_ / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (tmp_ / "config").string());
    env.push_back("XDG_DATA_HOME=" + (tmp_ / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (tmp_ / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (tmp_ / "run").string());
    env.push_back("DISPLAY=" + display);
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("LORVIX_TEST_LOG_STDERR=1");
    // The keychain of the test session (start-up reads it); without one a
    // look-up waits for the bus's timeout.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    return env;
  }

 private:
  static std::vector<std::string> base_env() {
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LSAN_OPTIONS=suppressions=" + std::string(LORVIX_SOURCE_DIR) + "/tests/support/lsan.supp",
        // The maker's services are never reached from a test: a closed loopback port.
        "LORVIX_CLOUD_API_BASE=http://127.0.0.1:9", "LORVIX_SYNC_API_BASE=http://127.0.0.1:9",
        "LORVIX_WEB_BASE=http://127.0.0.1:9"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
  }
  TempDir tmp_;
};

// Helpers of the page scripts the window tests run: waiting, buttons and menu
// items by their text, typing into a field the way the interface hears it.
inline constexpr const char* kPageHelpers =
    "const sleep = (ms) => new Promise(r => setTimeout(r, ms));"
    "const until = async (probe, ms) => { const end = Date.now() + ms;"
    "  for (;;) { const v = probe(); if (v) return v; if (Date.now() > end) return null; await sleep(50); } };"
    "const button = (text) => [...document.querySelectorAll('button')].find(b => b.textContent.trim().startsWith(text));"
    "const item = (text) => [...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent.trim().startsWith(text));"
    "const type = (el, text) => { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, text);"
    "  el.dispatchEvent(new Event('input', {bubbles: true})); };";

// A budget in milliseconds, as the page scripts of the steps take it.
inline std::string page_ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// One launch of `program` with its steps, running until it exits (or is stopped).
class DesktopLaunch {
 public:
  DesktopLaunch(const std::filesystem::path& program, const DesktopUser& user, const std::string& display,
                const nlohmann::json& steps, std::vector<std::string> args = {}, std::string name = "first",
                std::vector<std::string> extra_env = {})
      : report_(user.dir() / (name + "-report.json")), err_(user.dir() / (name + "-err.txt")) {
    const std::filesystem::path steps_file = user.dir() / (name + "-steps.json");
    std::ofstream(steps_file) << steps.dump();
    ChildProcess::Options o;
    o.env = user.desktop_env(display);
    o.env.push_back("LORVIX_TEST_STEPS=" + steps_file.string());
    o.env.push_back("LORVIX_TEST_REPORT=" + report_.string());
    // An extra entry replaces one of the same name (a test's own session bus).
    for (auto& e : extra_env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(o.env, [&](const std::string& have) { return have.starts_with(name); });
      o.env.push_back(std::move(e));
    }
    o.err = err_;
    o.cwd = user.dir().path();
    process_ = std::make_unique<ChildProcess>(program, args, o);
  }

  ChildProcess& process() { return *process_; }
  // Whether it ran its steps and wrote their report within `limit`.
  bool reported(std::chrono::milliseconds limit = budget::kWindowStart) {
    return wait_until([&] { return std::filesystem::exists(report_); }, limit);
  }
  nlohmann::json report() const { return nlohmann::json::parse(read_text_or_empty(report_), nullptr, false); }
  std::string err() const { return read_text_or_empty(err_); }

 private:
  std::filesystem::path report_, err_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace lorvix::test_support
