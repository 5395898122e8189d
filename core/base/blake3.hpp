// BLAKE3 in its default unkeyed mode, 32-byte output: the document hash of
// OCR sources. Incremental, so a large file can be fed in pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lorvix::blake3 {

class Hasher {
 public:
  Hasher();
  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher stays usable.
  std::array<unsigned char, 32> finalize() const;

 private:
  using Words = std::array<std::uint32_t, 8>;
  struct Output;
  void push_chunk_cv(Words cv, std::uint64_t total_chunks);
  Output chunk_output() const;
  void compress_buffered_block();

  // The chunk being filled.
  Words chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<unsigned char, 64> block_{};
  std::size_t block_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees; 54 levels cover 2^64 bytes.
  std::array<Words, 54> stack_{};
  std::size_t stack_len_ = 0;
};

std::array<unsigned char, 32> digest(std::string_view bytes);
// 64 lower-case hexadecimal characters.
std::string hex(std::string_view bytes);

}  // namespace lorvix::blake3
