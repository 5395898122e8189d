#include "app/import/word_xml.hpp"

#include <cstring>

#include <fmt/format.h>

#include "app/import/ooxml.hpp"
#include "app/logging/log.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::word::xml {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import";

// Text as the document holds it (references unresolved by the parser).
void append_run_text(std::string& out, const char* raw, bool valid) {
  auto append_piece = [&](std::string_view piece) {
    if (valid || utf8::is_valid(piece)) out.append(piece);
  };
  // The parser's text ends in a NUL: one pass finds the next '&' or the end.
  for (const char* pos = raw;;) {
    const char* amp = ::strchrnul(pos, '&');
    append_piece(std::string_view(pos, static_cast<std::size_t>(amp - pos)));
    if (*amp == '\0') return;
    const char* semi = std::strchr(amp + 1, ';');
    if (!semi) return;  // a stray '&' is a reader error: the rest is skipped
    const std::string_view ref(amp + 1, static_cast<std::size_t>(semi - amp - 1));
    if (auto added = ooxml::append_reference(out, ref); !added) {
      if (added.error() == ooxml::ReferenceFault::NoCharacter)
        log::warn(kLogTarget, fmt::format("[import word] 数字字符引用解析失败，已跳过：invalid character reference &{};", ref));
      else
        log::warn(kLogTarget,
                  "[import word] 未识别的实体引用，已跳过（非 XML 预定义实体，docx 正文不应含内部 DTD 自定义实体）",
                  {{"entity", ref}});
    }
    pos = semi + 1;
  }
}

}  // namespace

std::optional<std::string> attribute_value(const pugi::xml_attribute& a) {
  std::string out;
  if (!ooxml::append_resolved(out, a.value())) return std::nullopt;
  return out;
}

std::optional<std::string> first_attribute(const pugi::xml_node& n, std::string_view name) {
  for (auto a = n.first_attribute(); !ooxml::none(a); a = a.next_attribute())
    if (local_name(a) == name)
      if (auto v = attribute_value(a)) return v;
  return std::nullopt;
}

void append_text_until(std::string& out, const pugi::xml_node& t, bool valid) {
  // Text pieces have no children: only elements are walked into.
  for (auto c = t.first_child(); !ooxml::none(c); c = c.next_sibling()) {
    const auto type = c.type();
    if (type == pugi::node_pcdata) {
      append_run_text(out, c.value(), valid);
    } else if (type == pugi::node_element) {
      for_each_descendant(c, [&](const pugi::xml_node& n) {
        if (n.type() == pugi::node_pcdata) append_run_text(out, n.value(), valid);
      });
    }
  }
}

}  // namespace lorvix::import::word::xml
