// The sandbox every external tool runs in: no network, the system folders
// read-only, a few named folders readable, one folder writable, an
// environment of exactly the given pairs. The rest of the code asks this
// interface for the command line that starts a tool inside it; the Linux
// implementation is bubblewrap.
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

// One tool run inside the sandbox. Folders are mounted at their own paths;
// read folders that do not exist are left out.
struct Request {
  fs::path tool;
  std::vector<std::string> args;
  fs::path cwd;
  std::vector<fs::path> read_dirs;
  std::vector<fs::path> write_dirs;
  Env env;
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
