/*
 * Returns a list item bare when three tests pass and between double quotes otherwise, so `a,b`
 * becomes `"a,b"` and an empty item `""`.
 */
#include "app/import_model/detect.hpp"

#include "core/base/utf8.hpp"

namespace lorvix::import::detect {

std::string quote_list_item(std::string_view item) {
  const bool bare = !item.empty() && item.find_first_of("\"#,[]") == std::string_view::npos &&
                    utf8::trim(item).size() == item.size();
  if (bare) return std::string(item);
  std::string out;
  out.reserve(item.size() + 2);
  out += '"';
  out += item;
  out += '"';
  return out;
}

}  // namespace lorvix::import::detect
