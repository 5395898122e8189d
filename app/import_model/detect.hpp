// How import-side writers put one item into a META list value.
#pragma once

#include <string>
#include <string_view>

namespace lorvix::import::detect {

// The item as it stands when it is not empty, has no white space at either
// end and holds none of `"`, `#`, `,`, `[`, `]`; otherwise the item between
// double quotes, with nothing inside escaped.
std::string quote_list_item(std::string_view item);

}  // namespace lorvix::import::detect
