// Stub reading stops at the first bad size; the remaining checks run after
// the last line in a fixed order so the reported problem is predictable.
#include "core/mediaref.hpp"

#include <optional>

#include "core/base/lines.hpp"
#include "core/base/number_text.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::mediaref {

// Writes and reads the small text stub that stands for a media file, and derives the object's
// relative path from it. The writer emits a header line and four `key: value` lines, which the
// parser accepts in any order after the header. Parsing either yields a complete record or an
// error whose kind selects the message.
std::string MediaRef::to_text() const {
  std::string out = "%%LORVIX-MEDIAREF\n";
  out.append("hash: ").append(hash).append("\n");
  out.append("size: ").append(std::to_string(size)).append("\n");
  out.append("mime: ").append(mime).append("\n");
  out.append("original: ").append(original).append("\n");
  return out;
}

// Builds a folder from the first two hash characters, then the hash, then the original's
// extension: hash "ab12" with "cat.png" gives "ab/ab12.png".
std::string MediaRef::shared_relpath() const {
  std::string out = hash.substr(0, 2);
  out.append("/").append(hash);
  // Stubs arrive from packs and sync too: an "extension" holding a path
  // separator must not steer the object path into another folder.
  const std::size_t dot = original.rfind('.');
  // A trailing dot adds nothing. The separator search starts at the last dot, so "a/b.png" keeps
  // ".png" while "a.b/c" gets no extension.
  if (dot != std::string::npos && dot + 1 < original.size() &&
      original.find_first_of("/\\", dot) == std::string::npos) {
    out.append(original.substr(dot));
  }
  return out;
}

std::string ParseError::message() const {
  switch (kind) {
    case Kind::MissingHeader: return "E-MEDIAREF-HEADER: 缺 %%LORVIX-MEDIAREF 头行";
    case Kind::MissingField: return "E-MEDIAREF-FIELD: 缺字段 `" + field + "`";
    case Kind::BadSize: return "E-MEDIAREF-SIZE: size 不是合法非负整数";
    case Kind::BadHash: return "E-MEDIAREF-HASH: hash 应为 hex 字符（小写）";
  }
  return {};
}

Result<MediaRef, ParseError> parse(std::string_view text) {
  // A leading UTF-8 byte order mark would otherwise make the header comparison fail.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::optional<std::string> original, mime, hash;
  std::optional<std::uint64_t> size;
  bool header_seen = false;
  lines::Splitter splitter(text);
  while (auto raw = splitter.next()) {
    const std::string_view line = utf8::trim(*raw);
    if (line.empty()) continue;
    if (!header_seen) {
      // Blank lines may come before the header, but the first other line must be exactly this one.
      if (line != "%%LORVIX-MEDIAREF") return fail(ParseError{ParseError::Kind::MissingHeader, {}});
      header_seen = true;
      continue;
    }
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped, as are unknown keys further down. A repeated key
    // overwrites the earlier value.
    if (colon == std::string_view::npos) continue;
    const std::string_view key = utf8::trim(line.substr(0, colon));
    // Splitting at the first colon lets a value hold more of them: "original: a:b.png" gives
    // "a:b.png".
    const std::string_view value = utf8::trim(line.substr(colon + 1));
    if (key == "original") {
      original = std::string(value);
    } else if (key == "mime") {
      mime = std::string(value);
    } else if (key == "hash") {
      hash = std::string(value);
    } else if (key == "size") {
      size = number_text::parse_u64(value);
      if (!size) return fail(ParseError{ParseError::Kind::BadSize, {}});
    }
  }
  // Reached when the text is empty or has only blank lines.
  if (!header_seen) return fail(ParseError{ParseError::Kind::MissingHeader, {}});
  if (!hash) return fail(ParseError{ParseError::Kind::MissingField, "hash"});
  // An empty `hash:` line is a bad hash, not a missing field, and upper-case hex is refused. Empty
  // mime and original values pass, since only their presence is checked.
  if (hash->empty() || hash->find_first_not_of("0123456789abcdef") != std::string::npos) {
    return fail(ParseError{ParseError::Kind::BadHash, {}});
  }
  if (!size) return fail(ParseError{ParseError::Kind::MissingField, "size"});
  if (!mime) return fail(ParseError{ParseError::Kind::MissingField, "mime"});
  if (!original) return fail(ParseError{ParseError::Kind::MissingField, "original"});
  return MediaRef{.original = std::move(*original), .mime = std::move(*mime), .hash = std::move(*hash),
                  .size = *size};
}

// The suffix follows the full name, so "cat.png" becomes "cat.png.mediaref" and keeps its own
// extension.
std::string with_mediaref_suffix(std::string_view file_name) { return std::string(file_name) + ".mediaref"; }

}  // namespace lorvix::mediaref
