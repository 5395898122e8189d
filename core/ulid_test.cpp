// Identifier encoding vectors and the generator's ordering rules: same
// millisecond, sequence overflow, clock going back, fresh milliseconds.
#include "core/ulid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <thread>

namespace lorvix::ulid {
namespace {

struct Parts {
  std::uint64_t ms;
  std::uint32_t seq;
};

// Inverse of `encode` for identifiers that have not wrapped: each character gives 5 bits, then the
// low 17 are the sequence and the rest the time. It needs 128 bits for the same reason.
Parts decode(std::string_view id) {
  constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
  unsigned __int128 v = 0;
  for (char c : id) v = (v << 5) | kAlphabet.find(c);
  return {static_cast<std::uint64_t>(v >> 17), static_cast<std::uint32_t>(v & kMaxSequence)};
}

TEST(Ulid, EncodesKnownValues) {
  EXPECT_EQ(encode(0, 0), "0000000000000");
  EXPECT_EQ(encode(0, 1), "0000000000001");
  // One millisecond is 2^17 = 4 * 32^3, hence a 4 in the fourth digit from the right.
  EXPECT_EQ(encode(1, 0), "0000000004000");
  EXPECT_EQ(encode(1765900000000, 0), "06djfnwv00000");
  // A full sequence fills the last three digits and the low two bits of the one before, giving
  // "3zzz".
  EXPECT_EQ(encode(1765900000000, kMaxSequence), "06djfnwv03zzz");
  EXPECT_EQ(encode((std::uint64_t{1} << 48) + 1, 0), encode(1, 0));  // time wraps at 2^48
}

TEST(Ulid, SameMillisecondCountsOnAndOverflowsIntoTheNext) {
  Generator g;
  const Parts first = decode(g.issue(false, 5000));
  const Parts second = decode(g.issue(false, 5000));
  EXPECT_EQ(second.ms, 5000u);
  EXPECT_EQ(second.seq, first.seq + 1);
  // The start is random, so the loop walks whatever remains of the sequence range before the
  // overflow can be checked.
  Parts last = second;
  while (last.seq < kMaxSequence) last = decode(g.issue(false, 5000));
  const Parts rolled = decode(g.issue(false, 5000));
  // The clock still says 5000; the carry alone moves the time on, and the sequence restarts at 0
  // instead of a random value.
  EXPECT_EQ(rolled.ms, 5001u);
  EXPECT_EQ(rolled.seq, 0u);
}

TEST(Ulid, ClockStepsBackAndFreshMilliseconds) {
  Generator g;
  std::string prev = g.issue(false, 9000);
  const Parts base = decode(prev);
  // A clock far behind must not lower the identifier: the time stays at 9000 and only the sequence
  // grows.
  const std::string back = g.issue(false, 100);
  EXPECT_GT(back, prev);
  EXPECT_EQ(decode(back).ms, 9000u);
  EXPECT_EQ(decode(back).seq, base.seq + 1);
  prev = back;
  // With the clock stuck at 9000, each fresh request takes the millisecond after the last one
  // issued.
  for (std::uint64_t expect_ms = 9001; expect_ms < 9005; ++expect_ms) {
    const std::string fresh = g.issue(true, 9000);
    EXPECT_EQ(decode(fresh).ms, expect_ms);
    EXPECT_GT(fresh, prev);
    prev = fresh;
  }
  // Once the clock is ahead again, its own value is used rather than the last millisecond plus
  // one.
  EXPECT_EQ(decode(g.issue(true, 20000)).ms, 20000u);
}

TEST(Ulid, ConcurrentIssuesAreUniqueAndIncreasingPerThread) {
  constexpr int kThreads = 4, kPerThread = 2000;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own list.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every seventh call asks for a fresh millisecond, mixing both paths on the shared
      // process-wide generator.
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(issue(i % 7 == 0));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(list[i].size(), 13u);
      if (i > 0) {
        // Order is checked only within a thread, since the lists do not record how calls of
        // different threads interleaved.
        EXPECT_LT(list[i - 1], list[i]);
      }
      all.insert(list[i]);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace lorvix::ulid
