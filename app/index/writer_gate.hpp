// One writer at a time on each index within the process. Every write
// transaction on an index takes its turn here before it takes SQLite's write
// lock (which holds off other processes), in the order the writers came: a
// scan that commits batch after batch cannot starve a save, and no two
// connections of the process interleave a read and the write that rests on it.
// The gate also remembers which files single writers indexed lately, so that
// a scan does not prune a file that appeared after its walk.
//
// A turn also holds the lock file beside the database shared, for the whole
// transaction, in every process: an exclusive turn (the swap of a rebuilt
// index) thereby waits for every writer of every process and holds them all
// off while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/base/os/file_lock.hpp"

namespace lorvix::index {

class WriterGate {
 public:
  // Held while one write transaction runs. A thread that holds a turn gets
  // the next one at once (a write unit nested in another).
  class Turn {
   public:
    Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    void release();

   private:
    friend class WriterGate;
    explicit Turn(WriterGate* gate) : gate_(gate) {}
    WriterGate* gate_;
  };

  // The gate of the database file `db_file` (one per file and process).
  static std::shared_ptr<WriterGate> of(const std::filesystem::path& db_file);
  // The lock file beside `db_file` that its turns hold across processes.
  static std::filesystem::path lock_file_of(const std::filesystem::path& db_file);

  explicit WriterGate(std::filesystem::path lock_file) : lock_file_(std::move(lock_file)) {}

  Turn take() { return take(false); }
  // A turn that no writer of any process shares: it waits until the writers
  // of other processes are done and holds theirs off until it ends. Not
  // taken inside another turn of this gate.
  Turn take_exclusive() { return take(true); }

  // Held by a scan for its whole run: a second scan of the same index in the
  // process waits, then finds the first one's work done, and neither prunes
  // what the other indexed.
  std::unique_lock<std::mutex> scan_lock() { return std::unique_lock(scan_mutex_); }

  // Files are stamped with a rising number when a single writer indexes
  // them; `mark()` is the number now, `written_since(m)` the files indexed
  // after it, none when the list no longer reaches back that far (only the
  // latest few thousand are kept).
  std::uint64_t mark();
  void note_written(std::string_view rel_path);
  std::optional<std::unordered_set<std::string>> written_since(std::uint64_t mark);

 private:
  Turn take(bool exclusive);
  void release_one();

  const std::filesystem::path lock_file_;
  std::mutex scan_mutex_;
  std::mutex mutex_;
  std::condition_variable turn_done_;
  // Guarded by mutex_: tickets in arrival order, the holder and its depth.
  std::uint64_t next_ticket_ = 0, serving_ = 0;
  std::thread::id holder_;
  int depth_ = 0;
  // The lock file held while a turn is out (touched by its holder, and
  // released before the next turn is served); none where the folder cannot
  // hold one (a read-only disk, where nothing is written anyway).
  std::optional<os::FileLock> across_;
  std::uint64_t written_seq_ = 0;
  std::vector<std::pair<std::uint64_t, std::string>> written_;
};

}  // namespace lorvix::index
