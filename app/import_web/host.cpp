// IDNA through libidn2 (the library curl itself uses for names), and the
// IPv4 parser of the URL standard.
#include "app/import_web/host.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/ascii.hpp"

namespace lorvix::import::web {

namespace {

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dot = host.find('.', at);
    parts.push_back(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

// A decimal, "0x" hexadecimal or leading-zero octal number; none when it
// is not one or passes 2^32 (every such value is out of range anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (radix == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (radix == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull + 1) value = 0xFFFFFFFFull + 1;  // saturates: out of range
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

Result<std::string, std::string> ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string("IPv4-too-many-parts"));
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail(std::string("IPv4-non-numeric-part"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(std::string("IPv4-out-of-range-part"));
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(std::string("IPv4-out-of-range-part"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

bool forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<std::string, std::string> whatwg_host(std::string_view host) {
  if (host.starts_with('[')) return std::string(host);
  std::string ascii;
  if (std::ranges::all_of(host, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    ascii = ascii::to_lower(host);
  } else {
    char* mapped = nullptr;
    const int rc = idn2_to_ascii_8z(std::string(host).c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const std::unique_ptr<char, decltype(&std::free)> owned(mapped, &std::free);
    if (rc != IDN2_OK || mapped == nullptr) return fail(std::string("domain-to-ASCII"));
    ascii = ascii::to_lower(mapped);
  }
  if (ascii.empty()) return fail(std::string("domain-to-ASCII"));
  for (char c : ascii)
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return fail(std::string("domain-invalid-code-point"));
  if (ends_in_a_number(ascii)) return ipv4_host(ascii);
  return ascii;
}

}  // namespace lorvix::import::web
