// A portable BLAKE3: one compression function, chunks of 1024 bytes, and a
// stack of subtree chaining values merged as chunks complete.
#include "core/base/blake3.hpp"

#include <algorithm>
#include <cstring>

#include "core/base/hex.hpp"

namespace lorvix::blake3 {

namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Needs n from 1 to 31; with 0 the left shift would be by 32, which is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one column or diagonal of the state with two message words. Each step reads what the step
// before wrote, so the order of the lines is part of the result.
void g(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Returns the full 16-word state. The chaining value and the digest both come from its first eight
// words.
std::array<std::uint32_t, 16> compress(const std::array<std::uint32_t, 8>& cv, const std::array<std::uint32_t, 16>& block,
                                       std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  std::array<std::uint32_t, 16> s = {cv[0],  cv[1],  cv[2],  cv[3],
                                     cv[4],  cv[5],  cv[6],  cv[7],
                                     kIv[0], kIv[1], kIv[2], kIv[3],
                                     static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                                     block_len, flags};
  auto m = block;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // The words are reordered between rounds, so six times for seven rounds. Word 0 of the next
    // round is word 2 of this one.
    if (round < 6) {
      std::array<std::uint32_t, 16> permuted;
      for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
      m = permuted;
    }
  }
  for (std::size_t i = 0; i < 8; ++i) {
    // The lower half must take the upper half before the next line changes it.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

std::array<std::uint32_t, 16> words_le(const unsigned char* bytes) {
  std::array<std::uint32_t, 16> w;
  for (std::size_t i = 0; i < 16; ++i) {
    const unsigned char* p = bytes + 4 * i;
    // Building each word by shifts gives the same value on any host byte order. The caller must
    // supply 64 readable bytes.
    w[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  }
  return w;
}

std::array<std::uint32_t, 8> first_eight(const std::array<std::uint32_t, 16>& w) {
  std::array<std::uint32_t, 8> out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

}  // namespace

// A node not yet compressed: the root flag is added only when it turns out
// to be the root.
struct Hasher::Output {
  Words cv;
  std::array<std::uint32_t, 16> block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  // Compresses without the root flag, so the result is fit only as the input of a parent node.
  Words chaining_value() const { return first_eight(compress(cv, block, counter, block_len, flags)); }
};

namespace {

std::array<std::uint32_t, 8> parent_cv(const std::array<std::uint32_t, 8>& left, const std::array<std::uint32_t, 8>& right) {
  std::array<std::uint32_t, 16> block;
  // The left subtree fills words 0 to 7 and the right one words 8 to 15; swapping them would
  // change the digest.
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return first_eight(compress(kIv, block, 0, kBlockLen, kParent));
}

}  // namespace

Hasher::Hasher() : chunk_cv_(kIv) {}

// Called only when the block is full and more input of the same chunk follows, so the chunk's last
// block stays buffered for chunk_output, which adds the end flag.
void Hasher::compress_buffered_block() {
  const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
  chunk_cv_ = first_eight(compress(chunk_cv_, words_le(block_.data()), chunk_counter_, kBlockLen, start));
  ++blocks_compressed_;
  // A short last block is hashed with zeros after its data, so no bytes of the previous block may
  // remain.
  block_.fill(0);
  block_len_ = 0;
}

Hasher::Output Hasher::chunk_output() const {
  const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
  return Output{chunk_cv_, words_le(block_.data()), chunk_counter_, static_cast<std::uint32_t>(block_len_),
                start | kChunkEnd};
}

// Keeps one stack entry for each set bit of the chunk count. After 3 chunks the stack holds the
// pair 1-2 and chunk 3. Chunk 4 makes the count 100 in binary: it joins chunk 3, then that pair
// joins 1-2, and one entry is left. The count must not be zero, or the loop would not end.
void Hasher::push_chunk_cv(Words cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    cv = parent_cv(stack_[--stack_len_], cv);
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Hasher::update(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // A full chunk is 15 compressed blocks and 64 buffered bytes, 15 * 64 + 64 = 1024. This test
    // must come before the next one, which would compress the sixteenth block without the end
    // flag.
    if (std::size_t{blocks_compressed_} * kBlockLen + block_len_ == kChunkLen) {
      // Only now is the chunk known not to be the last one (and so not the root).
      push_chunk_cv(chunk_output().chaining_value(), chunk_counter_ + 1);
      ++chunk_counter_;
      chunk_cv_ = kIv;
      block_.fill(0);
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    if (block_len_ == kBlockLen) compress_buffered_block();
    const std::size_t take = std::min(left, kBlockLen - block_len_);
    std::memcpy(block_.data() + block_len_, in, take);
    block_len_ += take;
    in += take;
    left -= take;
  }
}

std::array<unsigned char, 32> Hasher::finalize() const {
  // Works on a copy of the pending node, so the hasher's state is untouched and more input can
  // follow.
  Output out = chunk_output();
  // Folds from the top of the stack, the smallest and latest subtree, down to the oldest. With
  // three full chunks the stack holds only the pair 1-2; chunk 3 is still buffered and becomes the
  // right child of the root.
  for (std::size_t i = stack_len_; i > 0; --i) {
    std::array<std::uint32_t, 16> block;
    std::copy(stack_[i - 1].begin(), stack_[i - 1].end(), block.begin());
    const Words right = out.chaining_value();
    std::copy(right.begin(), right.end(), block.begin() + 8);
    out = Output{kIv, block, 0, kBlockLen, kParent};
  }
  // With an empty stack the single chunk is itself the root; otherwise it is the last parent built
  // above.
  const auto words = compress(out.cv, out.block, out.counter, out.block_len, out.flags | kRoot);
  std::array<unsigned char, 32> digest;
  for (std::size_t i = 0; i < 8; ++i) {
    // The low byte goes first: the word 0x04030201 is written as 01 02 03 04.
    for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
  }
  return digest;
}

std::array<unsigned char, 32> digest(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finalize();
}

// The name before "::" is looked up among namespaces and types only, so it finds lorvix::hex
// although this function is also called hex.
std::string hex(std::string_view bytes) { return hex::lower(digest(bytes)); }

}  // namespace lorvix::blake3
