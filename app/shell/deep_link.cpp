/*
 * Picks the application's own URLs out of command lines and registers the program as their handler
 * on the desktop. scheme_urls is the shared filter: get_current applies it to the start-up
 * arguments, and a later launch's arguments can go through it in the same way. register_all writes
 * the text from desktop_entry to disk and then runs xdg-mime once per scheme, stopping at the
 * first error.
 */
#include "app/shell/deep_link.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/os/xdg.hpp"

extern char** environ;

namespace lorvix::shell::deep_link {

namespace fs = std::filesystem;

namespace {

// A desktop entry's quoted argument: the reserved characters escaped, "%" doubled.
std::string exec_quoted(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // For example, my "apps"/100% becomes "my \"apps\"/100%%", with the outer quotes added.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

Result<void, Error> run_xdg_mime(const std::string& desktop_file, const std::string& mime) {
  // The arguments go to the program directly, without a shell, so they need no quoting; the list
  // must end with a null pointer.
  const char* argv[] = {"xdg-mime", "default", desktop_file.c_str(), mime.c_str(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // posix_spawnp returns the error number itself and does not report it through errno, hence
  // strerror(rc).
  int rc = posix_spawnp(&pid, "xdg-mime", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error{fmt::format("无法运行 xdg-mime：{}", std::strerror(rc))});
  int status = 0;
  // A signal can interrupt the wait; it is then repeated, so the child is still reaped and its
  // status known.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail(Error{fmt::format("等待 xdg-mime 失败：{}", std::strerror(errno))});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(Error{fmt::format("xdg-mime default {} {} 失败（状态 {}）", desktop_file, mime, status)});
  return {};
}

}  // namespace

std::vector<url::Url> scheme_urls(const std::vector<std::string>& argv, const std::vector<std::string>& schemes) {
  std::vector<url::Url> out;
  for (const auto& arg : argv) {
    // Flags and file paths do not parse as absolute URLs and are passed over without an error.
    auto u = url::parse(arg);
    if (!u) continue;
    for (const auto& s : schemes)
      if (u->scheme == s) {
        // The URL has been moved away, so the loop over the schemes must stop before it compares u
        // again.
        out.push_back(std::move(*u));
        break;
      }
  }
  return out;
}

std::string desktop_entry(const fs::path& exe, const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Lorvix\nExec={} %u\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
      exec_quoted(exe.string()), mime);
}

Result<void, Error> DeepLinks::register_all() const {
  if (schemes_.empty()) return {};
  auto data = os::xdg::data_home();
  if (!data) return fail(Error{"无法确定用户数据目录"});
  const fs::path dir = *data / "applications";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error{fmt::format("{}：{}", dir.string(), ec.message())});
  // The entry must be in place before xdg-mime runs, which is given only its file name.
  if (auto w = os::atomic_write(dir / kDesktopFile, desktop_entry(exe_, schemes_)); !w)
    return fail(Error{fmt::format("{}：{}", (dir / kDesktopFile).string(), w.error().message)});
  // When one scheme fails, the entry and the schemes already set stay as they are.
  for (const auto& s : schemes_) TRY(run_xdg_mime(std::string(kDesktopFile), "x-scheme-handler/" + s));
  return {};
}

Result<std::optional<std::vector<url::Url>>, Error> DeepLinks::get_current() const {
  // The program path is not a start-up URL.
  std::vector<std::string> args(argv_.empty() ? argv_.begin() : argv_.begin() + 1, argv_.end());
  auto urls = scheme_urls(args, schemes_);
  // No match gives an empty optional, never an empty list.
  if (urls.empty()) return std::optional<std::vector<url::Url>>{};
  return std::optional(std::move(urls));
}

void DeepLinks::listen_open_url(std::function<void(std::string)> callback) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(callback));
}

}  // namespace lorvix::shell::deep_link
