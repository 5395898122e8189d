// Test support: a suite run on a shifted clock (libfaketime preloaded, FAKETIME
// set) hands that clock to the programs its tests start, so that what one
// process stamps another reads on the same day. Empty on a normal run.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace lorvix::test_support {

inline std::vector<std::string> shifted_clock_env() {
  const char* spec = std::getenv("FAKETIME");
  const char* preload = std::getenv("LD_PRELOAD");
  if (!spec || !preload || !std::string_view(preload).contains("faketime")) return {};
  std::vector<std::string> env = {std::string("FAKETIME=") + spec, std::string("LD_PRELOAD=") + preload};
  for (const char* name : {"NO_FAKE_STAT", "FAKETIME_DONT_FAKE_MONOTONIC"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  // The sanitizers refuse a preloaded library ahead of them unless told not to.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  return env;
}

// `env` with the shifted clock's entries that it does not set itself.
inline std::vector<std::string> with_shifted_clock(std::vector<std::string> env) {
  for (auto& entry : shifted_clock_env()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    bool given = false;
    for (const auto& e : env) given = given || e.starts_with(name);
    if (!given) env.push_back(std::move(entry));
  }
  return env;
}

}  // namespace lorvix::test_support
