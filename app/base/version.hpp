#pragma once
#include <string_view>

namespace lorvix::app {
// The package version of the programs ("0.1.0").
std::string_view version();
}  // namespace lorvix::app
