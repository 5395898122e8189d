// The background log writer: loggers hand lines to a bounded queue without
// ever waiting, and one thread of its own passes them in order to the file
// writer. A full queue drops the new line and counts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "app/logging/sink.hpp"

namespace lorvix::logging::background {

inline constexpr std::size_t kQueueLines = 128'000;

struct Shared;

// The loggers' side; any thread may write.
class NonBlockingWriter final : public sink::LineWriter {
 public:
  explicit NonBlockingWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void write_all(std::string_view line) override;
  void write_owned(std::string line) override;

 private:
  std::shared_ptr<Shared> shared_;
};

// Owns the thread. Releasing it asks the thread to write what was queued and
// end: at most 100 ms waiting for room for the request, then at most 1 s for
// the thread; after that the thread is left to finish on its own.
class WriterGuard {
 public:
  explicit WriterGuard(std::shared_ptr<Shared> shared, std::thread thread);
  ~WriterGuard();
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;

  // Lines dropped because the queue was full.
  std::uint64_t dropped() const;
  // Lines the thread has handed to the downstream writer.
  std::uint64_t written() const;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

struct Started {
  std::unique_ptr<NonBlockingWriter> writer;
  std::unique_ptr<WriterGuard> guard;
};

// Starts the thread over `downstream`, which only that thread uses from now on.
Started start(std::unique_ptr<sink::LineWriter> downstream, std::size_t capacity = kQueueLines);

}  // namespace lorvix::logging::background
