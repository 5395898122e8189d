// `lorvix install [--prefix <目录>]`: a link named lorvix in a folder on the
// command search path, pointing at the real executable; nothing is copied.
#pragma once

#include <span>
#include <string>

namespace lorvix::cmd_install {

// The arguments after `install`; returns the exit status.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_install
