// SipHash with c compression and d finalisation rounds over a byte string,
// keyed by two 64-bit halves. SipHash-1-3 with zero keys fingerprints short
// secrets (and cache keys) without storing them.
#pragma once

#include <cstdint>
#include <string_view>

namespace lorvix::siphash {

struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// The little-endian key halves of a 16-byte key, as the reference code reads them.
Key key_from_bytes(const unsigned char (&bytes)[16]);

// An incremental hasher, so that a caller can feed pieces (a text and a
// terminator byte) without joining them first.
class Hasher {
 public:
  Hasher(int c_rounds, int d_rounds, Key key = {});
  void write(std::string_view bytes);
  void write_byte(unsigned char byte);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  int c_;
  int d_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;   // up to seven pending bytes, little-endian
  unsigned tail_len_ = 0;
  std::uint64_t length_ = 0;  // bytes written, modulo 2^64
};

std::uint64_t sip13(std::string_view bytes, Key key = {});
std::uint64_t sip24(std::string_view bytes, Key key = {});

}  // namespace lorvix::siphash
