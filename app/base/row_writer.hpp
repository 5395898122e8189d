// The one writer of a log database in this process: callers hand it rows
// and go on; its thread writes them in order, one transaction and so one
// sync per batch. The queue is bounded and a full one makes the caller wait:
// a row is never dropped. Stopping drains and commits what is queued; a row
// handed over after that is written at once on the caller's thread.
//
// A kill loses at most the rows not yet committed: the batch being written
// and what waits behind it, never more than `capacity` rows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/base/runtime.hpp"
#include "app/base/sqlite.hpp"
#include "core/base/result.hpp"

namespace lorvix::row_writer {

// One row's statements, run inside the batch's transaction. The connection
// is null when the database could not be opened for this batch (the row is
// then lost, as a failed log write is; the row may still skip what follows
// from it).
using Row = std::function<void(sqlite::Connection*)>;

// Opens the database; called on the writer's thread before the first batch
// and again before the next batch after a failure.
using Open = std::function<Result<sqlite::Connection>()>;

struct Options {
  std::size_t capacity = 4096;  // rows handed over and not yet committed, at most
  std::size_t batch_rows = 512;
  // How long a batch stays open for more rows after its first.
  std::chrono::microseconds batch_window{2000};
  // Rows written after the queue is drained at stop (stamps kept in memory).
  std::function<std::vector<Row>()> final_rows;
};

// Writes one batch, rows in order, in one transaction. For a store whose
// connection is owned elsewhere and used under its own lock.
using WriteBatch = std::function<void(std::vector<Row>& rows)>;

// Runs `rows` in one transaction on `conn` (each row alone when the
// transaction cannot be begun); false when the commit failed.
bool write_in_transaction(sqlite::Connection& conn, std::vector<Row>& rows);

class Writer final : public runtime::Service {
  struct Key {};

 public:
  static std::shared_ptr<Writer> start(Open open, Options options = {});
  static std::shared_ptr<Writer> start(WriteBatch write_batch, Options options = {});
  Writer(Key, Open open, WriteBatch write_batch, Options options);
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `row`, waiting while `capacity` rows are outstanding. From the
  // writer's own thread (a row that hands on to another writer's database
  // is fine; to this one it would wait for itself) and after stop the row
  // is written at once.
  void push(Row row);
  // Returns when every row pushed before it is committed.
  void flush();
  // Drains the queue, commits, runs the final rows and joins the thread.
  // Safe to call more than once.
  void stop() override;
  bool stopping() const;

  std::uint64_t committed() const;  // rows written so far (failed ones included)
  std::uint64_t batches() const;

 private:
  static std::shared_ptr<Writer> launch(std::shared_ptr<Writer> writer);
  void run();
  void write(std::vector<Row>& rows);

  const Open open_;
  const WriteBatch write_batch_;
  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Row> queue_;        // guarded by mutex_
  std::size_t in_flight_ = 0;    // taken by the thread, not yet committed; guarded by mutex_
  std::uint64_t pushed_ = 0;     // guarded by mutex_
  std::uint64_t committed_ = 0;  // guarded by mutex_
  std::uint64_t batches_ = 0;    // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  bool ended_ = false;           // the thread took its last row; guarded by mutex_
  std::thread::id thread_id_;    // guarded by mutex_
  // Whoever writes a batch holds it: the thread, or after the thread's
  // end a caller writing its row.
  std::mutex write_mutex_;
  std::optional<sqlite::Connection> conn_;  // guarded by write_mutex_
  std::unique_ptr<runtime::Worker> worker_;  // started last
};

// The writer of `file` in this process, started at its first use with
// `open` and `options` and stopped (drained) by `runtime`'s shutdown, or by
// the shutdown of whichever runtime started it. A stopped writer is replaced
// by a new one at the next use.
std::shared_ptr<Writer> for_file(runtime::Runtime& runtime, const std::filesystem::path& file, Open open,
                                 Options options = {});

// The writer of `file` if one is running, for readers that must see every
// row handed over so far (flush it first).
std::shared_ptr<Writer> running(const std::filesystem::path& file);

}  // namespace lorvix::row_writer
