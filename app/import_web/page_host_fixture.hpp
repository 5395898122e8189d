// What the web import tests share: a loopback page server reached under
// public-looking names, and a window host that behaves as the shell's does
// (a window per label, the document read through the scheme handler, result
// events delivered to every listener from another thread, with the shell's
// sender label), whose page reports what the test tells it to.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/net/http_agent.hpp"
#include "app/base/net/testing/test_http_server.hpp"
#include "app/import_web/web.hpp"

namespace lorvix::import::web::testing {

namespace server = ::lorvix::test_http_server;

// Pages by path, on a server that every name given to `route` reaches.
class PageServer {
 public:
  PageServer()
      : server_([this](const server::Request& r) {
          std::lock_guard lock(mu_);
          const std::string path = r.target.substr(0, r.target.find('?'));
          seen_.push_back(path);
          auto it = pages_.find(path);
          return it == pages_.end() ? server::Response::text("missing", 404) : it->second;
        }) {}

  void page(const std::string& path, server::Response response) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(response);
  }
  static server::Response html(std::string body, std::string type = "text/html; charset=utf-8") {
    server::Response r = server::Response::text(std::move(body));
    r.headers = {{"Content-Type", std::move(type)}};
    return r;
  }
  // `origin` ("http://name.test") served here; `pinned`: the name only
  // resolves to loopback, so the guard refuses it.
  void route(const std::string& origin, bool pinned = false) {
    auto r = http_agent::testing::Route::map_http(
        origin, server_.port(), pinned ? http_agent::testing::Route::Peer::pinned : http_agent::testing::Route::Peer::allowed);
    ASSERT_TRUE(r) << r.error();
    routes_.push_back(std::move(*r));
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t requests() const { return server_.requests(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, server::Response> pages_;  // guarded by mu_
  std::vector<std::string> seen_;                  // guarded by mu_
  server::Server server_;
  std::vector<http_agent::testing::Route> routes_;
};

class PageHost final : public ExtractionHost {
 public:
  struct Opened {
    Window window;
    SchemeAnswer document;  // what the scheme answered for the window's address
  };
  // What the page does once opened: the events it sends as (payload, sender).
  using Page = std::function<std::vector<std::pair<std::string, std::string>>(const Opened&)>;

  explicit PageHost(Page page = {}) : page_(std::move(page)) {}
  ~PageHost() override {
    for (auto& t : threads_) t.join();
  }

  // A page that reports `payload` under its own label.
  static Page reporting(WebPayload payload) {
    return [payload](const Opened& o) {
      return std::vector<std::pair<std::string, std::string>>{{event(o.window.label, payload), o.window.label}};
    };
  }
  static std::string event(const std::string& label, const WebPayload& p) {
    nlohmann::json images = nlohmann::json::array();
    for (const auto& i : p.images) images.push_back({{"url", i.url}, {"filename", i.filename}});
    return nlohmann::json{{"label", label}, {"payload", {{"text", p.text}, {"images", images}, {"title", p.title}}}}
        .dump();
  }

  Result<void> open_hidden(Window window) override {
    if (fail_open_) return fail(*fail_open_);
    const std::string path = window.url.substr(window.url.find("/", std::string_view("import-web://").size()));
    Opened o{std::move(window), protocol_handler(path)};
    std::vector<std::pair<std::string, std::string>> events = page_ ? page_(o) : decltype(events){};
    {
      std::lock_guard lock(mu_);
      opened_.push_back(o);
      open_.push_back(o.window.label);
    }
    threads_.emplace_back([this, events = std::move(events)] {
      for (const auto& [text, sender] : events) deliver(text, sender);
    });
    return {};
  }
  std::uint64_t listen(Listener listener) override {
    std::lock_guard lock(mu_);
    listeners_[++next_] = std::move(listener);
    return next_;
  }
  void unlisten(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }
  void close(const std::string& label) override {
    std::lock_guard lock(mu_);
    std::erase(open_, label);
    closed_.push_back(label);
  }

  void deliver(const std::string& text, const std::string& sender) {
    std::vector<Listener> now;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, l] : listeners_) now.push_back(l);
    }
    for (auto& l : now) l(text, sender);
  }
  void fail_open(std::string why) { fail_open_ = std::move(why); }

  std::vector<Opened> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> open_windows() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  std::vector<std::string> closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t listeners() const {
    std::lock_guard lock(mu_);
    return listeners_.size();
  }

 private:
  Page page_;
  std::optional<std::string> fail_open_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Listener> listeners_;  // guarded by mu_
  std::uint64_t next_ = 0;                       // guarded by mu_
  std::vector<Opened> opened_;                   // guarded by mu_
  std::vector<std::string> open_;                // guarded by mu_
  std::vector<std::string> closed_;              // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace lorvix::import::web::testing
