// What the web import window tests share: a loopback page server that
// answers from a table of pages (404 for the rest) and keeps the target of
// every request it was sent, and the library folder of the desktop user.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/base/net/testing/test_http_server.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::desktop::testing {

class RecordingPages {
 public:
  RecordingPages()
      : server_([this](const test_http_server::Request& r) {
          std::lock_guard lock(mu_);
          seen_.push_back(r.target);
          auto it = pages_.find(r.target);
          if (it == pages_.end()) return test_http_server::Response::text("missing", 404);
          test_http_server::Response out = test_http_server::Response::text(it->second.first);
          out.headers = {{"Content-Type", it->second.second}};
          return out;
        }) {}

  void page(const std::string& target, std::string body, std::string type = "text/html; charset=utf-8") {
    std::lock_guard lock(mu_);
    pages_[target] = {std::move(body), std::move(type)};
  }
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;  // guarded by mu_: body, type
  std::vector<std::string> seen_;                                      // guarded by mu_
  test_http_server::Server server_;
};

// The user's library folder: a library with nothing in it.
inline std::filesystem::path empty_library(const test_support::DesktopUser& user) {
  return test_support::mark_library(user.dir() / "library");
}

}  // namespace lorvix::desktop::testing
