// UTF-8 decoding follows the well-formed byte table of the Unicode standard,
// so overlong forms, surrogates and values past U+10FFFF are all refused.
#include "core/base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <utf8proc.h>

namespace lorvix::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

namespace detail {

std::optional<std::size_t> first_invalid_scalar(std::string_view bytes, std::size_t from) {
  // ASCII eight bytes at a time, the other sequences checked against the
  // well-formed table in place.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = from;
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Most of CJK text: E1–EC or EE–EF, then two continuation bytes.
    if (b >= 0xE1 && b <= 0xEF && b != 0xED && n - i > 2 && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
      i += 3;
      continue;
    }
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (n - i <= need || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k <= need; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return i;
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace detail

#if defined(__x86_64__)
namespace {

// Whole pages and files are checked 32 bytes at a time: three nibble lookups
// classify every byte pair, and the third and fourth bytes of long sequences
// are matched against the leads two and three places before them.
constexpr char kTooShort = 1 << 0;     // lead followed by ASCII or another lead
constexpr char kTooLong = 1 << 1;      // ASCII followed by a continuation
constexpr char kOverlong3 = 1 << 2;    // E0 80..9F
constexpr char kTooLarge = 1 << 3;     // F4 90..BF, F5..FF
constexpr char kSurrogate = 1 << 4;    // ED A0..BF
constexpr char kOverlong2 = 1 << 5;    // C0, C1
constexpr char kTooLarge1000 = 1 << 6; // F5..FF 80..8F
constexpr char kOverlong4 = 1 << 6;    // F0 80..8F
constexpr char kTwoConts = static_cast<char>(1 << 7);
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;

#define LORVIX_TABLE16(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

// The block shifted by N bytes, the previous block's last bytes coming first.
// The builtin takes the shift in bits as a literal: the intrinsic's own
// multiplication stops being a constant under the overflow sanitizer.
#define LORVIX_PREV_BYTES(input, prev, N)                                                                   \
  reinterpret_cast<__m256i>(__builtin_ia32_palignr256(                                                     \
      reinterpret_cast<__v4di>(input), reinterpret_cast<__v4di>(_mm256_permute2x128_si256(prev, input, 0x21)), \
      (16 - (N)) * 8))

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

__attribute__((target("avx2"))) inline __m256i block_errors(__m256i input, __m256i prev) {
  const __m256i prev1 = LORVIX_PREV_BYTES(input, prev, 1);
  const __m256i byte_1_high = _mm256_shuffle_epi8(
      LORVIX_TABLE16(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
                     kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                     kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      high_nibbles(prev1));
  constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      LORVIX_TABLE16(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                     kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                     kLarge | kSurrogate, kLarge, kLarge),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  constexpr char kCont8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
  constexpr char kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  constexpr char kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  const __m256i byte_2_high = _mm256_shuffle_epi8(
      LORVIX_TABLE16(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kCont8,
                     kCont9, kContAB, kContAB, kTooShort, kTooShort, kTooShort, kTooShort),
      high_nibbles(input));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
  // Only E0..FF two places back and F0..FF three places back reach 0x80.
  const __m256i third = _mm256_subs_epu8(LORVIX_PREV_BYTES(input, prev, 2), _mm256_set1_epi8(0x60));
  const __m256i fourth = _mm256_subs_epu8(LORVIX_PREV_BYTES(input, prev, 3), _mm256_set1_epi8(0x70));
  const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, special);
}

#undef LORVIX_TABLE16
#undef LORVIX_PREV_BYTES

// Nonzero where a lead in the last three bytes still waits for continuations.
__attribute__((target("avx2"))) inline __m256i incomplete_at_end(__m256i input) {
  const char x = static_cast<char>(0xFF);
  const __m256i max = _mm256_setr_epi8(x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x,
                                       x, x, static_cast<char>(0xEF), static_cast<char>(0xDF), static_cast<char>(0xBF));
  return _mm256_subs_epu8(input, max);
}

struct BlockState {
  __m256i prev;
  __m256i prev_incomplete;
};

// Whether the block passes, given the blocks before it.
__attribute__((target("avx2"))) inline bool block_passes(BlockState& s, __m256i input) {
  __m256i error;
  if (_mm256_movemask_epi8(input) == 0) {
    error = s.prev_incomplete;
  } else {
    error = block_errors(input, s.prev);
    s.prev_incomplete = incomplete_at_end(input);
  }
  s.prev = input;
  return _mm256_testz_si256(error, error) != 0;
}

// The offset of the first block whose check fails (npos when none does);
// the bytes before it are well formed, save a sequence cut at its start.
__attribute__((target("avx2"))) std::size_t first_bad_block(const unsigned char* p, std::size_t n) {
  BlockState s{_mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    if (!block_passes(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)))) return i;
  // The rest, padded with NULs, also ends any sequence left open.
  alignas(32) unsigned char tail[32] = {};
  std::memcpy(tail, p + i, n - i);
  return block_passes(s, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail))) ? std::string_view::npos : i;
}

// Whether every block passes, without stopping at the first that fails:
// the errors of a run of blocks are gathered and looked at once, and two
// blocks are taken at a time.
__attribute__((target("avx2"))) bool all_blocks_pass(const unsigned char* p, std::size_t n) {
  __m256i prev = _mm256_setzero_si256(), prev_incomplete = _mm256_setzero_si256();
  __m256i error = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      error = _mm256_or_si256(error, prev_incomplete);
      prev_incomplete = _mm256_setzero_si256();
    } else {
      error = _mm256_or_si256(error, block_errors(a, prev));
      error = _mm256_or_si256(error, block_errors(b, a));
      prev_incomplete = incomplete_at_end(b);
    }
    prev = b;
  }
  BlockState s{prev, prev_incomplete};
  for (; i + 32 <= n; i += 32)
    if (!block_passes(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)))) return false;
  alignas(32) unsigned char tail[32] = {};
  std::memcpy(tail, p + i, n - i);
  return block_passes(s, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail))) &&
         _mm256_testz_si256(error, error) != 0;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace
#endif

bool is_valid(std::string_view bytes) {
#if defined(__x86_64__)
  if (bytes.size() >= 64 && has_avx2())
    return all_blocks_pass(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
#endif
  return !detail::first_invalid_scalar(bytes, 0);
}

std::optional<std::size_t> first_invalid(std::string_view bytes) {
#if defined(__x86_64__)
  if (bytes.size() >= 64 && has_avx2()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t bad = first_bad_block(p, bytes.size());
    if (bad == std::string_view::npos) return std::nullopt;
    // The bytes before the block are well formed but for a sequence cut at
    // its start, so the exact offset is found from that sequence's lead.
    std::size_t from = bad;
    while (from > 0 && bad - from < 4 && (from == bad || is_cont(p[from]))) --from;
    return detail::first_invalid_scalar(bytes, from);
  }
#endif
  return detail::first_invalid_scalar(bytes, 0);
}

namespace {

// The length of the sequence a lead byte starts; 1 for bytes that start none
// (the check refuses those where they stand).
std::size_t sequence_length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

}  // namespace

void PieceCheck::feed(std::string_view piece) {
  if (bad_) return;
  if (held_size_ > 0) {
    const std::size_t need = sequence_length(static_cast<unsigned char>(held_[0]));
    const std::size_t take = std::min(need - held_size_, piece.size());
    std::memcpy(held_ + held_size_, piece.data(), take);
    held_size_ += take;
    piece.remove_prefix(take);
    if (held_size_ < need) return;
    bad_ = !is_valid(std::string_view(held_, held_size_));
    held_size_ = 0;
    if (bad_) return;
  }
  // A lead among the last three bytes whose sequence runs past the piece is
  // held back for the next one.
  std::size_t cut = piece.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, piece.size()); ++back) {
    const auto b = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    if (sequence_length(b) > back) cut = piece.size() - back;
    break;
  }
  if (!is_valid(piece.substr(0, cut))) {
    bad_ = true;
    return;
  }
  held_size_ = piece.size() - cut;
  std::memcpy(held_, piece.data() + cut, held_size_);
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(char32_t scalar) {
  std::string s;
  append(s, scalar);
  return s;
}

std::string to_valid_lossy(std::string_view bytes) {
  if (!first_invalid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode(bytes, i);
    if (d.scalar == kReplacement) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode(text, i);
    if (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F)) return true;
    i += d.length;
  }
  return false;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += decode(text, i).length) ++n;
  return n;
}

std::size_t offset_of_scalar(std::string_view text, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < index && i < text.size(); ++k) i += decode(text, i).length;
  return i;
}

std::string_view cut_scalars(std::string_view text, std::size_t max_scalars) {
  return text.substr(0, offset_of_scalar(text, max_scalars));
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    pos += d.length;
    append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.scalar))));
  }
  return out;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode(text, i);
    if (!is_white_space(d.scalar)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(text[start]))) --start;
    const Decoded d = decode(text, start);
    if (start + d.length != end || !is_white_space(d.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace lorvix::utf8
