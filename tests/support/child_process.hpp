// Test support: a child process that runs alongside the test (a program
// under test that keeps running, a display server), with its standard output
// and error in files, a bounded wait and a kill. The destructor kills and
// reaps a child that is still running. Header-only, for *_test.cpp files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/budgets.hpp"
#include "tests/support/clock_env.hpp"

namespace lorvix::test_support {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> env;  // the whole environment, "NAME=value" (and a shifted clock's)
    std::filesystem::path cwd = ".";
    std::filesystem::path out = "/dev/null";
    std::filesystem::path err = "/dev/null";
    int keep_fd = -1;  // handed to the child as descriptor 3
    int in_fd = -1;    // its standard input (a pipe the test writes); /dev/null without
  };

  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args, const Options& o) {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = with_shifted_clock(o.env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (o.in_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, o.in_fd, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o.keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, o.keep_fd, 3);
    posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a kill ends what it started too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawnp(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      kill(SIGKILL);
      wait_for(budget::kProcessExit);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status (128 + signal when killed), or none if it still runs after `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Whatever it left running in its group goes too.
        ::kill(-pid_, SIGKILL);
        return status_;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void kill(int sig) {
    if (pid_ > 0 && !status_) ::kill(-pid_, sig);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace lorvix::test_support
