// SipHash after its paper: four 64-bit lanes, ARX rounds, the message length
// in the top byte of the last block.
#include "core/base/siphash.hpp"

#include <bit>

namespace lorvix::siphash {

namespace {

// References to a hasher's four state words, so a round changes the hasher itself and nothing has
// to be copied back.
struct Lanes {
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

// Shifts in the highest byte first, which leaves bytes[0] lowest: the bytes 0 to 15 give k0 =
// 0x0706050403020100 and k1 = 0x0f0e0d0c0b0a0908.
Key key_from_bytes(const unsigned char (&bytes)[16]) {
  Key key;
  for (int i = 7; i >= 0; --i) {
    key.k0 = (key.k0 << 8) | bytes[i];
    key.k1 = (key.k1 << 8) | bytes[i + 8];
  }
  return key;
}

Hasher::Hasher(int c_rounds, int d_rounds, Key key)
    : c_(c_rounds),
      d_(d_rounds),
      v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

// Mixes in one word, before the rounds through v3 and after them through v0. The lanes are
// references, so the rounds see the changed v3_.
void Hasher::compress(std::uint64_t m) {
  Lanes lanes{v0_, v1_, v2_, v3_};
  v3_ ^= m;
  for (int i = 0; i < c_; ++i) lanes.round();
  v0_ ^= m;
}

// The eighth byte flushes the word, so between calls tail_len_ stays within 0 to 7 and the shift
// never exceeds 56.
void Hasher::write_byte(unsigned char byte) {
  tail_ |= std::uint64_t{byte} << (8 * tail_len_);
  ++length_;
  if (++tail_len_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
}

void Hasher::write(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && tail_len_ != 0) write_byte(static_cast<unsigned char>(bytes[i++]));
  // Here either no byte is pending or the input is used up, so whole words can go past tail_
  // without breaking the byte order.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
    compress(m);
    length_ += 8;
  }
  for (; i < bytes.size(); ++i) write_byte(static_cast<unsigned char>(bytes[i]));
}

std::uint64_t Hasher::finish() const {
  // Finishing a copy leaves this hasher as it was, so more can be written and finish called again.
  Hasher h = *this;
  // The tail fills at most the low 56 bits, and the shift keeps the length modulo 256 for the top
  // byte. After 15 bytes, seven are pending and the top byte is 0x0f.
  std::uint64_t last = h.tail_ | (h.length_ << 56);
  h.compress(last);
  h.v2_ ^= 0xff;
  Lanes lanes{h.v0_, h.v1_, h.v2_, h.v3_};
  for (int i = 0; i < h.d_; ++i) lanes.round();
  return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
}

std::uint64_t sip13(std::string_view bytes, Key key) {
  Hasher h(1, 3, key);
  h.write(bytes);
  return h.finish();
}

std::uint64_t sip24(std::string_view bytes, Key key) {
  Hasher h(2, 4, key);
  h.write(bytes);
  return h.finish();
}

}  // namespace lorvix::siphash
