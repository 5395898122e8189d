#pragma once
#include <string_view>

namespace lorvix::app {
// The build's version string of the programs ("0.7.0-594").
std::string_view version();
// The operating system and processor the build targets ("linux", "x86_64"),
// as analytics and crash reports name them.
std::string_view target_os();
std::string_view target_arch();
}  // namespace lorvix::app
