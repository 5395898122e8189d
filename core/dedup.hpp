// Values by which the same question written twice is recognised: a byte-exact
// hash, a normalised text, a number fingerprint, trigrams and embedding blobs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvix::dedup {

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

// FNV-1a 64 of the bytes as 16 lower-case hexadecimal digits.
std::string content_hash(std::string_view text);

// The content hash of a question text as the index keeps it: of the body
// after its META block, comments blanked, the text trimmed first (the scanner
// stores every fragment trimmed, so a text ending in a line feed would
// otherwise never equal a library file). `blanked` is the whole text with
// its comments blanked, for a caller that has it already.
std::string body_content_hash(std::string_view text, std::string_view blanked);
std::string body_content_hash(std::string_view text);

// NFKC, then white space and zero-width characters dropped, typographic and
// full-width punctuation made plain, ASCII letters lower-cased.
std::string normalize_for_dedup(std::string_view text);

// ASCII, the CJK ideographs and the full-width ASCII forms never compose with
// what precedes them and reorder with nothing: of valid text, NFKC and so
// normalize_for_dedup give the concatenation of what they give on the pieces
// cut before each such character.
inline bool starts_normal_piece(char32_t c) {
  return c < 0x80 || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF5E);
}

// Removes every span from `open` through the next `close` not followed by an
// ASCII letter; an unclosed `open` and the rest after it stay.
std::string strip_between(std::string_view text, std::string_view open, std::string_view close);

// Digit runs outside solutions, \iffalse blocks and [...] groups, sorted as
// texts and joined by ",".
std::string number_fingerprint_normalized(std::string_view normalized);

// Distinct three-character windows in order of first occurrence.
std::vector<std::string> trigrams(std::string_view text);

// The same windows of valid text as distinct keys (the three scalars, 21 bits
// each) in a hash set, gathered in one pass: the work follows the text's
// length, and sets compare without a string per window.
class TrigramSet {
 public:
  explicit TrigramSet(std::string_view text);

  std::size_t size() const { return size_; }
  bool contains(std::uint64_t key) const;
  // How many of the distinct `keys` the set holds.
  std::size_t common_count(std::span<const std::uint64_t> keys) const;
  // The keys, in no particular order.
  std::vector<std::uint64_t> keys() const;

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};  // no key has the top bit
  void insert(std::uint64_t key);
  void grow();

  std::vector<std::uint64_t> slots_;  // open addressing, a power of two long
  std::size_t size_ = 0;
};

// How many elements two ascending lists share, each element matched once:
// the size of their intersection as multisets.
std::size_t common_count(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

// Little-endian IEEE 754 single-precision elements, 4 bytes each.
std::vector<std::uint8_t> embeddings_to_blob(std::span<const float> vector);

}  // namespace lorvix::dedup
