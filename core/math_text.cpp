// One pass over the TeX, with text mode and math mode calling each other:
// math opens inside text, and text-mode arguments (\text{…}) open inside
// math and may hold math again. Only runs of CJK met in math are rewritten;
// every other byte is copied as it stands.
#include "core/math_text.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::math_text {

namespace {

constexpr std::string_view kTypstBegin = "\\begin{lrqtypst}";
constexpr std::string_view kTypstEnd = "\\end{lrqtypst}";

// Nesting beyond any formula's; the rest of the text is then copied as it is.
constexpr int kMaxDepth = 64;

// The display environments whose body is math.
constexpr std::array<std::string_view, 18> kMathEnvironments = {
    "equation", "equation*", "align",   "align*",      "gather",    "gather*",
    "multline", "multline*", "flalign", "flalign*",    "alignat",   "alignat*",
    "eqnarray", "eqnarray*", "math",    "displaymath", "dmath",     "dmath*",
};

struct TextCommand {
  std::string_view name;
  int arguments;  // brace groups read in text mode
};

// Commands in math whose brace arguments are text (or names, which must
// stay as written).
constexpr TextCommand kTextCommands[] = {
    {"text", 1},     {"textrm", 1},    {"textsf", 1},   {"texttt", 1},          {"textnormal", 1}, {"textbf", 1},
    {"textit", 1},   {"textsl", 1},    {"textsc", 1},   {"textup", 1},          {"textmd", 1},     {"emph", 1},
    {"mbox", 1},     {"hbox", 1},      {"fbox", 1},     {"makebox", 1},         {"framebox", 1},   {"parbox", 2},
    {"intertext", 1}, {"shortintertext", 1}, {"tag", 1}, {"label", 1},         {"ref", 1},        {"eqref", 1},
    {"pageref", 1},  {"includegraphics", 1}, {"url", 1}, {"href", 2},
};

bool in_range(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

bool is_math_environment(std::string_view name) {
  return std::find(kMathEnvironments.begin(), kMathEnvironments.end(), name) != kMathEnvironments.end();
}

class Scanner {
 public:
  explicit Scanner(std::string_view tex) : s_(tex) { out_.reserve(tex.size() + tex.size() / 8); }

  std::string run() {
    text_until_close(false);
    return std::move(out_);
  }

 private:
  bool at(std::string_view what) const { return s_.substr(i_).starts_with(what); }

  void copy(std::size_t n) {
    out_.append(s_.substr(i_, n));
    i_ += n;
  }

  // A comment runs to its line feed, which it keeps.
  void copy_comment() {
    const std::size_t nl = s_.find('\n', i_);
    copy((nl == std::string_view::npos ? s_.size() : nl + 1) - i_);
  }

  std::size_t letters_from(std::size_t p) const {
    while (p < s_.size() && ascii::is_letter(s_[p])) ++p;
    return p;
  }

  // The environment name of a `\begin{…}` or `\end{…}` at the cursor.
  std::optional<std::string_view> environment_at(std::string_view tag) const {
    if (!at(tag)) return std::nullopt;
    const std::size_t open = i_ + tag.size();
    const std::size_t close = s_.find('}', open);
    if (close == std::string_view::npos) return std::nullopt;
    return s_.substr(open, close - open);
  }

  // A backslash and what it escapes: a letter run, or one character.
  void copy_control() {
    if (i_ + 1 >= s_.size()) {
      copy(1);
      return;
    }
    if (ascii::is_letter(s_[i_ + 1])) {
      copy(letters_from(i_ + 1) - i_);
    } else {
      copy(1 + utf8::decode(s_, i_ + 1).length);
    }
  }

  // \verb and its delimiter up to the same delimiter again.
  void copy_verb() {
    std::size_t p = i_ + 5;
    if (p < s_.size() && s_[p] == '*') ++p;
    if (p >= s_.size()) {
      copy(s_.size() - i_);
      return;
    }
    const std::size_t end = s_.find(s_[p], p + 1);
    copy((end == std::string_view::npos ? s_.size() : end + 1) - i_);
  }

  // Text mode up to the end, or with `in_group` up to the "}" that closes
  // the group the cursor is in (consumed and copied).
  void text_until_close(bool in_group) {
    int braces = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '%') {
        copy_comment();
      } else if (c == '{') {
        ++braces;
        copy(1);
      } else if (c == '}') {
        if (braces == 0 && in_group) {
          copy(1);
          return;
        }
        braces = std::max(braces - 1, 0);
        copy(1);
      } else if (c == '$') {
        const bool display = i_ + 1 < s_.size() && s_[i_ + 1] == '$';
        math(display ? "$$" : "$");
      } else if (c != '\\') {
        copy(1);
      } else if (at("\\(")) {
        math("\\(", "\\)");
      } else if (at("\\[")) {
        math("\\[", "\\]");
      } else if (at(kTypstBegin)) {
        const std::size_t end = s_.find(kTypstEnd, i_ + kTypstBegin.size());
        copy((end == std::string_view::npos ? s_.size() : end + kTypstEnd.size()) - i_);
      } else if (at("\\verb") && letters_from(i_ + 1) == i_ + 5) {
        copy_verb();
      } else if (const auto env = environment_at("\\begin{"); env && is_math_environment(*env)) {
        math("\\begin{" + std::string(*env) + "}", "\\end{" + std::string(*env) + "}");
      } else {
        copy_control();
      }
    }
  }

  // Math from the opener at the cursor to its closer. A formula that never
  // closes is copied as it stands: TeX refuses it anyway.
  void math(std::string_view opener, std::string_view closer = {}) {
    if (closer.empty()) closer = opener;
    const std::size_t start = i_;
    const std::size_t mark = out_.size();
    copy(opener.size());
    if (depth_ >= kMaxDepth || !math_until(closer)) {
      out_.resize(mark);
      i_ = start;
      copy(s_.size() - i_);
    }
  }

  bool math_until(std::string_view closer) {
    ++depth_;
    const bool closed = [&] {
      while (i_ < s_.size()) {
        if (at(closer)) {
          copy(closer.size());
          return true;
        }
        const char c = s_[i_];
        if (c == '%') {
          copy_comment();
        } else if (c == '\\') {
          if (!text_command()) copy_control();
        } else if (const utf8::Decoded d = utf8::decode(s_, i_); prints_as_text(d.scalar)) {
          text_run();
        } else {
          copy(d.length);
        }
      }
      return false;
    }();
    --depth_;
    return closed;
  }

  void text_run() {
    out_ += "{\\text{";
    while (i_ < s_.size()) {
      const utf8::Decoded d = utf8::decode(s_, i_);
      if (!prints_as_text(d.scalar)) break;
      copy(d.length);
    }
    out_ += "}}";
  }

  // A command whose arguments are text, at the cursor: copied with them,
  // its optional arguments as written, its brace arguments in text mode.
  bool text_command() {
    const std::size_t name_end = letters_from(i_ + 1);
    const std::string_view name = s_.substr(i_ + 1, name_end - i_ - 1);
    const auto* found = std::find_if(std::begin(kTextCommands), std::end(kTextCommands),
                                     [&](const TextCommand& t) { return t.name == name; });
    if (name.empty() || found == std::end(kTextCommands)) return false;
    copy(name_end - i_);
    if (i_ < s_.size() && s_[i_] == '*') copy(1);
    for (int k = 0; k < found->arguments; ++k) {
      skip_blanks();
      while (i_ < s_.size() && s_[i_] == '[') {
        const std::size_t close = s_.find(']', i_);
        copy((close == std::string_view::npos ? s_.size() : close + 1) - i_);
        skip_blanks();
      }
      if (i_ >= s_.size() || s_[i_] != '{') break;
      copy(1);
      if (depth_ >= kMaxDepth) break;
      ++depth_;
      text_until_close(true);
      --depth_;
    }
    return true;
  }

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n')) copy(1);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string out_;
};

}  // namespace

bool prints_as_text(char32_t c) {
  if (c < 0x2E80) return false;
  return in_range(c, 0x2E80, 0x2FDF)      // radicals
         || in_range(c, 0x2FF0, 0x31FF)   // description, symbols and punctuation, kana, bopomofo, jamo, strokes
         || in_range(c, 0x3200, 0x4DBF)   // enclosed, compatibility, extension A
         || in_range(c, 0x4E00, 0x9FFF)   // unified ideographs
         || in_range(c, 0xA960, 0xA97F)   // jamo extended A
         || in_range(c, 0xAC00, 0xD7FF)   // hangul syllables, jamo extended B
         || in_range(c, 0xF900, 0xFAFF)   // compatibility ideographs
         || in_range(c, 0xFE10, 0xFE1F)   // vertical forms
         || in_range(c, 0xFE30, 0xFE4F)   // compatibility forms
         || in_range(c, 0xFF00, 0xFFEF)   // half-width and full-width forms
         || in_range(c, 0x20000, 0x3FFFF);  // supplementary ideographs
}

std::string tex_with_math_text(std::string_view tex) { return Scanner(tex).run(); }

}  // namespace lorvix::math_text
