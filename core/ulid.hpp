// Sortable unique identifiers: 13 lower-case Crockford base-32 digits holding
// 48 bits of milliseconds and a 17-bit sequence; strictly increasing per process.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace lorvix::ulid {

// Pass true when the identifier must not share a millisecond with any earlier
// one of this process.
std::string issue(bool fresh_millisecond);

// Writes (ms mod 2^48) * 2^17 + sequence as 13 digits.
std::string encode(std::uint64_t millisecond, std::uint32_t sequence);

// The generator behind `issue`, with the clock passed in so that its rules
// can be exercised directly.
class Generator {
 public:
  Generator();
  std::string issue(bool fresh_millisecond, std::uint64_t clock_ms);

 private:
  std::mutex mutex_;  // guards everything below; held only for the state update
  std::uint64_t last_ms_ = 0;
  std::uint32_t last_seq_ = 0;
  std::mt19937_64 random_;
};

inline constexpr std::uint32_t kMaxSequence = (1u << 17) - 1;

}  // namespace lorvix::ulid
