// The process-wide sink slot and the ring, writer and capturing sinks.
#include "app/logging/sink.hpp"

#include <cstdio>
#include <optional>
#include <shared_mutex>

namespace lorvix::logging::sink {
namespace {

// Read for every record from every thread, written at start-up: readers
// must not queue behind each other.
std::shared_mutex g_slot_mutex;
std::shared_ptr<Sink> g_slot;  // guarded by g_slot_mutex

}  // namespace

void install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_slot_mutex);
  g_slot = std::move(sink);
}

bool install_default(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_slot_mutex);
  if (g_slot) return false;
  g_slot = std::move(sink);
  return true;
}

std::shared_ptr<Sink> current() {
  std::shared_lock lock(g_slot_mutex);
  return g_slot;
}

void StderrWriter::write_all(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSink::LogSink(std::unique_ptr<LineWriter> writer, std::shared_ptr<Ring> ring, std::size_t capacity)
    : writer_(std::move(writer)), ring_(ring ? std::move(ring) : std::make_shared<Ring>()), capacity_(capacity) {}

void LogSink::write_entry(entry::LogEntry e) {
  std::string line = e.to_jsonl_line() + "\n";
  std::optional<entry::LogEntry> oldest;  // freed after the lock is released
  {
    std::lock_guard lock(ring_->mutex);
    if (ring_->entries.size() >= capacity_ && !ring_->entries.empty()) {
      oldest = std::move(ring_->entries.front());
      ring_->entries.pop_front();
    }
    ring_->entries.push_back(std::move(e));
  }
  // The ring's lock is released before the writer's: the two are never held together.
  std::lock_guard lock(writer_mutex_);
  if (writer_) writer_->write_owned(std::move(line));
}

void CapturingSink::write_entry(entry::LogEntry e) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(e));
}

std::vector<entry::LogEntry> CapturingSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CapturingSink>()), previous_(current()) { install(sink_); }

ScopedCapture::~ScopedCapture() { install(previous_); }

}  // namespace lorvix::logging::sink
