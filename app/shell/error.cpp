/*
 * Streams an Error as its bare message, without prefix or newline.
 */
#include "app/shell/error.hpp"

#include <ostream>

namespace lorvix::shell {

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }

}  // namespace lorvix::shell
