// Standard output and standard error of the command-line tool. Writes are
// remembered when they fail, so that the process never reports success for
// output it could not deliver (a closed pipe, a full disk).
#pragma once

#include <string_view>

namespace lorvix::console {

// Results and normal progress.
void out(std::string_view text);
void out_line(std::string_view text);

// Error messages, short usage lines and warnings.
void err(std::string_view text);
void err_line(std::string_view text);

// Flushes both streams; turns a status of 0 into 1 when any write failed.
int finish(int status);

}  // namespace lorvix::console
