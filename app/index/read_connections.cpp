// The idle read connections and their generations.
#include "app/index/read_connections.hpp"

namespace lorvix::index {

ReadConnections::Lease::~Lease() {
  if (owner_ && index_) owner_->give_back(std::move(index_), generation_);
}

void ReadConnections::publish(std::optional<std::filesystem::path> root) {
  std::vector<std::unique_ptr<Index>> closing;
  std::lock_guard lock(mutex_);
  const View view = root ? View::open : View::none;
  if (view == view_ && (!root || *root == root_)) return;
  view_ = view;
  root_ = root ? std::move(*root) : std::filesystem::path();
  ++generation_;
  closing.swap(idle_);
}

void ReadConnections::retire() {
  std::vector<std::unique_ptr<Index>> closing;
  std::lock_guard lock(mutex_);
  view_ = View::unknown;
  root_.clear();
  ++generation_;
  closing.swap(idle_);
}

ReadConnections::View ReadConnections::view() const {
  std::lock_guard lock(mutex_);
  return view_;
}

std::optional<Result<ReadConnections::Lease, Error>> ReadConnections::take() {
  std::filesystem::path root;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (view_ != View::open) return std::nullopt;
    generation = generation_;
    // One whose file was replaced under it (a damaged index that a rebuild
    // could not copy into) would read the old file forever.
    while (!idle_.empty()) {
      std::unique_ptr<Index> index = std::move(idle_.back());
      idle_.pop_back();
      if (!index->conn().file_moved()) return Result<Lease, Error>(Lease(this, std::move(index), generation));
    }
    root = root_;
  }
  // Opening takes a while; others may read meanwhile.
  auto opened = Index::open_reader(root);
  if (!opened) return Result<Lease, Error>(fail(std::move(opened).error()));
  return Result<Lease, Error>(Lease(this, std::make_unique<Index>(std::move(*opened)), generation));
}

void ReadConnections::give_back(std::unique_ptr<Index> index, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_ || idle_.size() >= kMaxIdle) return;  // closed on the way out
  idle_.push_back(std::move(index));
}

}  // namespace lorvix::index
