/*
 * Keeps track of who listens to which event and holds deliveries until they are flushed. Page
 * listeners are ids stored by window and event, application listeners are handlers stored by id,
 * and both share one mutex with the queue. The hub runs no page script itself: queue says when a
 * flush is due and take hands over the batch.
 */
#include "app/shell/events.hpp"

namespace lorvix::shell {

void EventHub::listen(std::string_view window, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  page_listeners_[std::string(window)][std::string(event)].insert(id);
}

void EventHub::unlisten(std::string_view window, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto w = page_listeners_.find(window);
  if (w == page_listeners_.end()) return;
  auto e = w->second.find(event);
  if (e == w->second.end()) return;
  e->second.erase(id);
  // An event without ids must go, because listens and listeners_of test only whether the entry
  // exists.
  if (e->second.empty()) w->second.erase(e);
}

void EventHub::forget(std::string_view window) {
  std::lock_guard lock(mutex_);
  if (auto w = page_listeners_.find(window); w != page_listeners_.end()) page_listeners_.erase(w);
}

bool EventHub::listens(std::string_view window, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto w = page_listeners_.find(window);
  return w != page_listeners_.end() && w->second.find(event) != w->second.end();
}

std::vector<std::string> EventHub::listeners_of(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [window, events] : page_listeners_)
    if (events.find(event) != events.end()) out.push_back(window);
  return out;
}

std::uint64_t EventHub::listen_any(std::string event, AppEventHandler handler) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_app_listener_++;
  app_listeners_.emplace(id, std::pair(std::move(event), std::move(handler)));
  return id;
}

void EventHub::unlisten_any(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  app_listeners_.erase(id);
}

void EventHub::notify_app(const std::string& event, const nlohmann::json& payload, const std::string& source) const {
  // The handlers are copied first, so one that is removed during the round may still be called
  // once.
  std::vector<AppEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : app_listeners_)
      if (entry.first == event) handlers.push_back(entry.second);
  }
  // Called without the lock: a handler may unlisten itself.
  for (const auto& h : handlers) h(event, payload, source);
}

bool EventHub::queue(Delivery delivery) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(delivery));
  // True only for the delivery that found the queue empty, so a batch causes one flush.
  return pending_.size() == 1;
}

std::vector<EventHub::Delivery> EventHub::take() {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> out;
  // The swap empties the queue under the lock, and the next delivery asks for a flush again.
  out.swap(pending_);
  return out;
}

}  // namespace lorvix::shell
