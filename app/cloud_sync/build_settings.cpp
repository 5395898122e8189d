// The only file that sees the object store's settings (generated from CMake
// cache variables, see build.cmake).
#include "app/cloud_sync/cos.hpp"

#include "cloud_sync/build_settings.inc"

namespace lorvix::cloud_sync::cos {

std::string_view domain_suffix() { return LORVIX_COS_DOMAIN_SUFFIX; }

}  // namespace lorvix::cloud_sync::cos
