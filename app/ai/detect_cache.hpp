// The stores of the local-server detection: answers kept 30 seconds on a
// monotonic clock that tests replace by a manual one (the LM Studio token
// memo uses the same clock and age rule).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace lorvix::ai::detect_cache {

using TimePoint = std::chrono::steady_clock::time_point;

// How long a detection answer or a token check is reused.
inline constexpr std::chrono::seconds kFreshFor{30};

TimePoint now();

// Younger than kFreshFor; a clock that reads earlier than `stored` counts as no time passed.
inline bool fresh(TimePoint stored, TimePoint at) { return at < stored || at - stored < kFreshFor; }

// Answers by key, each with the instant it was stored. Callers get copies;
// the lock is held only for a lookup or a change, never across a request.
template <class Key, class Answer>
class Store {
 public:
  std::optional<Answer> fresh_answer(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !fresh(it->second.at, now())) return std::nullopt;
    return *it->second.answer;
  }
  void put(Key key, Answer answer) {
    auto shared = std::make_shared<const Answer>(std::move(answer));
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::move(key), Entry{.answer = std::move(shared), .at = now()});
  }
  template <class Pred>
  void erase_if(Pred pred) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const auto& e) { return pred(e.first); });
  }

 private:
  struct Entry {
    std::shared_ptr<const Answer> answer;
    TimePoint at;
  };
  std::mutex mu_;  // guards entries_
  std::map<Key, Entry> entries_;
};

namespace testing {

// While it lives, now() reads this clock, which moves only when told.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void advance(std::chrono::steady_clock::duration d);
  void set(TimePoint t);
  TimePoint now() const;

 private:
  std::atomic<std::chrono::steady_clock::rep> ticks_;  // read from any thread
};

}  // namespace testing

}  // namespace lorvix::ai::detect_cache
