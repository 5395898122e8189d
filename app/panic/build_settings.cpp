// The only file that sees the crash-report service settings (generated from
// CMake cache variables, see build.cmake).
#include "app/panic/panic.hpp"

#include "panic/build_settings.inc"

namespace lorvix::panic {

CrashEndpoint CrashEndpoint::from_build() {
  return CrashEndpoint{.host = LORVIX_CRASH_HOST, .project = LORVIX_CRASH_PROJECT, .key = LORVIX_CRASH_KEY};
}

}  // namespace lorvix::panic
