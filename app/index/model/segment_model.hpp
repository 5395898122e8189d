// The segmenter's tables in one flat image: the dictionary trie (its hash
// table included), word scores and the HMM tables. The image is built once,
// when the program is built, and read in place at run time, so that starting
// a process costs no dictionary build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace lorvix::jieba_seg::model {

// HMM states, in the order of the packed tables.
enum State : uint8_t { kB = 0, kE = 1, kM = 2, kS = 3 };
// Emission score of a character a state never emitted.
inline constexpr double kMinFloat = -3.14e100;
// A code point that marks a byte which is not part of valid UTF-8.
inline constexpr char32_t kInvalid = 0x110000;

// Decodes one UTF-8 sequence at `p`; a malformed byte decodes as kInvalid of length 1.
inline char32_t decode(const unsigned char* p, const unsigned char* end, uint32_t& len) {
  const unsigned char c = p[0];
  len = 1;
  if (c < 0x80) return c;
  uint32_t need;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (end - p <= static_cast<std::ptrdiff_t>(need)) return kInvalid;
  for (uint32_t i = 1; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  len = need + 1;
  return cp;
}

// The trie holds every dictionary word and every prefix of one. Children are
// found through one open-addressing table keyed by (parent, code point); the
// root's children in the Basic Multilingual Plane through a direct array.
class Trie {
 public:
  static constexpr uint32_t kNone = 0;

  Trie() = default;
  Trie(std::span<const uint32_t> root, std::span<const uint64_t> slots, int shift, std::span<const double> logp)
      : root_(root), slots_(slots), shift_(shift), logp_(logp) {}

  uint32_t child(uint32_t node, char32_t cp) const {
    if (node == 0 && cp < root_.size()) return root_[cp];
    const uint64_t key = (uint64_t{node} << kCpBits) | cp;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot(key, shift_);; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return kNone;
      if ((s >> kNodeBits) == key) return static_cast<uint32_t>(s & kNodeMask);
    }
  }

  // Node of an exact character sequence, or kNone.
  uint32_t find(const char32_t* first, const char32_t* last) const {
    uint32_t node = 0;
    for (; first != last; ++first) {
      node = child(node, *first);
      if (node == kNone) break;
    }
    return node;
  }

  bool is_word(uint32_t node) const { return node != kNone && logp_[node] <= 0; }
  // log(frequency) - log(total) of a word node.
  double logp(uint32_t node) const { return logp_[node]; }

  static constexpr int kCpBits = 21;
  static constexpr int kNodeBits = 21;
  static constexpr uint64_t kNodeMask = (uint64_t{1} << kNodeBits) - 1;
  // Log probabilities are never positive, so a positive value marks a bare prefix.
  static constexpr double kNotWord = 1.0;
  static std::size_t slot(uint64_t key, int shift) { return (key * 0x9E3779B97F4A7C15ull) >> shift; }

 private:
  std::span<const uint32_t> root_;
  // Packed (parent, code point, child); 0 is an empty slot (no child is the root).
  std::span<const uint64_t> slots_;
  int shift_ = 64;
  std::span<const double> logp_;
};

struct Model {
  Trie trie;
  // Score of a character that is no dictionary word: log(1) - log(total).
  double unknown_logp = 0;
  std::array<double, 4> start{};
  std::array<std::array<double, 4>, 4> trans{};
  char32_t emit_first = 0;
  std::span<const std::array<double, 4>> emit;

  double emission(int state, char32_t cp) const {
    if (cp < emit_first || cp - emit_first >= emit.size()) return kMinFloat;
    return emit[cp - emit_first][state];
  }
};

// The image of a packed dictionary blob (the layout jieba_pack.py writes), or
// what is wrong with the blob.
Result<std::vector<unsigned char>> build_image(std::span<const unsigned char> blob);

// The tables of an image, pointing into it: the image must outlive the model
// and be aligned to 8 bytes.
Result<Model> view_image(std::span<const unsigned char> image);

}  // namespace lorvix::jieba_seg::model
