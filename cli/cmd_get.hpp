// `lorvix get <id...> --lib <路径> [--json]`: prints the full source of
// questions by id from the library's index.
#pragma once

#include <span>
#include <string>

namespace lorvix::cmd_get {

// The arguments after `get`; returns the exit status.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_get
