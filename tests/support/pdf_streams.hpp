// The bytes a PDF carries, as a reader would get them back: every stream,
// inflated when it is zlib data, and the file itself. A file a tool put into
// the PDF shows in one of them, whatever the page shows.
#pragma once

#include <zlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scratch.hpp"

namespace lorvix::test_support {

// `bytes` inflated, or none when they are not zlib data.
inline std::optional<std::string> inflated(std::string_view bytes) {
  z_stream z{};
  if (::inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = ::inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  ::inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The file's bytes and each of its streams' (inflated where they inflate).
inline std::vector<std::string> pdf_contents(const fs::path& pdf) {
  const std::string bytes = read_bytes(pdf);
  std::vector<std::string> out{bytes};
  for (std::size_t at = bytes.find("stream"); at != std::string::npos; at = bytes.find("stream", at + 1)) {
    std::size_t start = at + 6;
    if (bytes.compare(start, 2, "\r\n") == 0) start += 2;
    else if (start < bytes.size() && bytes[start] == '\n') ++start;
    else continue;  // "endstream", or the word in text
    const std::size_t end = bytes.find("endstream", start);
    if (end == std::string::npos) break;
    const std::string_view raw = std::string_view(bytes).substr(start, end - start);
    if (auto text = inflated(raw)) out.push_back(std::move(*text));
    at = end + std::string_view("endstream").size() - 1;  // on past the word, whose end reads "stream" too
  }
  return out;
}

// Whether any of the PDF's contents holds `needle`.
inline bool pdf_holds(const fs::path& pdf, std::string_view needle) {
  for (const auto& part : pdf_contents(pdf))
    if (part.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace lorvix::test_support
