// Test support: Office containers zipped by the tests (entries written by our
// own ZIP writer), and the offsets needed to make their size fields lie.
#pragma once


#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/zip_bytes.hpp"

namespace lorvix::testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

inline std::string zip_bytes(const ZipEntries& entries) {
  std::vector<test_support::ZipPart> parts;
  for (const auto& [name, bytes] : entries) parts.push_back({name, bytes});
  auto bytes = test_support::zip_in_memory(parts);
  EXPECT_TRUE(bytes) << "the ZIP writer refused an entry";
  return bytes.value_or("");
}

inline void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Sets the declared uncompressed size of the `index`th entry (0-based, in
// archive order) in both its local header and its central-directory record.
inline void patch_declared_size(std::string& bytes, std::size_t index, std::uint32_t size) {
  const std::string local_sig("PK\x03\x04", 4), central_sig("PK\x01\x02", 4);
  std::size_t local = bytes.find(local_sig);
  std::size_t central = bytes.find(central_sig);
  for (std::size_t i = 0; i < index; ++i) {
    local = bytes.find(local_sig, local + 4);
    central = bytes.find(central_sig, central + 4);
  }
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  put_u32(bytes, local + 22, size);
  put_u32(bytes, central + 24, size);
}

// Bytes that do not deflate.
inline std::string noise(std::size_t n, std::uint32_t seed = 2463534242u) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace lorvix::testing
