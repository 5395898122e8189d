// Stream writes of the command-line tool with failure tracking.
#include "cli/console.hpp"

#include <atomic>
#include <cstdio>

namespace lorvix::console {
namespace {

// Shared by both streams and never reset, so one failed write marks the whole run.
std::atomic<bool> g_write_failed{false};

void write(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) g_write_failed = true;
}

}  // namespace

void out(std::string_view text) { write(stdout, text); }
void out_line(std::string_view text) {
  write(stdout, text);
  write(stdout, "\n");
}

void err(std::string_view text) { write(stderr, text); }
void err_line(std::string_view text) {
  write(stderr, text);
  write(stderr, "\n");
}

int finish(int status) {
  // fwrite may only have filled the buffer, so a full disk or closed pipe can first show at this
  // flush.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) g_write_failed = true;
  if (std::fflush(stderr) != 0 || std::ferror(stderr)) g_write_failed = true;
  // A status that already reports failure is kept as it is.
  return (status == 0 && g_write_failed) ? 1 : status;
}

}  // namespace lorvix::console
