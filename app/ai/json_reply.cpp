// The fence scan: first mark, an optional four-letter json tag, leading
// blanks, then the next mark.
#include "app/ai/json_reply.hpp"

#include "core/base/ascii.hpp"

namespace lorvix::ai::json_reply {

FenceScan strip_json_fence(std::string_view text) {
  constexpr std::string_view kMark = "```";
  std::size_t open = text.find(kMark);
  if (open == std::string_view::npos) return NotFenced{};
  std::size_t pos = open + kMark.size();
  bool tagged = text.size() - pos >= 4 && ascii::iequals(text.substr(pos, 4), "json");
  if (tagged) pos += 4;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
  std::size_t close = text.find(kMark, pos);
  if (close == std::string_view::npos) return Unclosed{};
  return Fenced{.inner = text.substr(pos, close - pos), .json_tagged = tagged, .end = close + kMark.size()};
}

}  // namespace lorvix::ai::json_reply
