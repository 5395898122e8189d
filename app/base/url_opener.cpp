// xdg-open started through a double fork: the middle process waits a bounded
// time for the opener's exit and passes its status on as its own, so the
// caller learns of a failure and reaps the middle process; an opener still
// running after that is adopted by init. The opener's output goes to a
// memory file rather than our streams: read at the verdict, then emptied and
// kept from growing, so a browser that stays never blocks on a full pipe,
// dies of a closed one or fills memory with what it writes.
#include "app/base/url_opener.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "app/base/os/unique_fd.hpp"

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

// What the opener wrote so far, at most `limit` bytes; then the file is
// emptied and sealed against growing, so later writes fail at once.
std::string take_output(int fd, std::size_t limit) {
  std::string text(limit, '\0');
  ssize_t n = 0;
  do {
    n = ::pread(fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  (void)::ftruncate(fd, 0);
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW);
  return text;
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
  // Without a memory file the opener writes into /dev/null.
  const os::UniqueFd output(::memfd_create("xdg-open-output", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  const int output_fd = output ? output.get() : -1;

  // Between fork and exec only async-signal-safe calls: everything is prepared above.
  pid_t middle = ::fork();
  if (middle < 0) return fail(std::string("fork 失败：") + std::strerror(errno));
  if (middle == 0) {
    ::setsid();
    pid_t opener = ::fork();
    if (opener == 0) {
      int null = ::open("/dev/null", O_RDWR);
      const int out = output_fd >= 0 ? output_fd : null;
      if (null >= 0) ::dup2(null, STDIN_FILENO);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      if (null > STDERR_FILENO) ::close(null);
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
  if (output) {
    const std::string said = take_output(output.get(), kMaxOutput);
    if (output_ && !said.empty()) output_(said);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == kExecFailed) return fail("无法启动 xdg-open");
  if (const int code = WEXITSTATUS(status); code != 0) return fail(fmt::format("xdg-open 以退出码 {} 结束", code));
  return {};
}

}  // namespace lorvix::url_opener
