// Steps over pugixml's tree for the Office readers. A large part has millions
// of nodes, and pugixml's handle tests (null, equality) are calls into the
// library; its handles are a single pointer, so those tests are made here
// inline on the pointer itself.
#pragma once

#include <bit>
#include <string_view>

#include <pugixml.hpp>

#include "app/import/ooxml.hpp"

namespace lorvix::import::ooxml {

static_assert(sizeof(pugi::xml_node) == sizeof(void*) && sizeof(pugi::xml_attribute) == sizeof(void*));

inline const void* handle(const pugi::xml_node& n) { return std::bit_cast<const void*>(n); }
inline const void* handle(const pugi::xml_attribute& a) { return std::bit_cast<const void*>(a); }

// Empty handles without the library's constructors.
inline pugi::xml_node no_node() { return std::bit_cast<pugi::xml_node>(static_cast<void*>(nullptr)); }
inline pugi::xml_attribute no_attribute() { return std::bit_cast<pugi::xml_attribute>(static_cast<void*>(nullptr)); }

inline bool none(const pugi::xml_node& n) { return handle(n) == nullptr; }
inline bool none(const pugi::xml_attribute& a) { return handle(a) == nullptr; }
inline bool same(const pugi::xml_node& a, const pugi::xml_node& b) { return handle(a) == handle(b); }

// Whether the name after its prefix ("w:t" → "t") is `local`. The readers
// parse no declarations, instructions or comments, so only elements have
// names: a match is also the element test.
// Compared by hand: the names are a few bytes, and a call to memcmp costs
// more than the loop.
inline bool local_is(const char* name, std::string_view local) {
  const std::string_view have = local_name(name);
  if (have.size() != local.size()) return false;
  for (std::size_t i = 0; i < local.size(); ++i)
    if (have[i] != local[i]) return false;
  return true;
}

}  // namespace lorvix::import::ooxml
