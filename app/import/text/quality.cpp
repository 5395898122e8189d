#include "app/import/text/quality.hpp"

#include <array>

#include "core/base/regex.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::quality {

namespace {

constexpr std::size_t kMarkLineChars = 20;
constexpr std::array<std::string_view, 5> kMarks = {"仅供内部使用", "版权所有", "内部资料", "翻印必究", "严禁外传"};
constexpr std::array<std::string_view, 6> kSeparators = {",", ";", "|", "、", "；", "，"};

const regex::Regex& page_number() {
  static const auto re = regex::Regex::must(PAGE_NUMBER, "页码正则必须有效");
  return re;
}

// Such a line starts with a separator or with a mark: most lines fail on
// their first character, before the count.
bool may_be_marks(std::string_view line) {
  for (std::string_view start : {",", ";", "|", "、", "；", "，", "仅", "版", "内", "翻", "严"})
    if (line.starts_with(start)) return true;
  return false;
}

// Whether the trimmed line is nothing but marks between separators.
bool only_marks(std::string_view line) {
  if (!may_be_marks(line) || utf8::cut_scalars(line, kMarkLineChars).size() != line.size()) return false;
  bool any = false;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t cut = line.size();
    std::size_t width = 0;
    for (std::string_view sep : kSeparators) {
      const std::size_t at = line.find(sep, start);
      if (at < cut) {
        cut = at;
        width = sep.size();
      }
    }
    const std::string_view piece = utf8::trim(line.substr(start, cut - start));
    if (!piece.empty()) {
      bool mark = false;
      for (std::string_view m : kMarks) mark = mark || piece == m;
      if (!mark) return false;
      any = true;
    }
    if (cut == line.size()) break;
    start = cut + width;
  }
  return any;
}

}  // namespace

std::string clean_import_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!first) out += '\n';
    first = false;
    const std::string_view trimmed = utf8::trim(line);
    // A page number starts with "-" or "第" once trimmed: other lines skip the pattern.
    const bool page = (trimmed.starts_with('-') || trimmed.starts_with("第")) && page_number().is_match(trimmed);
    if (page || only_marks(trimmed)) continue;
    out += line;
  }
  return out;
}

}  // namespace lorvix::import::quality
