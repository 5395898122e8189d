// Whether a text is an absolute URL by the failure rules of the WHATWG URL
// Standard (no base URL): a valid scheme, and for URLs with an authority a
// host and port that parse. The parts come back as written (the scheme
// lower-cased, tabs and newlines removed, outer blanks trimmed), not
// normalised further.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvix::url {

struct Url {
  std::string href;  // scheme ":" rest, as cleaned
  std::string scheme;
  std::string username;  // of the authority's user information; empty when none
  std::string password;
  std::optional<std::string> host;  // present when the URL has an authority
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<Url> parse(std::string_view input);

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

// Pieces of the host parser for a special scheme's domain (percent-decoded,
// after IDNA): a code point a domain may not hold; whether the domain ends
// in a number, and so must be an IPv4 address; the address it stands for
// (a trailing dot, fewer than four parts, octal and hexadecimal parts
// allowed), none when it is no valid one.
bool forbidden_domain(unsigned char c);
bool ends_in_number(std::string_view domain);
std::optional<std::uint32_t> ipv4_address(std::string_view domain);

// Every byte but the ASCII letters, the digits and those in `unreserved` as
// "%" and two upper-case hexadecimal digits; with `space_as_plus` a space is
// written "+" (form encoding).
std::string percent_encode(std::string_view text, std::string_view unreserved, bool space_as_plus = false);

// "%XX" escapes turned into their bytes; a "%" without two hex digits stays.
std::string percent_decode(std::string_view s);
// Form-urlencoded text: every "+" a space, then the escapes as above, the
// bytes read as UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string form_decode(std::string_view text);

// The pairs of a query or form body, in order: split at every "&", empty
// pieces skipped, each split at its first "=" (none: an empty value), name
// and value read by form_decode.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

// The path of a request target in origin or absolute form, without the
// query; "/" when it has none.
std::string_view target_path(std::string_view target);

}  // namespace lorvix::url
