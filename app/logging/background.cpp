// A bounded ring of line slots that loggers fill without a lock: each slot
// carries a sequence number that says whose turn it is (a logger's or the
// thread's), loggers claim slots with one compare-and-swap, and the one
// thread reads them in order. The thread sleeps on a futex only when the
// ring is empty, and a logger wakes it only when it says it sleeps.
#include "app/logging/background.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace lorvix::logging::background {

struct Shared {
  struct Slot {
    std::atomic<std::size_t> seq;  // == position: free for a logger; == position + 1: holds a line
    std::string line;
  };

  Shared(std::unique_ptr<sink::LineWriter> w, std::size_t cap) : capacity(cap), slots(cap), downstream(std::move(w)) {
    for (std::size_t i = 0; i < cap; ++i) slots[i].seq.store(i, std::memory_order_relaxed);
  }

  // A logger's side: false when the ring is full.
  bool try_push(std::string& line) {
    std::size_t pos = tail.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots[pos % capacity];
      std::size_t seq = slot.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq - pos);
      if (diff == 0) {
        if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          slot.line = std::move(line);
          slot.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // the slot still holds the line of the previous round
      } else {
        pos = tail.load(std::memory_order_relaxed);
      }
    }
  }

  // The thread's side: false when the next slot holds no line yet.
  bool try_pop(std::string& out) {
    Slot& slot = slots[head % capacity];
    if (slot.seq.load(std::memory_order_acquire) != head + 1) return false;
    out = std::move(slot.line);
    slot.seq.store(head + capacity, std::memory_order_release);
    ++head;
    return true;
  }

  bool full() const {
    std::size_t pos = tail.load(std::memory_order_relaxed);
    return slots[pos % capacity].seq.load(std::memory_order_acquire) != pos;
  }

  void wake() {
    wakeups.fetch_add(1, std::memory_order_release);
    wakeups.notify_one();
  }

  const std::size_t capacity;
  std::vector<Slot> slots;
  alignas(std::hardware_destructive_interference_size) std::atomic<std::size_t> tail{0};  // next position to claim
  alignas(std::hardware_destructive_interference_size) std::size_t head = 0;  // owned by the thread
  std::atomic<bool> sleeping{false};
  std::atomic<std::uint32_t> wakeups{0};
  std::atomic<bool> stopping{false};  // no more lines are taken; the thread ends once the ring is empty
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> written{0};
  std::unique_ptr<sink::LineWriter> downstream;  // owned by the thread

  std::mutex end_mutex;
  std::condition_variable has_ended;
  bool ended = false;  // guarded by end_mutex
};

namespace {

void write_line(Shared& s, const std::string& line) {
  try {
    s.downstream->write_all(line);  // a failed line is simply lost
  } catch (...) {
  }
  s.written.fetch_add(1, std::memory_order_relaxed);
}

void run(Shared& s) {
  std::string line;
  for (;;) {
    if (s.try_pop(line)) {
      write_line(s, line);
      continue;
    }
    if (s.stopping.load(std::memory_order_acquire)) {
      if (s.try_pop(line)) {
        write_line(s, line);
        continue;
      }
      break;
    }
    // Announce the sleep, then look once more: a logger that filled a slot
    // before seeing the announcement is found here, one after it wakes us.
    std::uint32_t seen = s.wakeups.load(std::memory_order_acquire);
    s.sleeping.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!s.try_pop(line)) {
      if (!s.stopping.load(std::memory_order_acquire)) s.wakeups.wait(seen, std::memory_order_acquire);
      s.sleeping.store(false, std::memory_order_relaxed);
      continue;
    }
    s.sleeping.store(false, std::memory_order_relaxed);
    write_line(s, line);
  }
  std::lock_guard lock(s.end_mutex);
  s.ended = true;
  s.has_ended.notify_all();
}

}  // namespace

void NonBlockingWriter::write_all(std::string_view line) { write_owned(std::string(line)); }

void NonBlockingWriter::write_owned(std::string line) {
  Shared& s = *shared_;
  if (s.stopping.load(std::memory_order_relaxed)) return;
  if (!s.try_push(line)) {
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (s.sleeping.load(std::memory_order_relaxed)) s.wake();
}

WriterGuard::WriterGuard(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

WriterGuard::~WriterGuard() {
  using namespace std::chrono_literals;
  Shared& s = *shared_;
  // The stop request needs room in the queue like a line.
  auto deadline = std::chrono::steady_clock::now() + 100ms;
  bool room = !s.full();
  while (!room && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    room = !s.full();
  }
  s.stopping.store(true, std::memory_order_release);
  s.wake();
  bool ended = false;
  if (room) {
    std::unique_lock lock(s.end_mutex);
    ended = s.has_ended.wait_for(lock, 1s, [&] { return s.ended; });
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
    run(*shared);
  });
  return Started{std::make_unique<NonBlockingWriter>(shared), std::make_unique<WriterGuard>(shared, std::move(thread))};
}

}  // namespace lorvix::logging::background
