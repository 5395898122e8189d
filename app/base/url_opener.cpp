// xdg-open started through a double fork: the middle process waits a bounded
// time for the opener's exit and passes its status on as its own, so the
// caller learns of a failure and reaps the middle process; an opener still
// running after that is adopted by init.
#include "app/base/url_opener.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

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

// The middle process's exit codes besides the opener's own.
constexpr int kExecFailed = 127;
constexpr int kStillRunning = 0;

Result<void> XdgOpen::open(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return fail("地址含有 NUL 字符");
  const std::string program = find_on_path("xdg-open");
  if (program.empty()) return fail("未找到 xdg-open");
  const std::string address(url);
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()), nullptr};
  const auto wait_ms = static_cast<long>(verdict_.count());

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
      ::_exit(kExecFailed);
    }
    if (opener < 0) ::_exit(kExecFailed);
    const struct timespec step = {0, 10'000'000};
    for (long waited = 0; waited < wait_ms; waited += 10) {
      int status = 0;
      if (::waitpid(opener, &status, WNOHANG) == opener) {
        if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
        ::_exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
      }
      ::nanosleep(&step, nullptr);
    }
    ::_exit(kStillRunning);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == kExecFailed) return fail("无法启动 xdg-open");
  if (const int code = WEXITSTATUS(status); code != 0) return fail(fmt::format("xdg-open 以退出码 {} 结束", code));
  return {};
}

}  // namespace lorvix::url_opener
