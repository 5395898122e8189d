// The sandbox every external tool runs in: no network, the system folders
// read-only, and of everything else only the files and folders a run names,
// each at a fixed path inside that says nothing of where it lies on the
// host; an environment of exactly the given pairs. The rest of the code asks
// this interface for the command line that starts a tool inside it; the
// Linux implementation is bubblewrap.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvix::sandbox {

namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;

// A program to start: path, arguments after it, working folder, the whole
// environment.
struct Command {
  fs::path program;
  std::vector<std::string> args;
  fs::path cwd;
  Env env;
};

// A host file or folder the tool sees at `inside`. A read-only one that
// does not exist is left out; a writable one must exist.
struct Mount {
  fs::path host;
  fs::path inside;
  bool writable = false;
};

// One tool run inside the sandbox. Mounts are made in order, so a mount
// inside another one's folder comes after it. There is no /proc, and of
// /dev only the null device, for a tool that sends its output there.
struct Request {
  fs::path tool;
  std::vector<std::string> args;
  fs::path cwd;  // inside
  std::vector<Mount> mounts;
  Env env;
  bool dev_null = false;
};

class Sandbox {
 public:
  virtual ~Sandbox() = default;

  // The program that sets the sandbox up and then runs the tool.
  virtual const fs::path& launcher() const = 0;

  // The command that runs `request` inside the sandbox.
  virtual Command wrap(const Request& request) const = 0;

  // Whether a run's standard error says the launcher itself failed before
  // the tool started.
  virtual bool launcher_failed(std::string_view stderr_bytes) const = 0;
};

// The sandbox of this platform.
const Sandbox& platform();

}  // namespace lorvix::sandbox
