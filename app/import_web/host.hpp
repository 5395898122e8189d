// The host of a web address as a WHATWG URL parser reads it, for the
// internal-address check: a name mapped and lower-cased by IDNA (UTS #46,
// non-transitional) to its ASCII form, and a host that ends in a number read
// as an IPv4 address in any of the forms browsers accept (a trailing dot,
// fewer than four parts, octal and hexadecimal parts). Otherwise a name that
// fails this check but resolves to an internal address ("127.0.0.1." or a
// full-width "ｌｏｃａｌｈｏｓｔ") would only be refused at connection time.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::import::web {

// The host written as the parser writes it ("127.0.0.1", "xn--bcher-kva.de"),
// or why the parser refuses it ("invalid IPv4 address", "invalid domain", …).
// A bracketed IPv6 literal is left as it is.
Result<std::string, std::string> whatwg_host(std::string_view host);

}  // namespace lorvix::import::web
