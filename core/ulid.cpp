// One generator per process; a new millisecond starts at a random sequence so
// identifiers of two processes in the same millisecond rarely collide.
#include "core/ulid.hpp"

#include <chrono>

namespace lorvix::ulid {

namespace {

// The characters ascend in ASCII order, so comparing two identifiers as strings compares their
// values.
constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 counts as 0 rather than wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string encode(std::uint64_t millisecond, std::uint32_t sequence) {
  // 48 + 17 = 65 bits, one more than a 64-bit integer holds and exactly 13 digits of 5 bits.
  unsigned __int128 value = static_cast<unsigned __int128>(millisecond & ((std::uint64_t{1} << 48) - 1)) << 17;
  value |= sequence & kMaxSequence;
  std::string out(13, '0');
  for (int i = 12; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(value & 31)];
    value >>= 5;
  }
  return out;
}

Generator::Generator() : random_(std::random_device{}()) {}

std::string Generator::issue(bool fresh_millisecond, std::uint64_t clock_ms) {
  std::uint64_t ms;
  std::uint32_t seq;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t candidate = clock_ms;
    // Moves a fresh request past the last millisecond issued, even when the clock has stalled or
    // gone back.
    if (fresh_millisecond && last_ms_ + 1 > candidate) candidate = last_ms_ + 1;
    if (candidate > last_ms_) {
      ms = candidate;
      seq = static_cast<std::uint32_t>(random_() & kMaxSequence);
    } else if (last_seq_ < kMaxSequence) {
      // The clock has not passed the last issued millisecond, so that one is kept and order rests
      // on the sequence.
      ms = last_ms_;
      seq = last_seq_ + 1;
    } else {
      // The sequence is used up, so time runs ahead of the clock by one millisecond.
      ms = last_ms_ + 1;
      seq = 0;
    }
    last_ms_ = ms;
    last_seq_ = seq;
  }
  return encode(ms, seq);
}

std::string issue(bool fresh_millisecond) {
  // Shared by all threads; its initialization is thread-safe.
  static Generator generator;
  return generator.issue(fresh_millisecond, wall_clock_ms());
}

}  // namespace lorvix::ulid
