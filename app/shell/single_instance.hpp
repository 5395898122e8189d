// One copy of the desktop application at a time. The first copy holds an
// flock on a lock file in a private folder (0700, under $XDG_RUNTIME_DIR or
// else a temporary folder of the user's own) and listens on a Unix socket
// beside it; a later launch that finds the lock taken hands its argument
// list and working folder over that socket and ends. The kernel drops the
// lock with its holder, so a killed first copy never blocks the next start.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/base/os/file_lock.hpp"
#include "app/base/os/unique_fd.hpp"
#include "app/shell/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::shell::single_instance {

struct Launch {
  std::vector<std::string> argv;  // the program path first
  std::string cwd;
};

// Called on the listener thread once per later launch.
using Callback = std::function<void(Launch)>;

// The first copy's lock and listener; the listener stops with it.
class Instance {
 public:
  Instance(os::FileLock lock, os::UniqueFd listener, std::filesystem::path socket_path, Callback callback);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

 private:
  void listen_loop();

  os::FileLock lock_;
  os::UniqueFd listener_;
  os::UniqueFd wake_read_, wake_write_;
  std::filesystem::path socket_path_;
  Callback callback_;
  std::thread thread_;  // accepts and reads hand-overs; joined by the destructor
};

struct HandedOver {};

// The first copy gets its Instance; a later one hands `self` to the running
// copy and gets HandedOver.
Result<std::variant<std::unique_ptr<Instance>, HandedOver>, Error> acquire(const std::filesystem::path& dir,
                                                                           const Launch& self, Callback callback);

// $XDG_RUNTIME_DIR/<identifier>, else <temp>/<identifier>-<uid>.
std::filesystem::path default_dir(std::string_view identifier);

// The hand-over's bytes, and their reading back (none when malformed or larger than the cap).
std::string encode(const Launch& launch);
std::optional<Launch> decode(std::string_view bytes);

}  // namespace lorvix::shell::single_instance
