// The only file that sees the build's service settings (generated from CMake
// cache variables, see build.cmake).
#include "app/telemetry/config.hpp"

#include "telemetry/build_settings.inc"

namespace lorvix::telemetry {

BuildSettings BuildSettings::from_build() {
  return BuildSettings{.analytics_key = LORVIX_ANALYTICS_KEY,
                       .analytics_base = LORVIX_ANALYTICS_BASE,
                       .delete_api_base = LORVIX_TELEMETRY_DELETE_API_BASE,
                       .delete_token = LORVIX_TELEMETRY_DELETE_TOKEN};
}

}  // namespace lorvix::telemetry
