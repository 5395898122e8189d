// The recommended question-type names, in their fixed order.
#pragma once

#include <string>
#include <vector>

namespace lorvix::type_vocab {

// The 28 names; the same list object for every call (built once).
const std::vector<std::string>& recommended_types();

}  // namespace lorvix::type_vocab
