// Standard base64 (RFC 4648 section 4, "+" and "/", with padding) for binary
// data inside JSON texts. Reading is strict: only the canonical form is
// accepted — "=" padding exactly where it belongs, zero bits after the data,
// and no white space, line breaks or prefixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::base64 {

// The first fault of a text that is not canonical base64.
struct DecodeError : WordedError<DecodeError> {
  enum class Kind : std::uint8_t {
    invalid_byte,       // a byte outside the alphabet, at `offset`
    not_multiple_of_4,  // the standard form's length
    invalid_length,     // the URL form's length (one symbol too many)
    misplaced_padding,  // "=" anywhere but the end of the last group
    trailing_bits,      // non-zero bits after the data
  };
  Kind kind = Kind::invalid_byte;
  std::size_t offset = 0;  // of the byte at fault
  std::size_t length = 0;  // of the text, for the length faults
  unsigned char byte = 0;  // the byte outside the alphabet

  // A short English description: "invalid byte 0x2A at offset 3".
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

std::string encode(std::string_view bytes);

// The decoded bytes, or the first fault.
Result<std::string, DecodeError> decode_strict(std::string_view text);

// The same without the description.
std::optional<std::string> decode(std::string_view text);

// The URL-safe alphabet ("-" and "_") without padding (RFC 4648 section 5), as
// JSON Web Tokens and PKCE write it. Reading is as strict: no "=", no symbol
// of the standard alphabet, zero bits after the data.
std::string encode_url(std::string_view bytes);
Result<std::string, DecodeError> decode_url_strict(std::string_view text);

}  // namespace lorvix::base64
