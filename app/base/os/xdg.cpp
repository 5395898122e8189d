/*
 * Works out the user's base folders from the environment, with the password database as the last
 * resort for the home folder. The config, data and cache folders share under_home(), which tries
 * the variable and then home(). Nothing is created or looked for on disk.
 */
#include "app/base/os/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace lorvix::os::xdg {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value fails here too, its first character being the terminator.
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> under_home(const char* name, const char* fallback) {
  if (auto v = absolute_env(name)) return v;
  if (auto h = home()) return *h / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to give.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry yields 0 and a null `found`, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir) {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

std::optional<fs::path> config_home() { return under_home("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> data_home() { return under_home("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> cache_home() { return under_home("XDG_CACHE_HOME", ".cache"); }
std::optional<fs::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace lorvix::os::xdg
