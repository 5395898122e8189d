/*
 * Builds the block in one string: build_meta_block fixes the line order, line writes scalars,
 * list_line writes lists, and both pass each value through folded first.
 */
#include "app/import/text/detect.hpp"

#include <string_view>

namespace lorvix::import::detect {

namespace {

std::string folded(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Both branches move i on, the first over a whole run, so "a\r\n\r\nb" gives "a b".
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '\r' || value[i] == '\n') {
      while (i < value.size() && (value[i] == '\r' || value[i] == '\n')) ++i;
      out += ' ';
    } else {
      out += value[i++];
    }
  }
  return out;
}

void line(std::string& out, std::string_view key, std::string_view value) {
  out += "%% ";
  out += key;
  out += ": ";
  out += folded(value);
  out += '\n';
}

void list_line(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += "%% ";
  out += key;
  out += ": [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // Folding comes first so that quoting judges the final text: "c\r\n" becomes "c ", which needs
    // quotes for its trailing blank.
    out += quote_list_item(folded(items[i]));
  }
  out += "]\n";
}

}  // namespace

std::string build_meta_block(const MetaFields& fields) {
  std::string out = "%%LORVIX-META v=0.1\n";
  line(out, "id", fields.id);
  line(out, "type", fields.type);
  line(out, "subject", fields.subject);
  if (fields.answer) line(out, "answer", *fields.answer);
  // Tests presence, not value, so 0 is written; to_string prints the byte as a number.
  if (fields.difficulty) line(out, "difficulty", std::to_string(*fields.difficulty));
  if (fields.source) line(out, "source", *fields.source);
  list_line(out, "tags", fields.tags);
  list_line(out, "media", fields.media);
  out += "%%END-META\n";
  return out;
}

}  // namespace lorvix::import::detect
