// The process-wide sink slot and the ring, writer and capturing sinks.
#include "app/logging/sink.hpp"

#include <cstdio>

namespace lorvix::logging::sink {
namespace {

std::mutex g_slot_mutex;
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
  std::lock_guard lock(g_slot_mutex);
  return g_slot;
}

void StderrWriter::write_all(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSink::LogSink(std::unique_ptr<LineWriter> writer, std::shared_ptr<Ring> ring, std::size_t capacity)
    : writer_(std::move(writer)), ring_(ring ? std::move(ring) : std::make_shared<Ring>()), capacity_(capacity) {}

void LogSink::write_entry(entry::LogEntry e) {
  std::string line = e.to_jsonl_line() + "\n";
  {
    std::lock_guard lock(ring_->mutex);
    while (ring_->entries.size() >= capacity_ && !ring_->entries.empty()) ring_->entries.pop_front();
    ring_->entries.push_back(std::move(e));
  }
  // The ring's lock is released before the writer's: the two are never held together.
  std::lock_guard lock(writer_mutex_);
  if (writer_) writer_->write_all(line);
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
