// The version of the programs, set by the build.
#include "app/base/version.hpp"

namespace lorvix::app {
std::string_view version() { return LORVIX_VERSION; }

std::string_view target_os() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#else
  return "unknown";
#endif
}

std::string_view target_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}
}  // namespace lorvix::app
