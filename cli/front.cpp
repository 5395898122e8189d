// Entry of the command-line tool on the search path. It becomes the program
// of libexec/lorvix/ beside this one's folder that runs the subcommand, with
// the same arguments, before anything else loads: it links only the C
// library (the include check keeps it a leaf that builds on nothing of ours,
// and the start-up test reads what it needs), so each subcommand starts with
// what its own program links. It looks nowhere else: an installed tree that
// misses a program says so, naming the folder, instead of running another
// tree's copy.
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "cli/programs.hpp"

namespace {

using namespace lorvix;

// A text kept NUL-terminated in a buffer of PATH_MAX bytes.
struct PathText {
  char text[PATH_MAX] = {};
  std::size_t size = 0;

  // Appends `part`; false when it does not fit.
  bool append(std::string_view part) {
    if (size + part.size() >= sizeof text) return false;
    memcpy(text + size, part.data(), part.size());
    size += part.size();
    text[size] = '\0';
    return true;
  }
  std::string_view view() const { return std::string_view(text, size); }
};

// <prefix>/libexec/lorvix for this program's <prefix>/bin/lorvix; the
// system's error number when the program's own place cannot be read, else 0.
int programs_folder(PathText& out) {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (n < 0) return errno;
  if (n == sizeof exe) return ENAMETOOLONG;
  const std::string_view path(exe, static_cast<std::size_t>(n));
  const std::size_t bin = path.rfind('/');
  const std::size_t prefix = bin == std::string_view::npos || bin == 0 ? std::string_view::npos : path.rfind('/', bin - 1);
  if (prefix == std::string_view::npos) return ENOENT;
  return out.append(std::string_view(exe, prefix)) && out.append("/libexec/lorvix") ? 0 : ENAMETOOLONG;
}

void say(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text = std::string_view(text.data() + n, text.size() - static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view program = programs::program_of(argc > 1 ? argv[1] : "");
  PathText folder;
  if (const int error = programs_folder(folder)) {
    say("无法启动 ");
    say(program);
    say("：读不到 lorvix 自身的位置（");
    say(strerror(error));
    say("）\n");
    return 127;
  }
  PathText path = folder;
  const bool fits = path.append("/") && path.append(program);
  if (fits) ::execv(path.text, argv);
  const int error = fits ? errno : ENAMETOOLONG;
  say("无法启动 ");
  say(program);
  say("（在 ");
  say(folder.view());
  say(" 中）：");
  say(strerror(error));
  say("\n");
  return 127;
}
