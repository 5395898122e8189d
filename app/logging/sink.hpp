// Where log entries go: one process-wide sink that the program installs
// (none by default, so nothing is written), the ring-and-writer sink of the
// log files, and a capturing sink for tests.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/logging/entry.hpp"

namespace lorvix::logging::sink {

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread.
  virtual void write_entry(entry::LogEntry e) = 0;
};

// The installed sink, or null (entries are dropped). Safe from any thread.
void install(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current();
// Installs `sink` only when no sink is installed yet; false otherwise.
bool install_default(std::shared_ptr<Sink> sink);

// A byte sink that takes whole lines (the background writer).
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write_all(std::string_view line) = 0;
  // The same for a line the caller gives away, so a writer that keeps it
  // need not copy it.
  virtual void write_owned(std::string line) { write_all(line); }
};

// Writes lines to standard error, for a program that asks for it.
class StderrWriter final : public LineWriter {
 public:
  void write_all(std::string_view line) override;
};

struct Ring {
  std::mutex mutex;
  std::deque<entry::LogEntry> entries;  // guarded by mutex
};

// Keeps the last `capacity` entries in the ring and writes each as one line.
class LogSink final : public Sink {
 public:
  static constexpr std::size_t kCapacity = 1000;

  LogSink(std::unique_ptr<LineWriter> writer, std::shared_ptr<Ring> ring, std::size_t capacity = kCapacity);
  void write_entry(entry::LogEntry e) override;
  const std::shared_ptr<Ring>& recent_entries() const { return ring_; }

 private:
  std::mutex writer_mutex_;
  std::unique_ptr<LineWriter> writer_;  // guarded by writer_mutex_
  std::shared_ptr<Ring> ring_;
  std::size_t capacity_;
};

// Collects entries in memory.
class CapturingSink final : public Sink {
 public:
  void write_entry(entry::LogEntry e) override;
  std::vector<entry::LogEntry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<entry::LogEntry> entries_;  // guarded by mutex_
};

// Installs a capturing sink for its lifetime and restores the previous one.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<entry::LogEntry> entries() const { return sink_->entries(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace lorvix::logging::sink
