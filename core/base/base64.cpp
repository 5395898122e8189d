// Encoding through OpenSSL; decoding four symbols at a time, the last group
// alone carrying padding.
#include "core/base/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace lorvix::base64 {

namespace {

constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> decode_strict(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '=' && kValues[c] < 0) return fail(fmt::format("invalid byte 0x{:02X} at offset {}", c, i));
  }
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}: not a multiple of 4", text.size()));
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
        if (!last || j < 2 || (j == 2 && text[i + 3] != '=')) return fail(fmt::format("misplaced padding at offset {}", i + j));
        symbols = j;
        break;
      }
      v[j] = static_cast<std::uint32_t>(kValues[c]);
    }
    const std::uint32_t bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out += static_cast<char>(bits >> 16);
    if (symbols == 2) {
      if (v[1] & 0x0F) return fail(fmt::format("non-zero bits after the data at offset {}", i + 1));
      continue;
    }
    out += static_cast<char>((bits >> 8) & 0xFF);
    if (symbols == 3) {
      if (v[2] & 0x03) return fail(fmt::format("non-zero bits after the data at offset {}", i + 2));
      continue;
    }
    out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  auto bytes = decode_strict(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string encode_url(std::string_view bytes) {
  std::string out = encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

Result<std::string> decode_url_strict(std::string_view text) {
  std::string standard(text);
  for (std::size_t i = 0; i < standard.size(); ++i) {
    char& c = standard[i];
    if (c == '+' || c == '/' || c == '=')
      return fail(fmt::format("invalid byte 0x{:02X} at offset {}", static_cast<unsigned char>(c), i));
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  if (standard.size() % 4 == 1) return fail(fmt::format("invalid length {}", text.size()));
  standard.append((4 - standard.size() % 4) % 4, '=');
  return decode_strict(standard);
}

}  // namespace lorvix::base64
