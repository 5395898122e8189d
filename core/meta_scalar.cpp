// Marker guards: writers put U+200B after "%%" so that a value can never open
// or close a metadata block; reading a scalar restores the marker text.
#include "core/meta_scalar.hpp"

#include "core/base/utf8.hpp"

namespace lorvix::meta_scalar {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string unquote(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  std::string out;
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    out = t.substr(1, t.size() - 2);
  } else if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    const std::string_view inner = t.substr(1, t.size() - 2);
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '"' || inner[i + 1] == '\\')) {
        out += inner[++i];
      } else {
        out += inner[i];
      }
    }
  } else {
    out = t;
  }
  replace_all(out, "%%\u200B" "END-META", "%%END-META");
  replace_all(out, "%%\u200B" "LORVIX-META", "%%LORVIX-META");
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace lorvix::meta_scalar
