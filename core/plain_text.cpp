#include "core/plain_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/base/ascii.hpp"

namespace lorvix::plain_text {

namespace {

constexpr std::size_t npos = std::string_view::npos;

using ascii::is_digit;
using ascii::is_letter;

// The characters a control symbol is made of ("\%", "\{", "\\").
bool is_symbol(char c) { return c > ' ' && c < 0x7F && !is_letter(c) && !is_digit(c); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the line feed at `at` ends a paragraph: a blank line follows.
bool ends_paragraph(std::string_view t, std::size_t at) {
  std::size_t k = at + 1;
  while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\r')) ++k;
  return k < t.size() && t[k] == '\n';
}

// Just past the formula that the "$" at `at` opens; npos when it opens none.
std::size_t formula_end(std::string_view t, std::size_t at) {
  const bool display = at + 1 < t.size() && t[at + 1] == '$';
  std::size_t i = at + (display ? 2 : 1);
  if (i >= t.size() || (!display && is_blank(t[i]))) return npos;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '\n' && ends_paragraph(t, i)) return npos;
    if (c != '$') continue;
    if (display) return i + 1 < t.size() && t[i + 1] == '$' ? i + 2 : npos;
    if (is_blank(t[i - 1]) || (i + 1 < t.size() && is_digit(t[i + 1]))) return npos;
    return i + 1;
  }
  return npos;
}

// Just past the "\)" or "\]" that closes a formula begun before `from`; npos without one.
std::size_t closing_command(std::string_view t, std::size_t from, char close) {
  for (std::size_t j = from; j + 1 < t.size(); ++j) {
    if (t[j] != '\\') continue;
    if (t[j + 1] == close) return j + 2;
    ++j;
  }
  return npos;
}

// A character TeX takes for its own as the command that prints it; whether it was one.
bool append_escaped(std::string& out, char c) {
  switch (c) {
    case '#': case '$': case '%': case '&': case '_': case '{': case '}':
      out += '\\';
      out += c;
      return true;
    case '\\': out += "\\textbackslash{}"; return true;
    case '^': out += "\\textasciicircum{}"; return true;
    case '~': out += "\\textasciitilde{}"; return true;
    default: return false;
  }
}

}  // namespace

std::string literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (append_escaped(out, c)) continue;
    if (c == '\n') out += "\\\\";
    // A carriage return of a CRLF pair drops out here too, leaving its line feed.
    else if (c == '\t' || static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

std::string to_tex(std::string_view t) {
  std::string out;
  append_tex(out, t);
  return out;
}

namespace {

// The characters the rule is about, and those that stop a run of ordinary
// text within the rule (the brackets of a command's option too).
constexpr std::array<bool, 256> table_of(std::string_view chars) {
  std::array<bool, 256> in{};
  for (char c : chars) in[static_cast<unsigned char>(c)] = true;
  return in;
}
constexpr auto kSpecial = table_of("\\${}%#&_^~");
constexpr auto kStop = table_of("\\${}%#&_^~[]");

std::size_t first_special(std::string_view text) {
  const auto at = std::find_if(text.begin(), text.end(), [](char c) { return kSpecial[static_cast<unsigned char>(c)]; });
  return at == text.end() ? npos : static_cast<std::size_t>(at - text.begin());
}

}  // namespace

void to_tex_in_place(std::string& text, std::size_t from) {
  const std::size_t at = first_special(std::string_view(text).substr(std::min(from, text.size())));
  if (at == npos) return;
  const std::string rest = text.substr(from + at);
  text.resize(from + at);
  append_tex(text, rest);
}

void append_tex(std::string& out, std::string_view whole) {
  // Most text holds none of the characters the rule is about, and what comes
  // before the first of them is copied as it is.
  const std::size_t first = first_special(whole);
  out.append(whole.substr(0, first));
  if (first == npos) return;
  const std::string_view t = whole.substr(first);
  // Open braces: kept as a command's group (where in `out`), or written as text.
  struct Open {
    bool kept;
    std::size_t at;
  };
  std::vector<Open> groups;
  bool takes_group = false;  // a "{" here is a command's argument
  bool after_word = false;   // right after a control word, or the blanks that follow it
  bool in_option = false;    // within the "[…]" after a control word
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (!kStop[static_cast<unsigned char>(c)]) {  // ordinary text, at once
      std::size_t j = i;
      while (j < t.size() && !kStop[static_cast<unsigned char>(t[j])]) ++j;
      std::size_t k = i;
      if (after_word)  // blanks between a command and its group
        while (k < j && is_blank(t[k])) ++k;
      out.append(t.substr(i, j - i));
      if (k < j) after_word = takes_group = false;
      i = j;
      continue;
    }
    if (c == '\\' && i + 1 < t.size() && is_letter(t[i + 1])) {
      std::size_t j = i + 1;
      while (j < t.size() && is_letter(t[j])) ++j;
      out.append(t.substr(i, j - i));
      i = j;
      takes_group = after_word = true;
      continue;
    }
    after_word = false;
    if (c == '\\' && i + 1 < t.size() && is_symbol(t[i + 1])) {
      const char s = t[i + 1];
      const std::size_t end = s == '(' || s == '[' ? closing_command(t, i + 2, s == '(' ? ')' : ']') : npos;
      out.append(t.substr(i, end == npos ? 2 : end - i));
      i = end == npos ? i + 2 : end;
      takes_group = end == npos;
      continue;
    }
    if (c == '$') {
      const std::size_t end = formula_end(t, i);
      if (end == npos) {
        out += "\\$";
        ++i;
      } else {
        out.append(t.substr(i, end - i));
        i = end;
      }
      takes_group = false;
      continue;
    }
    ++i;
    bool group_follows = false;
    switch (c) {
      case '{':
        groups.push_back({takes_group, out.size()});
        out += takes_group ? "{" : "\\{";
        break;
      case '}':
        group_follows = !groups.empty() && groups.back().kept;
        out += group_follows ? "}" : "\\}";
        if (!groups.empty()) groups.pop_back();
        break;
      case '[':
        in_option = in_option || takes_group;
        out += c;
        break;
      case ']':
        group_follows = in_option;
        in_option = false;
        out += c;
        break;
      default:
        if (!append_escaped(out, c)) out += c;
    }
    takes_group = group_follows;
  }
  // A command's brace never closed would take the rest of the paper with it.
  for (auto it = groups.rbegin(); it != groups.rend(); ++it)
    if (it->kept) out.insert(it->at, 1, '\\');
}

}  // namespace lorvix::plain_text
