// Media reference stubs: the small text file a question keeps in its assets
// folder in place of media that lives once in the shared media store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::mediaref {

struct MediaRef {
  std::string original;  // logical file name with its extension
  std::string mime;
  std::string hash;      // lower-case hexadecimal content hash
  std::uint64_t size = 0;

  // The five-line stub text, each line ending with a line feed.
  std::string to_text() const;
  // Object path relative to `shared/media/`: "3f/3fa2b9c01d7e.PNG".
  std::string shared_relpath() const;

  bool operator==(const MediaRef&) const = default;
};

struct ParseError {
  enum class Kind { MissingHeader, MissingField, BadSize, BadHash };
  Kind kind;
  std::string field;  // the missing field's name, for MissingField

  std::string message() const;
  bool operator==(const ParseError&) const = default;
};

// Lenient reader: BOM, blank lines, CR LF, any line order and unknown keys.
Result<MediaRef, ParseError> parse(std::string_view text);

// "a.png" → "a.png.mediaref"
std::string with_mediaref_suffix(std::string_view file_name);

}  // namespace lorvix::mediaref
