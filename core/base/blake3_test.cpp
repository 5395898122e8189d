/*
 * Checks the BLAKE3 hasher against fixed digests, against the b3sum program and against itself
 * when the input arrives in pieces. The inputs come from one generated byte pattern, so a failure
 * can be repeated from its length alone. The comparison with b3sum writes each input to a
 * temporary file and needs that program on the PATH.
 */
#include "core/base/blake3.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/hex.hpp"

namespace lorvix::blake3 {
namespace {

// The input pattern of the published test vectors: byte i is i mod 251.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // 251 does not divide the block or chunk size, so neighbouring blocks and chunks differ and a
  // mix-up of their order would show.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string b3sum(const std::string& bytes) {
  // A writable array, because mkstemp replaces the X characters in place.
  char name[] = "/tmp/lorvix-b3-XXXXXX";
  int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  FILE* pipe = ::popen(fmt::format("b3sum --no-names {}", name).c_str(), "r");
  std::string out;
  char buf[128];
  while (pipe && ::fgets(buf, sizeof buf, pipe)) out += buf;
  // A missing or failing b3sum shows up here as a non-zero status.
  EXPECT_EQ(pipe ? ::pclose(pipe) : -1, 0);
  ::unlink(name);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Blake3, PublishedVectors) {
  EXPECT_EQ(hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(pattern(1)), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
  EXPECT_EQ(hex(pattern(1024)), "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7");
}

// Lengths at and around block (64), chunk (1024) and subtree boundaries.
TEST(Blake3, EqualsB3sumAcrossBoundaries) {
  // 31744 is 31 chunks. The last stays buffered, and the 30 before it, 11110 in binary, leave four
  // subtrees for finalize to fold.
  const std::vector<std::size_t> lengths = {0,    1,    63,   64,   65,   127,  128,   1023,  1024,  1025,
                                            2047, 2048, 2049, 3072, 3073, 4096, 4097,  5120,  8191,  8192,
                                            8193, 16384, 31744, 65537, 102400 + 1, 1 << 20};
  for (std::size_t n : lengths) {
    const std::string bytes = pattern(n);
    EXPECT_EQ(hex(bytes), b3sum(bytes)) << n;
  }
}

// Feeding in uneven pieces gives the digest of the whole.
TEST(Blake3, PiecesEqualWhole) {
  const std::string bytes = pattern(9000);
  // 1000 straddles block and chunk edges, and 4097 passes several chunks in one call.
  for (std::size_t step : {1u, 7u, 64u, 1000u, 1024u, 4097u}) {
    Hasher h;
    for (std::size_t at = 0; at < bytes.size(); at += step) h.update(std::string_view(bytes).substr(at, step));
    EXPECT_EQ(hex::lower(h.finalize()), hex(bytes)) << step;
  }
}

}  // namespace
}  // namespace lorvix::blake3
