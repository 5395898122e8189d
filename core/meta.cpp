// Reader of the metadata block. Value typing is decided in a fixed order:
// trailing comment, list, boolean, integer, float, text.
#include "core/meta.hpp"

#include "core/base/debug_text.hpp"
#include "core/base/lines.hpp"
#include "core/base/number_text.hpp"
#include "core/base/utf8.hpp"
#include "core/meta_scalar.hpp"

namespace lorvix {

// Turns metadata lines into typed values, and typed values back into text. parse_meta walks the
// lines with a two-state machine, cuts each entry at its first colon and hands the rest to
// read_value, which removes the comment and picks the type. Both the comment cutter and the list
// splitter track quotes by themselves, so a change to the quoting rules has to be made in both and
// in meta_scalar::unquote. A bad line costs one finding and reading goes on.
std::optional<std::string> MetaValue::as_scalar_string() const {
  switch (kind()) {
    case Kind::Str: return std::string(utf8::trim(*as_str()));
    case Kind::Int: return std::to_string(*as_int());
    case Kind::Float: return number_text::format_plain(*as_float());
    case Kind::Bool: return std::string(*as_bool() ? "true" : "false");
    case Kind::List: return std::nullopt;
  }
  return std::nullopt;
}

std::string MetaValue::debug_text() const {
  std::string out;
  switch (kind()) {
    case Kind::Str:
      out = "Str(";
      debug_text::append_quoted(out, *as_str());
      break;
    case Kind::Int: out = "Int(" + std::to_string(*as_int()); break;
    // The debug form keeps a whole float apart from an integer: 3.0 gives "Float(3.0)" here, while
    // as_scalar_string gives "3".
    case Kind::Float: out = "Float(" + number_text::format_debug(*as_float()); break;
    case Kind::Bool: out = std::string("Bool(") + (*as_bool() ? "true" : "false"); break;
    case Kind::List: {
      out = "List([";
      bool first = true;
      for (const std::string& item : *as_list()) {
        if (!first) out += ", ";
        first = false;
        debug_text::append_quoted(out, item);
      }
      out += "]";
      break;
    }
  }
  // Each case leaves its parenthesis open, and this closes it for all of them.
  out += ")";
  return out;
}

namespace meta {

namespace {

constexpr std::string_view kOpen = "%%LORVIX-META";
constexpr std::string_view kClose = "%%END-META";

// Cuts a trailing comment: a "#" outside quotes at the start of the value or
// after a space or tab.
std::string_view strip_comment(std::string_view v) {
  enum class State { Outside, Double, Single } state = State::Outside;
  char last_solid = '\0';  // last character before the current one that is not space or tab
  bool have_solid = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    switch (state) {
      case State::Outside:
        // "a#b" stays whole because the "#" follows a letter. "A # B" is cut to "A " and the
        // caller trims the space.
        if (c == '#' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) return v.substr(0, i);
        // A quote opens only where a value or list item can begin. The apostrophe in "it's # x"
        // follows a letter, so it does not hide the comment and the result is "it's".
        if ((c == '"' || c == '\'') &&
            (!have_solid || last_solid == ',' || last_solid == ':' || last_solid == '[')) {
          state = c == '"' ? State::Double : State::Single;
        }
        break;
      case State::Double:
        if (c == '\\') {
          // Steps over the escaped character, so that \" does not end the quoted part. Single
          // quotes have no escapes, which matches unquote.
          if (i + 1 < v.size()) {
            ++i;
            last_solid = v[i] == ' ' || v[i] == '\t' ? last_solid : v[i];
          }
          continue;
        }
        if (c == '"') state = State::Outside;
        break;
      case State::Single:
        if (c == '\'') state = State::Outside;
        break;
    }
    if (c != ' ' && c != '\t') {
      last_solid = c;
      have_solid = true;
    }
  }
  return v;
}

MetaValue::List split_list(std::string_view inner) {
  MetaValue::List items;
  // Blank brackets mean no items. Without this test the final push below would turn "[ ]" into a
  // list with one empty text.
  if (utf8::trim(inner).empty()) return items;
  std::size_t item_start = 0;
  enum class State { Outside, Double, Single } state = State::Outside;
  bool seen_solid = false;  // a non-white-space character in the current item
  std::size_t i = 0;
  while (i < inner.size()) {
    const utf8::Decoded d = utf8::decode(inner, i);
    const char32_t c = d.scalar;
    switch (state) {
      case State::Outside:
        if (c == U',') {
          items.push_back(meta_scalar::unquote(inner.substr(item_start, i - item_start)));
          item_start = i + 1;
          seen_solid = false;
        } else if (!seen_solid && !utf8::is_white_space(c)) {
          // Only the first solid character of an item can open a quote, so "[x"a,b"]" is split at
          // its comma into "x"a" and "b"".
          seen_solid = true;
          if (c == U'"') state = State::Double;
          if (c == U'\'') state = State::Single;
        }
        break;
      case State::Double:
        if (c == U'\\' && i + 1 < inner.size()) {
          // Skips the backslash and the whole code point after it, so the next step cannot land
          // inside a multi-byte character.
          i += 1 + utf8::decode(inner, i + 1).length;
          continue;
        }
        if (c == U'"') state = State::Outside;
        break;
      case State::Single:
        if (c == U'\'') state = State::Outside;
        break;
    }
    i += d.length;
  }
  // The text after the last comma is an item even when empty: "[a,]" gives "a" and "".
  items.push_back(meta_scalar::unquote(inner.substr(item_start)));
  return items;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

MetaValue read_value(std::string_view raw) {
  // The inner trim puts a leading "#" at index 0, and the outer one removes the space left before
  // a cut comment.
  const std::string_view v = utf8::trim(strip_comment(utf8::trim(raw)));
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') {
    return MetaValue::list(split_list(v.substr(1, v.size() - 2)));
  }
  // Booleans and numbers are tested before any unquoting, so "'true'" and "\"12\"" stay texts.
  if (v == "true") return MetaValue::boolean(true);
  if (v == "false") return MetaValue::boolean(false);
  // Integers go first, or "12" could be taken as a float. A number too large for 64 bits, such as
  // 99999999999999999999, falls through to the float test.
  if (const auto i = number_text::parse_i64(v)) return MetaValue::integer(*i);
  if (const auto f = number_text::parse_float(v)) return MetaValue::floating(*f);
  return MetaValue::str(meta_scalar::unquote(v));
}

MetaParse parse_meta(std::string_view text) {
  MetaParse out;
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  enum class State { Outside, Inside } state = State::Outside;
  std::uint32_t line_no = 0;
  lines::Splitter splitter(text);
  while (auto raw = splitter.next()) {
    const std::string_view line = splitter.terminated() ? lines::strip_cr(*raw) : *raw;
    // Counts from 1 and includes the lines before the block, so findings give positions in the
    // whole text.
    ++line_no;
    const std::string_view lead = utf8::trim_start(line);
    if (state == State::Outside) {
      if (!starts_with(lead, kOpen)) continue;
      const std::string_view rest = utf8::trim(lead.substr(kOpen.size()));
      if (starts_with(rest, "v=")) out.version = std::string(utf8::trim(rest.substr(2)));
      out.opened = true;
      state = State::Inside;
      continue;
    }
    // Has to come before the entry handling: the closing line also starts with "%%" and would be
    // reported as an entry without a colon. Returning here leaves later blocks unread.
    if (starts_with(lead, kClose)) {
      out.closed = true;
      return out;
    }
    if (!starts_with(lead, "%%")) {
      out.findings.push_back(
          Finding::error("V-META", line_no, std::string("元数据块内的行必须以 `%%` 开头：").append(line)));
      continue;
    }
    const std::string_view entry = utf8::trim(lead.substr(2));
    if (entry.empty()) continue;
    // The first colon separates key and value, so "k: a:b:c" keeps "a:b:c" as its value. An empty
    // key is accepted.
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      out.findings.push_back(
          Finding::error("V-META", line_no, std::string("元数据行无法解析为 `key: value`：").append(entry)));
      continue;
    }
    std::string key(utf8::trim(entry.substr(0, colon)));
    // A repeated key keeps its last value, without a finding.
    out.map.insert_or_assign(std::move(key), read_value(entry.substr(colon + 1)));
  }
  if (state == State::Inside) {
    out.findings.push_back(Finding::error("V-META", 0, "`%%LORVIX-META` 块缺少 `%%END-META` 闭合"));
  }
  return out;
}

}  // namespace meta
}  // namespace lorvix
