// A map from text keys split into shards, each behind its own reader-writer
// lock, so that threads working on different keys rarely meet.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lorvix {

template <class V, std::size_t Shards = 16>
class ShardedMap {
 public:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, V> map;  // guarded by mutex
  };

  Shard& shard_for(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % Shards]; }
  template <class F>
  void for_each_shard(F&& f) {
    for (auto& s : shards_) f(s);
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

 private:
  std::array<Shard, Shards> shards_;
};

}  // namespace lorvix
