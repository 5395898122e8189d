// A ring of line slots under one mutex. Loggers copy their line before they
// take the lock and only move it into a slot under it, so the lock is held
// for a few pointer moves; the thread takes one line at a time and writes it
// with the lock released.
#include "app/logging/background.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace lorvix::logging::background {

struct Shared {
  explicit Shared(std::unique_ptr<sink::LineWriter> w, std::size_t capacity)
      : slots(capacity), downstream(std::move(w)) {}

  std::mutex mutex;
  std::condition_variable has_line;  // the thread waits for a line or the stop
  std::condition_variable has_room;  // the releasing thread waits for room
  std::condition_variable has_ended;
  std::vector<std::string> slots;  // guarded by mutex, as are the fields up to `ended`
  std::size_t head = 0;
  std::size_t count = 0;
  bool stopping = false;  // no more lines are taken; the thread ends once the queue is empty
  bool thread_waiting = false;
  bool releaser_waiting = false;
  bool ended = false;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> written{0};
  std::unique_ptr<sink::LineWriter> downstream;  // owned by the thread
};

namespace {

void run(const std::shared_ptr<Shared>& s) {
  const std::size_t capacity = s->slots.size();
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(s->mutex);
      while (s->count == 0 && !s->stopping) {
        s->thread_waiting = true;
        s->has_line.wait(lock);
        s->thread_waiting = false;
      }
      if (s->count == 0) break;
      line = std::move(s->slots[s->head]);
      s->head = (s->head + 1) % capacity;
      --s->count;
      if (s->releaser_waiting) s->has_room.notify_one();
    }
    try {
      s->downstream->write_all(line);  // a failed line is simply lost
    } catch (...) {
    }
    s->written.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard lock(s->mutex);
  s->ended = true;
  s->has_ended.notify_all();
}

}  // namespace

void NonBlockingWriter::write_all(std::string_view line) {
  std::string copy(line);  // allocate before taking the lock
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (s.stopping) return;
  if (s.count == s.slots.size()) {
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  s.slots[(s.head + s.count) % s.slots.size()] = std::move(copy);
  ++s.count;
  bool wake = s.thread_waiting;
  lock.unlock();
  if (wake) s.has_line.notify_one();
}

WriterGuard::WriterGuard(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

WriterGuard::~WriterGuard() {
  using namespace std::chrono_literals;
  Shared& s = *shared_;
  bool ended = false;
  {
    std::unique_lock lock(s.mutex);
    s.releaser_waiting = true;
    bool room = s.has_room.wait_for(lock, 100ms, [&] { return s.count < s.slots.size(); });
    s.releaser_waiting = false;
    s.stopping = true;
    s.has_line.notify_one();
    if (room) ended = s.has_ended.wait_for(lock, 1s, [&] { return s.ended; });
  }
  // A writer stuck on the disk must not hold up the caller: the thread keeps
  // its own reference and finishes alone.
  if (ended) thread_.join();
  else thread_.detach();
}

std::uint64_t WriterGuard::dropped() const { return shared_->dropped.load(std::memory_order_relaxed); }
std::uint64_t WriterGuard::written() const { return shared_->written.load(std::memory_order_relaxed); }

Started start(std::unique_ptr<sink::LineWriter> downstream, std::size_t capacity) {
  auto shared = std::make_shared<Shared>(std::move(downstream), capacity == 0 ? 1 : capacity);
  std::thread thread([shared] {
    pthread_setname_np(pthread_self(), "log-writer");
    run(shared);
  });
  return Started{std::make_unique<NonBlockingWriter>(shared), std::make_unique<WriterGuard>(shared, std::move(thread))};
}

}  // namespace lorvix::logging::background
