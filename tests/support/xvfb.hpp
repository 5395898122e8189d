// Test support: a private X display (Xvfb) for tests that open real windows.
// It picks a free display number itself and goes away with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/budgets.hpp"
#include "tests/support/child_process.hpp"

namespace lorvix::test_support {

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ChildProcess::Options o;
    o.env = {"PATH=/usr/bin:/bin"};
    o.keep_fd = fds[1];
    server_ = std::make_unique<ChildProcess>(
        "Xvfb", std::vector<std::string>{"-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, o);
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    std::string number;
    const int limit_ms = static_cast<int>(std::chrono::milliseconds(budget::kServerStart).count());
    while (::poll(&p, 1, limit_ms) == 1) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

}  // namespace lorvix::test_support
