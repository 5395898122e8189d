// The version of the programs, set by the build.
#include "app/base/version.hpp"

namespace lorvix::app {
std::string_view version() { return LORVIX_VERSION; }
}  // namespace lorvix::app
