// IDNA through libidn2 (the library curl itself uses for names); the rest
// of the host parser is the URL module's.
#include "app/import_web/host.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/url.hpp"

namespace lorvix::import::web {

// An ASCII name skips IDNA and is only lower-cased; a byte of 0x80 or above sends the whole name
// through libidn2. Both paths then meet the same forbidden-character and number checks, so a
// full-width "127.1" is still read as an address.
Result<std::string, std::string> whatwg_host(std::string_view host) {
  if (host.starts_with('[')) return std::string(host);
  std::string ascii;
  if (std::ranges::all_of(host, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    ascii = ascii::to_lower(host);
  } else {
    char* mapped = nullptr;
    const int rc = idn2_to_ascii_8z(std::string(host).c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Owned before rc is looked at, so a buffer from libidn2 is released on the refusal path as
    // well.
    const std::unique_ptr<char, decltype(&std::free)> owned(mapped, &std::free);
    if (rc != IDN2_OK || mapped == nullptr)
      return fail(fmt::format("invalid international domain name ({})", idn2_strerror(rc)));
    ascii = ascii::to_lower(mapped);
  }
  const auto forbidden = [](char c) { return url::forbidden_domain(static_cast<unsigned char>(c)); };
  if (ascii.empty() || std::ranges::any_of(ascii, forbidden)) return fail(std::string("invalid domain"));
  if (!url::ends_in_number(ascii)) return ascii;
  const auto address = url::ipv4_address(ascii);
  if (!address) return fail(std::string("invalid IPv4 address"));
  // The address is one 32-bit number with the first part on top: "127.1" reads as 0x7F000001 and
  // is written 127.0.0.1.
  return fmt::format("{}.{}.{}.{}", *address >> 24, (*address >> 16) & 0xFF, (*address >> 8) & 0xFF, *address & 0xFF);
}

}  // namespace lorvix::import::web
