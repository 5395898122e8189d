/*
 * Edits one field by copying the source line by line into a new string and replacing or inserting
 * a single line on the way. The tag functions read the list through the question format's parser,
 * change it in memory and write it back through set_meta_field. That parse also demands a closed
 * block, which set_meta_field alone does not always do.
 */
#include "app/import_model/meta_edit.hpp"

#include <algorithm>

#include "app/import_model/detect.hpp"
#include "core/base/utf8.hpp"
#include "core/meta.hpp"

namespace lorvix::import::meta_edit {

namespace {

bool is_header(std::string_view line) { return utf8::trim_start(line).starts_with("%%LORVIX-META"); }
bool is_end(std::string_view line) { return utf8::trim_start(line).starts_with("%%END-META"); }

// "%%", optional white space, then the key immediately followed by ":".
bool is_field_of(std::string_view line, std::string_view key) {
  const std::string_view t = utf8::trim_start(line);
  if (!t.starts_with("%%")) return false;
  const std::string_view rest = utf8::trim_start(t.substr(2));
  // The size test comes first so that the index is valid. Key "tag" does not match "tags:", as the
  // character after it is "s".
  return rest.size() > key.size() && rest.starts_with(key) && rest[key.size()] == ':';
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void append_field(std::string& out, std::string_view key, std::string_view value, bool line_feed) {
  out += "%% ";
  out += key;
  out += ": ";
  out += value;
  if (line_feed) out += '\n';
}

}  // namespace

CodedError MetaEditError::coded() const {
  if (kind == Kind::LineBreak) return CodedError::colon("E-CMD-OCR-LINT", "META 字段名/值不能包含换行：" + key);
  return CodedError::colon("E-CMD-OCR-LINT", "META 块未闭合");
}

std::string MetaEditError::message() const { return coded().text(); }

AppError to_app_error(MetaEditError e) { return AppError::io(e.message()); }

EditResult<std::string> set_meta_field(std::string_view source, std::string_view key, std::string_view value) {
  // A break in either would split the field into two lines and let the value add lines of its own
  // to the block.
  if (has_line_break(key) || has_line_break(value))
    return fail(MetaEditError{MetaEditError::Kind::LineBreak, std::string(key)});
  std::string out;
  // The 8 covers the 6 bytes an inserted line adds around key and value: "%% ", ": " and the line
  // feed.
  out.reserve(source.size() + key.size() + value.size() + 8);
  bool seen_header = false;
  bool in_block = false;
  bool done = false;
  std::size_t pos = 0;
  while (pos < source.size()) {
    const std::size_t nl = source.find('\n', pos);
    // Each line keeps its line feed, so copying it reproduces the source byte for byte.
    const std::size_t end = nl == std::string_view::npos ? source.size() : nl + 1;
    const std::string_view line = source.substr(pos, end - pos);
    pos = end;
    if (is_header(line)) {
      seen_header = true;
      in_block = true;
    } else if (in_block && is_end(line)) {
      // Reached without a match, the end line is the last place for the field; the new line goes
      // in front of it.
      if (!done) append_field(out, key, value, true);
      done = true;
      in_block = false;
    } else if (in_block && !done && is_field_of(line, key)) {
      // The new line ends in a line feed just when the old one did. A carriage return goes with
      // the old text.
      append_field(out, key, value, line.ends_with('\n'));
      done = true;
      // Skips the copy below, which would keep the old line as well.
      continue;
    }
    out += line;
  }
  // done is set by a replacement or at an end line, so an unclosed block passes if it held the
  // key.
  if (!seen_header || !done) return fail(MetaEditError{MetaEditError::Kind::NotClosed, {}});
  return out;
}

EditResult<std::vector<std::string>> current_tags(std::string_view source) {
  const MetaParse parsed = meta::parse_meta(source);
  if (!parsed.opened || !parsed.closed) return fail(MetaEditError{MetaEditError::Kind::NotClosed, {}});
  auto it = parsed.map.find("tags");
  if (it == parsed.map.end() || it->second.as_list() == nullptr) return std::vector<std::string>{};
  return *it->second.as_list();
}

EditResult<std::string> write_tags(std::string_view source, const std::vector<std::string>& tags) {
  std::string value = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) value += ", ";
    // Quoting keeps a tag such as "a,b" one item when the list is read back.
    value += detect::quote_list_item(tags[i]);
  }
  value += ']';
  return set_meta_field(source, "tags", value);
}

EditResult<std::string> ensure_meta_tag(std::string_view source) {
  std::vector<std::string> tags = TRY(current_tags(source));
  if (std::ranges::find(tags, kReviewTag) != tags.end()) return std::string(source);
  tags.emplace_back(kReviewTag);
  return write_tags(source, tags);
}

EditResult<std::string> remove_meta_tag(std::string_view source) {
  std::vector<std::string> tags = TRY(current_tags(source));
  if (std::ranges::find(tags, kReviewTag) == tags.end()) return std::string(source);
  std::erase(tags, kReviewTag);
  return write_tags(source, tags);
}

}  // namespace lorvix::import::meta_edit
