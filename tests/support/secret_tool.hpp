// Test support: reads the test keyring back with `secret-tool`, apart from
// the code under test. Header-only.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/run_process.hpp"

namespace lorvix::test_support {

// The secret stored under (service, account), or none.
inline std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& account) {
  std::vector<std::string> env;
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  auto r = testing::run_process("/usr/bin/secret-tool", {"lookup", "service", service, "account", account}, env, "/");
  if (r.status != 0) return std::nullopt;
  return r.out;
}

}  // namespace lorvix::test_support
