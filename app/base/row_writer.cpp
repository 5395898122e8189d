#include "app/base/row_writer.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace lorvix::row_writer {

namespace fs = std::filesystem;

namespace {

Options normalised(Options o) {
  o.capacity = std::max<std::size_t>(o.capacity, 1);
  if (o.batch_rows == 0 || o.batch_rows > o.capacity) o.batch_rows = o.capacity;
  return o;
}

}  // namespace

bool write_in_transaction(sqlite::Connection& conn, std::vector<Row>& rows) {
  // One transaction, so one sync, for the whole batch. When it cannot be
  // begun (the database stayed locked past the busy timeout) each row
  // still gets its own try.
  auto txn = conn.transaction(true);
  for (auto& row : rows) row(&conn);
  if (txn && !txn->commit()) {
    (void)txn->rollback();
    return false;
  }
  return true;
}

Writer::Writer(Key, Open open, WriteBatch write_batch, Options options)
    : open_(std::move(open)), write_batch_(std::move(write_batch)), options_(normalised(std::move(options))) {}

std::shared_ptr<Writer> Writer::start(Open open, Options options) {
  return launch(std::make_shared<Writer>(Key{}, std::move(open), WriteBatch{}, std::move(options)));
}

std::shared_ptr<Writer> Writer::start(WriteBatch write_batch, Options options) {
  return launch(std::make_shared<Writer>(Key{}, Open{}, std::move(write_batch), std::move(options)));
}

std::shared_ptr<Writer> Writer::launch(std::shared_ptr<Writer> writer) {
  Writer* w = writer.get();
  w->worker_ = std::make_unique<runtime::Worker>([w](runtime::Worker& worker) {
    worker.on_stop([w] {
      {
        std::lock_guard lock(w->mutex_);
        w->stopping_ = true;
      }
      w->changed_.notify_all();
    });
    w->run();
  });
  return writer;
}

Writer::~Writer() { stop(); }

void Writer::write(std::vector<Row>& rows) {
  std::lock_guard lock(write_mutex_);
  if (write_batch_) return write_batch_(rows);
  // A file deleted or replaced meanwhile would swallow the rows unseen.
  if (conn_ && conn_->file_moved()) conn_.reset();
  if (!conn_) {
    if (auto opened = open_()) conn_.emplace(std::move(*opened));
  }
  if (!conn_) {
    for (auto& row : rows) row(nullptr);
    return;
  }
  // A damaged or vanished file is opened afresh next time.
  if (!write_in_transaction(*conn_, rows)) conn_.reset();
}

void Writer::run() {
  std::unique_lock lock(mutex_);
  thread_id_ = std::this_thread::get_id();
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is written
    if (!stopping_ && queue_.size() < options_.batch_rows) {
      const auto close_at = std::chrono::steady_clock::now() + options_.batch_window;
      changed_.wait_until(lock, close_at, [&] { return stopping_ || queue_.size() >= options_.batch_rows; });
    }
    const std::size_t n = std::min(queue_.size(), options_.batch_rows);
    std::vector<Row> batch;
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    in_flight_ = n;
    lock.unlock();
    write(batch);
    batch.clear();
    lock.lock();
    in_flight_ = 0;
    committed_ += n;
    ++batches_;
    changed_.notify_all();
  }
  ended_ = true;
  lock.unlock();
  changed_.notify_all();
  if (options_.final_rows) {
    std::vector<Row> last = options_.final_rows();
    if (!last.empty()) write(last);
    lock.lock();
    pushed_ += last.size();
    committed_ += last.size();
    lock.unlock();
  }
  std::lock_guard w(write_mutex_);
  conn_.reset();
}

void Writer::push(Row row) {
  std::unique_lock lock(mutex_);
  if (std::this_thread::get_id() == thread_id_) {
    // A row of this writer's own batch hands on to it: the thread holds
    // write_mutex_ and its transaction is open.
    ++pushed_;
    ++committed_;
    lock.unlock();
    row(conn_ ? &*conn_ : nullptr);
    return;
  }
  changed_.wait(lock, [&] { return ended_ || queue_.size() + in_flight_ < options_.capacity; });
  ++pushed_;
  if (!ended_) {
    queue_.push_back(std::move(row));
    if (queue_.size() == 1 || queue_.size() >= options_.batch_rows) changed_.notify_all();
    return;
  }
  // The thread has ended: written here and now.
  lock.unlock();
  std::vector<Row> one;
  one.push_back(std::move(row));
  write(one);
  lock.lock();
  ++committed_;
  changed_.notify_all();
}

void Writer::flush() {
  std::unique_lock lock(mutex_);
  if (std::this_thread::get_id() == thread_id_) return;
  const std::uint64_t target = pushed_;
  changed_.wait(lock, [&] { return committed_ >= target; });
}

void Writer::stop() {
  if (worker_) worker_->stop();
}

bool Writer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::uint64_t Writer::committed() const {
  std::lock_guard lock(mutex_);
  return committed_;
}

std::uint64_t Writer::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

namespace {

struct Registry {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<Writer>> writers;  // guarded by mutex
};

Registry& registry() {
  // Destroyed at exit, which drains a writer no runtime has stopped.
  static Registry r;
  return r;
}

fs::path key_of(const fs::path& file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  return (ec ? file : absolute).lexically_normal();
}

}  // namespace

std::shared_ptr<Writer> for_file(runtime::Runtime& runtime, const fs::path& file, Open open, Options options) {
  auto& r = registry();
  const fs::path key = key_of(file);
  std::lock_guard lock(r.mutex);
  auto& slot = r.writers[key];
  if (slot && !slot->stopping()) return slot;
  const bool ending = runtime.shutting_down();
  if (slot && ending) return slot;  // stopped: it writes each row as it comes
  slot = Writer::start(std::move(open), std::move(options));
  runtime.adopt(slot);  // stopped at once when the shutdown has begun
  return slot;
}

std::shared_ptr<Writer> running(const fs::path& file) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.writers.find(key_of(file));
  if (it == r.writers.end() || !it->second || it->second->stopping()) return nullptr;
  return it->second;
}

}  // namespace lorvix::row_writer
