// Read-only connections to the database of the application's open index.
// Write-ahead logging lets them read while the writer connection writes, so
// search, fetch, facets and the statistics need not wait for a scan, a save
// or a conflict command that holds the writer. A few idle connections are
// kept; a change of the open index retires all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/index/index.hpp"
#include "core/base/result.hpp"

namespace lorvix::index {

class ReadConnections {
 public:
  static constexpr std::size_t kMaxIdle = 4;

  // What readers know of the open index.
  enum class View : std::uint8_t {
    unknown,  // ask the writer: at start, and while an index is rebuilt
    none,     // no index is open
    open,     // the index of root() is open
  };

  // One read-only Index on loan; it goes back to the idle ones when the
  // lease ends, unless the open index changed meanwhile.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Index& operator*() const { return *index_; }
    Index* operator->() const { return index_.get(); }

   private:
    friend class ReadConnections;
    Lease(ReadConnections* owner, std::unique_ptr<Index> index, std::uint64_t generation)
        : owner_(owner), index_(std::move(index)), generation_(generation) {}
    ReadConnections* owner_;
    std::unique_ptr<Index> index_;
    std::uint64_t generation_;
  };

  // The open index is now the one of `root`, or none. The same root as
  // before keeps the connections.
  void publish(std::optional<std::filesystem::path> root);
  // Readers must ask the writer again (the index is about to be replaced or
  // rebuilt); the connections are closed.
  void retire();

  View view() const;
  // A connection to the published index: none unless the view is open; an
  // error when a new connection cannot be opened.
  std::optional<Result<Lease, Error>> take();

 private:
  void give_back(std::unique_ptr<Index> index, std::uint64_t generation);

  mutable std::mutex mutex_;
  View view_ = View::unknown;                 // guarded by mutex_
  std::filesystem::path root_;                // guarded by mutex_; of an open view
  std::uint64_t generation_ = 0;              // guarded by mutex_; raised by every change
  std::vector<std::unique_ptr<Index>> idle_;  // guarded by mutex_; of the current generation
};

}  // namespace lorvix::index
