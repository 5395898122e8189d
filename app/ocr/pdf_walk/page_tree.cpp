// A reader of one PDF dictionary that knows just enough of the syntax to
// skip every value but /Kids: white space and comments, names with their
// #xx escapes, literal and hex strings, numbers, references, arrays and
// nested dictionaries. Whatever else it meets makes it give up.
#include "app/ocr/pdf_walk/page_tree.hpp"

#include <charconv>
#include <string>

namespace lorvix::ocr::page_tree {

namespace {

constexpr int kMaxDepth = 64;

bool is_space(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  Reader(std::string_view bytes, std::size_t at) : b_(bytes), at_(at) {}

  bool at_end() {
    skip_space();
    return at_ >= b_.size();
  }
  bool take(std::string_view s) {
    skip_space();
    if (b_.substr(at_, s.size()) != s) return false;
    at_ += s.size();
    return true;
  }
  bool peek(char c) {
    skip_space();
    return at_ < b_.size() && b_[at_] == c;
  }

  // A run of regular characters (a number or a keyword).
  std::string_view word() {
    skip_space();
    const std::size_t from = at_;
    while (at_ < b_.size() && !is_space(b_[at_]) && !is_delimiter(b_[at_])) ++at_;
    return b_.substr(from, at_ - from);
  }

  static std::optional<int> integer(std::string_view w) {
    int n = 0;
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
    if (ec != std::errc() || end != w.data() + w.size() || n < 0) return std::nullopt;
    return n;
  }

  // "/Name", its #xx escapes decoded.
  std::optional<std::string> name() {
    if (!take("/")) return std::nullopt;
    std::string out = "/";
    while (at_ < b_.size() && !is_space(b_[at_]) && !is_delimiter(b_[at_])) {
      const char c = b_[at_++];
      if (c == '#' && at_ + 1 < b_.size() && hex_digit(b_[at_]) >= 0 && hex_digit(b_[at_ + 1]) >= 0) {
        out += static_cast<char>(hex_digit(b_[at_]) * 16 + hex_digit(b_[at_ + 1]));
        at_ += 2;
      } else {
        out += c;
      }
    }
    return out;
  }

  // "<n> <g> R" when one stands here; the position is kept otherwise.
  std::optional<Ref> reference() {
    const std::size_t from = at_;
    const auto n = integer(word());
    const auto g = n ? integer(word()) : std::nullopt;
    if (n && g && word() == "R") return Ref{*n, *g};
    at_ = from;
    return std::nullopt;
  }

  // Skips one value of any kind; false on what it does not know.
  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    skip_space();
    if (at_ >= b_.size()) return false;
    const char c = b_[at_];
    if (c == '/') return name().has_value();
    if (c == '(') return skip_literal();
    if (c == '[') {
      ++at_;
      while (!take("]"))
        if (at_end() || !skip_value(depth + 1)) return false;
      return true;
    }
    if (c == '<') {
      if (b_.substr(at_, 2) == "<<") return skip_dictionary(depth);
      const auto close = b_.find('>', at_);
      if (close == std::string_view::npos) return false;
      at_ = close + 1;
      return true;
    }
    if (is_delimiter(c)) return false;
    if (reference()) return true;
    const std::string_view w = word();
    return !w.empty() && (integer(w) || w == "true" || w == "false" || w == "null" || is_real(w));
  }

  bool skip_dictionary(int depth) {
    if (!take("<<")) return false;
    while (!take(">>")) {
      if (at_end() || !name() || !skip_value(depth + 1)) return false;
    }
    return true;
  }

 private:
  static bool is_real(std::string_view w) {
    std::size_t i = (w.front() == '+' || w.front() == '-') ? 1 : 0;
    bool digit = false, dot = false;
    for (; i < w.size(); ++i) {
      if (w[i] >= '0' && w[i] <= '9') digit = true;
      else if (w[i] == '.' && !dot) dot = true;
      else return false;
    }
    return digit;
  }

  bool skip_literal() {
    int open = 0;
    while (at_ < b_.size()) {
      const char c = b_[at_++];
      if (c == '\\') {
        ++at_;
      } else if (c == '(') {
        ++open;
      } else if (c == ')' && --open == 0) {
        return true;
      }
    }
    return false;
  }

  void skip_space() {
    while (at_ < b_.size()) {
      if (is_space(b_[at_])) {
        ++at_;
      } else if (b_[at_] == '%') {
        while (at_ < b_.size() && b_[at_] != '\n' && b_[at_] != '\r') ++at_;
      } else {
        return;
      }
    }
  }

  std::string_view b_;
  std::size_t at_;
};

}  // namespace

std::optional<Node> read_node(std::string_view bytes, std::size_t offset, Ref ref) {
  if (offset >= bytes.size()) return std::nullopt;
  Reader r(bytes, offset);
  if (Reader::integer(r.word()) != ref.number || Reader::integer(r.word()) != ref.generation || r.word() != "obj")
    return std::nullopt;
  if (!r.take("<<")) return std::nullopt;
  Node node;
  bool seen_kids = false;
  while (!r.take(">>")) {
    if (r.at_end()) return std::nullopt;
    const auto key = r.name();
    if (!key) return std::nullopt;
    if (*key != "/Kids") {
      if (!r.skip_value(1)) return std::nullopt;
      continue;
    }
    if (seen_kids) return std::nullopt;  // which one counts is the full reader's call
    seen_kids = true;
    if (!r.peek('[')) {
      if (r.word() != "null") return std::nullopt;
      continue;
    }
    r.take("[");
    node.has_kids = true;
    while (!r.take("]")) {
      const auto kid = r.reference();
      if (!kid) return std::nullopt;
      node.kids.push_back(*kid);
    }
  }
  // A stream's dictionary is no dictionary to the full reader.
  if (r.word() == "stream") return std::nullopt;
  return node;
}

}  // namespace lorvix::ocr::page_tree
