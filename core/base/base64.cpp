// Encoding through OpenSSL; decoding four symbols at a time, the last group
// alone carrying padding.
#include "core/base/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <ostream>

#include <fmt/format.h>

namespace lorvix::base64 {

namespace {

// Maps a byte to its six-bit value, 0 to 63, or to -1 outside the alphabet. "=" also maps to -1,
// so the decoder has to test for padding before it looks a byte up.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of "A", so the zero-filled entries must be overwritten before the alphabet
  // goes in.
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

// Every started group of three bytes takes four symbols: 1 byte gives 4, 4 bytes give 8.
// EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator, and
// returns the length without it.
std::string encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Each kind reads only the fields that its failure fills in.
std::string DecodeError::text() const {
  switch (kind) {
    case Kind::invalid_byte: return fmt::format("invalid byte 0x{:02X} at offset {}", byte, offset);
    case Kind::not_multiple_of_4: return fmt::format("invalid length {}: not a multiple of 4", length);
    case Kind::invalid_length: return fmt::format("invalid length {}", length);
    case Kind::misplaced_padding: return fmt::format("misplaced padding at offset {}", offset);
    case Kind::trailing_bits: return fmt::format("non-zero bits after the data at offset {}", offset);
  }
  return "invalid base64";
}

Result<std::string, DecodeError> decode_strict(std::string_view text) {
  using Kind = DecodeError::Kind;
  // Bytes are checked before the length, so "A!" is reported as a bad byte at offset 1, not as
  // length 2. The table lookups further down rely on this pass and never meet -1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '=' && kValues[c] < 0) return fail(DecodeError{.kind = Kind::invalid_byte, .offset = i, .byte = c});
  }
  if (text.size() % 4 != 0) return fail(DecodeError{.kind = Kind::not_multiple_of_4, .length = text.size()});
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t v[4] = {};
    std::size_t symbols = 4;
    for (std::size_t j = 0; j < 4; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[i + j]);
      if (c == '=') {
        // Padding only closes the last group, after two or three symbols, and runs to the end.
        if (!last || j < 2 || (j == 2 && text[i + 3] != '=')) return fail(DecodeError{.kind = Kind::misplaced_padding, .offset = i + j});
        symbols = j;
        break;
      }
      v[j] = static_cast<std::uint32_t>(kValues[c]);
    }
    // Places left by padding are still zero. "TWE=" has the values 19, 22 and 4, which gives
    // 0x4D6100 and so the bytes "Ma".
    const std::uint32_t bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out += static_cast<char>(bits >> 16);
    if (symbols == 2) {
      // Two symbols carry 12 bits for one byte, and the spare four must be zero: "QQ==" decodes to
      // "A", "QR==" is refused. Otherwise several texts would decode to the same bytes.
      if (v[1] & 0x0F) return fail(DecodeError{.kind = Kind::trailing_bits, .offset = i + 1});
      continue;
    }
    out += static_cast<char>((bits >> 8) & 0xFF);
    if (symbols == 3) {
      // Three symbols carry 18 bits for two bytes, which leaves two spare.
      if (v[2] & 0x03) return fail(DecodeError{.kind = Kind::trailing_bits, .offset = i + 2});
      continue;
    }
    out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

// For callers that need no reason: every failure becomes nullopt, while empty text gives an empty
// string.
std::optional<std::string> decode(std::string_view text) {
  auto bytes = decode_strict(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Drops the padding, which decode_url_strict works out again from the length.
std::string encode_url(std::string_view bytes) {
  std::string out = encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

Result<std::string, DecodeError> decode_url_strict(std::string_view text) {
  using Kind = DecodeError::Kind;
  std::string standard(text);
  // Each symbol is replaced in place, so offsets reported by decode_strict still fit the caller's
  // text. "+", "/" and "=" must be refused first, as the strict decoder would accept them.
  for (std::size_t i = 0; i < standard.size(); ++i) {
    char& c = standard[i];
    if (c == '+' || c == '/' || c == '=')
      return fail(DecodeError{.kind = Kind::invalid_byte, .offset = i, .byte = static_cast<unsigned char>(c)});
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // A single leftover symbol holds six bits, too few for a byte. Padding it would need three "="
  // and be reported as misplaced padding.
  if (standard.size() % 4 == 1) return fail(DecodeError{.kind = Kind::invalid_length, .length = text.size()});
  // Remainders 2 and 3 get two and one "=". The outer modulo keeps a full group from getting four.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return decode_strict(standard);
}

}  // namespace lorvix::base64
