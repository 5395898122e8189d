// xdg-open started through a double fork: the middle process exits at once,
// so the caller reaps it right away and the opener is adopted by init.
#include "app/base/url_opener.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace lorvix::url_opener {

namespace {

std::string find_on_path(std::string_view program) {
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(program);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<void> XdgOpen::open(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return fail("地址含有 NUL 字符");
  const std::string program = find_on_path("xdg-open");
  if (program.empty()) return fail("未找到 xdg-open");
  const std::string address(url);
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()), nullptr};

  // Between fork and exec only async-signal-safe calls: everything is prepared above.
  pid_t middle = ::fork();
  if (middle < 0) return fail(std::string("fork 失败：") + std::strerror(errno));
  if (middle == 0) {
    ::setsid();
    pid_t opener = ::fork();
    if (opener == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        if (null > STDERR_FILENO) ::close(null);
      }
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::_exit(opener < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("无法启动 xdg-open");
  return {};
}

}  // namespace lorvix::url_opener
