// Entry of the command-line tool on the search path. It becomes the program
// of libexec/lorvix/ (beside this one's folder) that runs the subcommand,
// with the same arguments, before anything else loads: it links only the C
// library, so each subcommand starts with what its own program links.
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "cli/programs.hpp"

namespace {

using namespace lorvix;

// Appends `part` to the text of `out` (kept NUL-terminated); false when it
// does not fit.
bool append(char (&out)[PATH_MAX], std::size_t& size, std::string_view part) {
  if (size + part.size() >= sizeof out) return false;
  memcpy(out + size, part.data(), part.size());
  size += part.size();
  out[size] = '\0';
  return true;
}

// <prefix>/libexec/lorvix/<program> for this program's <prefix>/bin/lorvix;
// the build's folder when that is missing.
void program_path(std::string_view program, char (&out)[PATH_MAX]) {
  std::size_t size = 0;
  out[0] = '\0';
  const ssize_t n = ::readlink("/proc/self/exe", out, sizeof out - 1);
  if (n > 0) {
    std::string_view exe(out, static_cast<std::size_t>(n));
    exe = exe.substr(0, exe.rfind('/'));  // the bin folder
    const std::size_t slash = exe.rfind('/');
    if (slash != std::string_view::npos) {
      size = slash;
      out[size] = '\0';
      if (append(out, size, "/libexec/lorvix/") && append(out, size, program) && ::access(out, X_OK) == 0) return;
    }
  }
  size = 0;
  out[0] = '\0';
  append(out, size, LORVIX_LIBEXEC_DIR "/");
  append(out, size, program);
}

void say(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view name = argc > 1 ? argv[1] : "";
  char path[PATH_MAX];
  program_path(programs::program_of(name), path);
  ::execv(path, argv);
  const int error = errno;
  say("无法启动 ");
  say(path);
  say("：");
  say(strerror(error));
  say("\n");
  return 127;
}
