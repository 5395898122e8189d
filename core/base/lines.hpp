// Line cutting shared by the text formats: lines end at line feeds, the last
// line needs no terminator, and a text ending in a line feed has no further
// empty line.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace lorvix::lines {

class Splitter {
 public:
  explicit Splitter(std::string_view text) : text_(text) {}

  // The next line without its line feed (a carriage return before it stays).
  std::optional<std::string_view> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t nl = text_.find('\n', pos_);
    const std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
    const std::string_view line = text_.substr(pos_, end - pos_);
    terminated_ = nl != std::string_view::npos;
    pos_ = terminated_ ? nl + 1 : text_.size();
    return line;
  }

  // Whether the line last returned ended with a line feed.
  bool terminated() const { return terminated_; }
  // Offset just after the line last returned (and its line feed).
  std::size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool terminated_ = false;
};

// Drops one carriage return at the end of a line.
inline std::string_view strip_cr(std::string_view line) {
  return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// Every line, each without its line feed and one carriage return before it.
inline std::vector<std::string_view> split_stripped(std::string_view text) {
  std::vector<std::string_view> out;
  Splitter split(text);
  while (auto line = split.next()) out.push_back(strip_cr(*line));
  return out;
}

}  // namespace lorvix::lines
