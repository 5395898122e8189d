#pragma once
#include <string_view>

namespace lorvix::app {
// The build's version string of the programs ("0.7.0-594").
std::string_view version();
}  // namespace lorvix::app
