// `lorvix config get|set|list`: reads and sets the tool's own settings.
#pragma once

#include <span>
#include <string>

namespace lorvix::cmd_config {

// The arguments after `config`; returns the exit status.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_config
