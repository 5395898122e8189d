/*
 * Orders the writers of an index: threads of this process queue by ticket, then the one being
 * served locks a file beside the database against other processes. Only the outermost turn of a
 * thread takes and gives back both; nested turns just move a depth count. A numbered list of
 * recently written paths is kept under the same mutex.
 */
#include "app/index/writer_gate.hpp"

#include <map>
#include <system_error>

namespace lorvix::index {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kWrittenKept = 4096;
}  // namespace

WriterGate::Turn& WriterGate::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // Without the self check this would end the very turn being assigned.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void WriterGate::Turn::release() {
  if (auto* gate = std::exchange(gate_, nullptr)) gate->release_one();
}

std::shared_ptr<WriterGate> WriterGate::of(const fs::path& db_file) {
  static std::mutex registry_mutex;
  // Never emptied: a process opens the indexes of a few libraries at most.
  static std::map<fs::path, std::shared_ptr<WriterGate>> registry;
  // The folder made canonical, which exists before its database does.
  std::error_code ec;
  fs::path folder = fs::canonical(db_file.parent_path(), ec);
  if (ec) folder = fs::absolute(db_file.parent_path(), ec).lexically_normal();
  const fs::path key = folder / db_file.filename();
  std::lock_guard lock(registry_mutex);
  auto& gate = registry[key];
  if (!gate) gate = std::make_shared<WriterGate>(lock_file_of(key));
  return gate;
}

fs::path WriterGate::lock_file_of(const fs::path& db_file) {
  fs::path lock = db_file;
  lock += ".writers";
  return lock;
}

WriterGate::Turn WriterGate::take(bool exclusive) {
  {
    std::unique_lock lock(mutex_);
    const auto self = std::this_thread::get_id();
    // A nested turn keeps the outer one's file lock as it is, whatever `exclusive` says.
    if (depth_ > 0 && holder_ == self) {
      ++depth_;
      return Turn(this);
    }
    const std::uint64_t ticket = next_ticket_++;
    turn_done_.wait(lock, [&] { return serving_ == ticket; });
    holder_ = self;
    depth_ = 1;
  }
  // Outside the gate's mutex: waiting for other processes must not keep
  // this one's writers from queueing.
  if (auto held = os::FileLock::open(lock_file_)) {
    if (exclusive ? held->lock() : held->lock_shared()) across_.emplace(std::move(*held));
  }
  return Turn(this);
}

void WriterGate::release_one() {
  {
    std::lock_guard lock(mutex_);
    if (--depth_ > 0) return;
    // Dropped before serving_ moves on, so the next holder finds across_ empty.
    across_.reset();
    holder_ = {};
    ++serving_;
  }
  // Each waiter wants its own ticket, so waking just one could wake the wrong one.
  turn_done_.notify_all();
}

std::uint64_t WriterGate::mark() {
  std::lock_guard lock(mutex_);
  return written_seq_;
}

void WriterGate::note_written(std::string_view rel_path) {
  std::lock_guard lock(mutex_);
  written_.emplace_back(++written_seq_, rel_path);
  // Trimmed in bulk: entry 8193 triggers the cut down to the latest 4096.
  if (written_.size() > 2 * kWrittenKept) written_.erase(written_.begin(), written_.end() - kWrittenKept);
}

std::optional<std::unordered_set<std::string>> WriterGate::written_since(std::uint64_t mark) {
  std::lock_guard lock(mutex_);
  // For mark 10 a front of 11 still covers everything; a front of 12 means 11 was dropped.
  if (!written_.empty() && written_.front().first > mark + 1) return std::nullopt;
  std::unordered_set<std::string> out;
  for (auto it = written_.rbegin(); it != written_.rend() && it->first > mark; ++it) out.insert(it->second);
  return out;
}

}  // namespace lorvix::index
