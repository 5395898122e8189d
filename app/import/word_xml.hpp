// Steps over the XML of a Word document's parts that both its text and its
// formulas take: names without their prefix, attributes with their
// references resolved, and the text of a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "app/import/ooxml_tree.hpp"

namespace lorvix::import::word::xml {

inline std::string_view local_name(const pugi::xml_node& n) { return ooxml::local_name(n.name()); }
inline std::string_view local_name(const pugi::xml_attribute& a) { return ooxml::local_name(a.name()); }

inline bool is_element(const pugi::xml_node& n) { return n.type() == pugi::node_element; }
// A childless element arrives as the reader's empty element.
inline bool is_empty_element(const pugi::xml_node& n) { return is_element(n) && ooxml::none(n.first_child()); }

// An attribute value with its references resolved; nothing when one does not resolve.
std::optional<std::string> attribute_value(const pugi::xml_attribute& a);

// The first attribute of this local name whose value resolves.
std::optional<std::string> first_attribute(const pugi::xml_node& n, std::string_view name);

// Calls `fn` on every node below `root` in document order, without recursion.
template <class Fn>
void for_each_descendant(const pugi::xml_node& root, Fn&& fn) {
  using ooxml::none;
  pugi::xml_node n = root.first_child();
  while (!none(n)) {
    fn(n);
    if (auto child = n.first_child(); !none(child)) {
      n = child;
      continue;
    }
    pugi::xml_node next = n.next_sibling();
    while (none(next)) {
      n = n.parent();
      if (none(n) || ooxml::same(n, root)) return;
      next = n.next_sibling();
    }
    n = next;
  }
}

// The text of a "t" element appended to `out`: references resolved (one
// that does not resolve is skipped with a warning), pieces that are not
// UTF-8 skipped. `valid` tells that the whole part is UTF-8, so that every
// piece cut at ASCII delimiters is too.
void append_text_until(std::string& out, const pugi::xml_node& t, bool valid);

}  // namespace lorvix::import::word::xml
