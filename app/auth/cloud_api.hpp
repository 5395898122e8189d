// The application version as the cloud API sees it: recorded once by the
// desktop application's start-up, read by the resolver of the cloud API base.
#pragma once

#include <string>

namespace lorvix::cloud_api {

// Records the version text for the rest of the process; a second call is ignored.
void set_app_version(std::string version);

// The recorded text, or an empty one (with a warning, the first time) before
// it was recorded.
std::string app_version();

}  // namespace lorvix::cloud_api
