// `lorvix compose --lib <路径> --plan <file.json> [--out <pdf>]`: a plan file
// becomes an archived exam record of the library and, with --out, a PDF
// copied to the given path. The same compose and render bodies as the
// desktop commands, in one short process: no render gate, no plugins, no
// log file, no analytics.
#pragma once

#include <span>
#include <string>

namespace lorvix::cmd_compose {

inline constexpr std::string_view kUsage = "用法：lorvix compose --lib <路径> --plan <file.json> [--out <pdf>]";

// The arguments after `compose`; 0 when every requested step succeeded.
int run(std::span<const std::string> args);

}  // namespace lorvix::cmd_compose
