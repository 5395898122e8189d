// SipHash against the paper's vectors and against Debian's Python, whose
// hash() of bytes is SipHash-1-3 with zero keys when PYTHONHASHSEED=0.
#include "core/base/siphash.hpp"

#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lorvix::siphash {
namespace {

// The key made of the bytes 0 to 15, which the expected values in the next test depend on.
Key reference_key() {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
  return key_from_bytes(bytes);
}

// A message of n bytes that count up from zero. It starts with a NUL, so it must travel as a sized
// string.
std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash, PublishedSipHash24Vectors) {
  // The paper's worked example (15 bytes) and the first entry of the reference vectors.
  EXPECT_EQ(sip24(counting_bytes(15), reference_key()), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(sip24("", reference_key()), 0x726fdb47dd0e0e31ULL);
}

// The text is 27 bytes long and is cut at every offset, even inside a multi-byte character. The
// first write therefore leaves each possible number of pending bytes, 0 to 7, for the second to
// complete.
TEST(SipHash, PiecewiseWritesEqualOneWrite) {
  std::string text = "前缀-0123456789abcdefghij";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Hasher h(1, 3);
    h.write(std::string_view(text).substr(0, cut));
    h.write(std::string_view(text).substr(cut));
    EXPECT_EQ(h.finish(), sip13(text)) << cut;
  }
  Hasher h(1, 3);
  h.write("tok");
  h.write_byte(0xff);
  EXPECT_EQ(h.finish(), sip13("tok\xff"));
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST(SipHash, Sip13MatchesPythonBytesHash) {
  std::vector<std::string> inputs;
  // Lengths 1 to 17 cover a lone tail, exactly one and two full words, and a tail after each. The
  // empty string is absent because Python hashes it to 0 without running SipHash.
  for (std::size_t n = 1; n <= 17; ++n) inputs.push_back(counting_bytes(n));
  inputs.push_back("sk-test\xff");
  inputs.push_back("令牌 token\xff");
  inputs.push_back(std::string(64, 'a') + "\xff");
  std::string list;
  // Hexadecimal keeps NULs, quotes and high bytes out of the shell command.
  for (const auto& s : inputs) list += fmt::format("'{}',", hex(s));
  // Python's hash is signed; the modulo maps it to the unsigned 64-bit value that sip13 returns.
  std::string cmd = fmt::format(
      "PYTHONHASHSEED=0 /usr/bin/python3 -c \"for h in [{}]: print(hash(bytes.fromhex(h)) % (1 << 64))\"", list);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (::fgets(buf, sizeof buf, pipe)) out += buf;
  // A missing or failing interpreter gives a nonzero status, so the test fails rather than passing
  // without a comparison.
  ASSERT_EQ(::pclose(pipe), 0) << out;
  std::vector<std::uint64_t> expected;
  for (std::size_t pos = 0; pos < out.size();) {
    auto nl = out.find('\n', pos);
    // Values can reach 2^64 - 1, so the parse must be unsigned.
    expected.push_back(std::stoull(out.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::uint64_t ours = sip13(inputs[i]);
    // Python folds -1 into -2; no input here hashes to it.
    EXPECT_EQ(ours, expected[i]) << hex(inputs[i]);
  }
}

}  // namespace
}  // namespace lorvix::siphash
