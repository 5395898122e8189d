// Events between pages and the application: which window's page listens to
// which event names, the application's own listeners for events that pages
// emit, and the queue of deliveries that the shell hands to the pages in
// batches. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/bridge.hpp"

namespace lorvix::shell {

// An event a page emitted: its name, its payload and the label of the window
// it came from, as the shell knows it (never a label from the payload).
using AppEventHandler = std::function<void(const std::string& event, const nlohmann::json& payload,
                                           const std::string& source)>;

class EventHub {
 public:
  struct Delivery {
    std::string window;
    bridge::PageEvent event;
  };

  // Page listeners (the bridge's listen and unlisten), per window.
  void listen(std::string_view window, std::string_view event, std::uint64_t id);
  void unlisten(std::string_view window, std::string_view event, std::uint64_t id);
  // The window's page is gone (reloaded, navigated, closed).
  void forget(std::string_view window);
  bool listens(std::string_view window, std::string_view event) const;
  // The windows whose page listens to `event`.
  std::vector<std::string> listeners_of(std::string_view event) const;

  // The application's listeners: called, on the shell's main thread, for
  // every event a page emits under that name.
  std::uint64_t listen_any(std::string event, AppEventHandler handler);
  void unlisten_any(std::uint64_t id);
  void notify_app(const std::string& event, const nlohmann::json& payload, const std::string& source) const;

  // Queues a delivery; true when the queue was empty (a flush must be
  // scheduled). take() empties it, keeping the order of arrival.
  bool queue(Delivery delivery);
  std::vector<Delivery> take();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>>
      page_listeners_;  // window -> event -> listener ids; guarded by mutex_
  std::map<std::uint64_t, std::pair<std::string, AppEventHandler>> app_listeners_;  // guarded by mutex_
  std::uint64_t next_app_listener_ = 1;                                           // guarded by mutex_
  std::vector<Delivery> pending_;                                                 // guarded by mutex_
};

}  // namespace lorvix::shell
