// Test support: the keychain as another program sees it, through
// `secret-tool lookup` on the test session's bus. For test files only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/run_process.hpp"

namespace lorvix::auth::testing {

// What `secret-tool lookup service <service> account <account>` prints; none
// when it finds nothing.
inline std::optional<std::string> secret_tool_lookup(std::string_view service, std::string_view account) {
  std::vector<std::string> env = lorvix::testing::inherited_env();
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  auto r = lorvix::testing::run_process("/usr/bin/secret-tool",
                                        {"lookup", "service", std::string(service), "account", std::string(account)},
                                        env, std::filesystem::temp_directory_path());
  if (r.status != 0) return std::nullopt;
  while (r.out.ends_with('\n')) r.out.pop_back();
  return r.out;
}

}  // namespace lorvix::auth::testing
