// A loopback stand-in for the maker's cloud API as the AI log code meets it:
// POST /ai/logs and GET /admin/ai-logs, reached from a fixed base through an
// http_agent route, with LORVIX_CLOUD_API_BASE pointing there (with trailing
// slashes, which the callers strip) while it lives. Every request is
// recorded; `answer` sets the status, body and delay of later answers.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/net/http_agent.hpp"
#include "app/base/net/testing/test_http_server.hpp"

namespace lorvix::cloud_fake {

inline constexpr const char* kBase = "https://cloud.lorvix.test";

class CloudFake {
 public:
  CloudFake()
      : server_([this](const test_http_server::Request& r) {
          std::lock_guard lock(mu_);
          requests_.push_back(r);
          test_http_server::Response out = answer_;
          out.headers.emplace_back("Content-Type", "application/json");
          return out;
        }),
        route_(*http_agent::testing::Route::create(kBase, server_.base_url())) {
    if (const char* old = ::getenv("LORVIX_CLOUD_API_BASE")) saved_ = old;
    ::setenv("LORVIX_CLOUD_API_BASE", (std::string(kBase) + "//").c_str(), 1);
    answer_.body = "[]";
  }
  ~CloudFake() {
    if (saved_) ::setenv("LORVIX_CLOUD_API_BASE", saved_->c_str(), 1);
    else ::unsetenv("LORVIX_CLOUD_API_BASE");
  }
  CloudFake(const CloudFake&) = delete;
  CloudFake& operator=(const CloudFake&) = delete;

  void answer(int status, std::string body = "", std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    answer_.status = status;
    answer_.body = std::move(body);
    answer_.delay = delay;
  }
  std::vector<test_http_server::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<test_http_server::Request> requests_;  // guarded by mu_
  test_http_server::Response answer_;                // guarded by mu_
  std::optional<std::string> saved_;
  test_http_server::Server server_;
  http_agent::testing::Route route_;
};

}  // namespace lorvix::cloud_fake
