// SHA-256 against the standard's test vectors, from one thread and many.
#include "core/base/sha256.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/hex.hpp"

namespace lorvix::sha256 {
namespace {

// A message and the digest it must give, in the lower-case hexadecimal form that hex() returns.
struct Vector {
  std::string input;
  std::string digest;
};

// Built once, on the first call. The initialisation of a function-local static is thread-safe and
// nothing changes the list afterwards, so the threads below read it without a lock.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

TEST(Sha256, KnownVectorsRawAndHex) {
  for (const auto& [input, digest] : vectors()) {
    EXPECT_EQ(hex(input), digest) << input.substr(0, 16);
    EXPECT_EQ(to_hex_lower(raw(input)), digest) << input.substr(0, 16);
  }
  // CR LF collapses to one LF and the lone CR becomes another, so both sides hash the same five
  // bytes.
  EXPECT_EQ(hex_lf("a\r\nb\rc"), hex("a\nb\nc"));
}

TEST(Sha256, SameDigestsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One slot for each thread, so the counters need no lock. They are read only after the joins.
  std::vector<int> wrong(8, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round)
        for (std::size_t i = 0; i < 3; ++i)
          if (hex(vectors()[i].input) != vectors()[i].digest) ++wrong[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace lorvix::sha256
