/*
 * Composes a window's document-start script by replacing the @NAME@ marks in the transport text.
 * Strings go in as JSON literals, so a quote or backslash in a label cannot end the literal early.
 */
#include "app/shell/page/page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace lorvix::shell::page {

namespace {

void fill(std::string& text, std::string_view name, std::string_view value) {
  const std::string mark = "@" + std::string(name) + "@";
  // The search goes on behind the inserted value, so a value that contains its own mark is not
  // expanded again and the loop ends.
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
    text.replace(at, mark.size(), value);
}

std::string literal(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

}  // namespace

std::string window_script(const TransportValues& v) {
  std::string text(webkit_transport());
  // The core goes in last: its own text is never searched for marks.
  fill(text, "KEY", literal(v.key));
  fill(text, "ORIGIN", literal(v.origin));
  fill(text, "LABEL", literal(v.label));
  fill(text, "FULL", v.full ? "true" : "false");
  fill(text, "CORE", bridge_core());
  if (v.full) {
    text += "\n";
    text += link_opener();
  }
  return text;
}

}  // namespace lorvix::shell::page
