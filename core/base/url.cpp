/*
 * Splits absolute URLs into their parts and converts the percent and form encodings used in them.
 * parse cleans the text, reads the scheme, cuts off the authority and checks its host and port,
 * then divides the rest into path, query and fragment; the first broken rule ends it with nullopt.
 * Hosts go through host_ok, which takes bracketed IPv6, opaque hosts and domains along separate
 * branches and sends a domain with a numeric last label to ipv4_address. Form decoding builds on
 * percent_decode, which host_ok uses too. No state is kept between calls.
 */
#include "core/base/url.hpp"

#include <array>
#include <vector>

#include "core/base/utf8.hpp"

namespace lorvix::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call only after is_hex. Setting bit 0x20 folds upper case into lower: 'F' becomes 'f' and gives
// 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Forbidden host code points; a domain also forbids C0 controls, "%" and DEL.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One IPv4 part: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A lone "0" is decimal, since both prefixes need a second character. "010" is octal 8, and "08"
  // is refused because 8 is no octal digit.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    // With v capped at 40 bits below, this stays within 44 bits, so a long run of digits cannot
    // wrap round into a small, valid number.
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // beyond any valid value; saturate
  }
  return v;
}

// Returns at least one part, so callers may use back() unchecked. Empty parts are kept: "a." gives
// "a" and "". The parts are views into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    std::size_t dot = s.find('.', at);
    parts.push_back(s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

// Checks the text between the brackets. `piece` counts the 16-bit groups so far, and `compress` is
// -1 until a "::" has been met.
bool ipv6_ok(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Past the end this gives NUL, which is no colon, dot or digit, so looking ahead needs no bounds
  // check.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    // The "::" takes up a piece of its own, so at most seven written groups can stand beside it.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return false;
    if (in[p] == ':') {
      // A second "::" would leave the lengths of both gaps undetermined.
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= static_cast<std::size_t>(length);
      // The IPv4 form fills two pieces, so it can start no later than piece 6.
      if (piece > 6) return false;
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return false;
        }
        if (!is_digit(at(p))) return false;
        while (is_digit(at(p))) {
          int n = in[p] - '0';
          // A further digit after a leading zero is refused, so "0" passes and "01" does not.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return false;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return false;
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        // Two decimal numbers make one 16-bit piece: 192 and 168 give 0xC0A8.
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused. In "1::" the second colon is still unread here, and
      // the next turn takes it as the compression.
      if (p >= in.size()) return false;
    } else if (p < in.size()) {
      return false;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Without "::" all eight pieces must be written out.
  if (compress == -1 && piece != 8) return false;
  return true;
}

// The caller deals with empty hosts. A host that is not special is checked as written, so it may
// hold "%"; a special one is checked after decoding.
bool host_ok(std::string_view host, bool special) {
  if (host.starts_with('[')) return host.size() >= 2 && host.ends_with(']') && ipv6_ok(host.substr(1, host.size() - 2));
  if (!special) {
    for (unsigned char c : host)
      if (forbidden_host(c)) return false;
    return true;
  }
  // Decoding comes before the checks so that an escape cannot hide a forbidden character: "a%20b"
  // is refused for its space, and "%ff" because it is not UTF-8.
  std::string domain = percent_decode(host);
  if (!utf8::is_valid(domain)) return false;
  for (char& c : domain) c = lower(c);
  // Non-ASCII labels would go through IDNA; they are taken as they are.
  if (domain.empty()) return false;
  for (unsigned char c : domain)
    if (c < 0x80 && forbidden_domain(c)) return false;
  if (ends_in_number(domain)) return ipv4_address(domain).has_value();
  return true;
}

}  // namespace

bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One trailing dot is ignored. For "." this leaves an empty last label, which is no number.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough, even when they are not valid octal: "1.08" ends in a number, and
  // ipv4_address then refuses it. The call below adds the hexadecimal forms.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> ipv4_address(std::string_view domain) {
  auto parts = split_dots(domain);
  // Drops one trailing dot at most. Any other empty part, as in "1..4", fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  // The last number fills all the bytes that the earlier ones leave. With two numbers the limit is
  // 256^3, so "0x7f.1" is 127 << 24 plus 1, or 0x7F000001.
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string percent_encode(std::string_view text, std::string_view unreserved, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The given set is looked at first, so a space listed there stays a space even with
    // space_as_plus. A "%" not listed is escaped again: "%20" becomes "%2520".
    if (is_alpha(c) || is_digit(c) || unreserved.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      // Where char is signed, a byte above 0x7F would otherwise shift to a negative table index.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Makes a single pass, so "%2541" gives "%41" and not "A". The result can hold any bytes, NUL and
// ill-formed UTF-8 included.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<Url> parse(std::string_view input) {
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  // Tabs and line breaks go before anything is split, so one inside the scheme or host does not
  // end it.
  std::string text;
  for (char c : input.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.'))
    ++colon;
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;

  Url u;
  u.scheme = text.substr(0, colon);
  for (char& c : u.scheme) c = lower(c);
  const bool special = is_special_scheme(u.scheme);
  // `rest` and the views cut from it point into the local `text`, so the result must hold copies.
  std::string_view rest = std::string_view(text).substr(colon + 1);
  u.href = u.scheme + ":" + std::string(rest);

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && u.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    bool at_seen = false;
    // The last "@" ends the user information, so an earlier one belongs to it. The first ":"
    // inside it then ends the name, and later ones stay in the password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      at_seen = true;
      std::string_view userinfo = authority.substr(0, at);
      const auto colon_at = userinfo.find(':');
      u.username = std::string(userinfo.substr(0, colon_at));
      if (colon_at != std::string_view::npos) u.password = std::string(userinfo.substr(colon_at + 1));
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    // Colons inside brackets belong to the address: "[2001:db8::1:2]:443" is cut only at the colon
    // before 443.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        host = authority.substr(0, i);
        port = authority.substr(i + 1);
        break;
      }
    }
    if (u.scheme == "file") {
      // A file host may be empty; credentials and ports are not allowed.
      if (at_seen || port) return std::nullopt;
      if (!host.empty() && !host_ok(host, true)) return std::nullopt;
    } else {
      if (at_seen && authority.empty()) return std::nullopt;
      if (port && host.empty()) return std::nullopt;
      if (host.empty() ? special : !host_ok(host, special)) return std::nullopt;
    }
    // A colon with nothing after it leaves the port unset.
    if (port && !port->empty()) {
      std::uint32_t v = 0;
      for (char c : *port) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps v small enough never to overflow, however long the port
        // is.
        if (v > 65535) return std::nullopt;
      }
      u.port = static_cast<std::uint16_t>(v);
    }
    std::string h(host);
    if (special)
      for (char& c : h) c = lower(c);
    u.host = std::move(h);
  }

  // The fragment is cut off before the query, because a "?" after "#" belongs to the fragment. A
  // bare "#" or "?" gives an empty value, not an absent one.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  return u;
}

std::string form_decode(std::string_view text) {
  // Plus signs are replaced before the escapes are decoded, so "%2B" still yields a real "+".
  std::string spaced(text);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return utf8::to_valid_lossy(percent_decode(spaced));
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    // Splitting happens on the encoded text, so an escaped "&" or "=" stays inside its name or
    // value.
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    out.emplace_back(form_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return out;
}

std::string_view target_path(std::string_view target) {
  // Cutting the query first keeps a "://" inside it from being taken for the absolute form. The
  // result is a view into `target` or the literal "/".
  std::string_view t = target.substr(0, target.find('?'));
  if (t.starts_with('/')) return t;
  const auto scheme = t.find("://");
  // A target with neither a leading slash nor "://" is returned whole, such as "*".
  if (scheme == std::string_view::npos) return t.empty() ? std::string_view("/") : t;
  const auto slash = t.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
}

}  // namespace lorvix::url
