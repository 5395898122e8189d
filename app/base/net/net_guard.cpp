// Address classification and the guarded agent. The check runs when the
// agent is about to connect, on the address it will really use, so neither
// a redirect nor a name that resolves differently the second time gets past it.
#include "app/base/net/net_guard.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace lorvix::net_guard {

namespace {

bool in_v4_range(std::uint32_t addr, std::uint32_t net, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == net;
}

bool is_internal_v4(const std::uint8_t* b) {
  // The bytes come in network order, so the first one becomes the highest. The casts come before
  // the shifts because a byte of 128 or more, shifted by 24 as a signed int, would run into the
  // sign bit.
  std::uint32_t a = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  struct Range {
    std::uint32_t net;
    int prefix;
  };
  static constexpr Range kRanges[] = {
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000200, 24},  // TEST-NET-1
      {0xC0A80000, 16},  // private
      {0xC6336400, 24},  // TEST-NET-2
      {0xCB007100, 24},  // TEST-NET-3
      {0xFFFFFFFF, 32},  // limited broadcast
  };
  for (const auto& r : kRanges)
    if (in_v4_range(a, r.net, r.prefix)) return true;
  return false;
}

bool is_internal_v6(const std::array<std::uint8_t, 16>& b) {
  // The range is half open: zero(0, 15) looks at bytes 0 to 14 and leaves the last byte to the
  // caller.
  auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  if (zero(0, 15) && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                       // fc00::/7
  // The nine-bit prefix spans fe80 to feff and so takes in both link-local fe80::/10 and the old
  // site-local fec0::/10.
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return true;       // fe80::/9
  // Documentation ranges are never routed, as their IPv4 twins are not.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // 2001:db8::/32
  if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0) return true;              // 3fff::/20
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  bool compatible = b[10] == 0 && b[11] == 0;
  if (zero(0, 10) && (mapped || compatible)) return is_internal_v4(b.data() + 12);
  return false;
}

// Any family other than IPv4 and IPv6 yields nullopt, and each caller decides what that means:
// public_agent refuses such an address, host_resolves_to_internal skips it.
std::optional<IpAddress> from_sockaddr(const sockaddr& sa) {
  IpAddress ip;
  if (sa.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (sa.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    ip.family = IpAddress::Family::v6;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton takes only the standard forms: no shorthand like 127.1, no
  // octal or leading zeros, no zone index.
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = IpAddress::Family::v6;
    return ip;
  }
  return std::nullopt;
}

bool is_internal_ip(const IpAddress& address) {
  return address.family == IpAddress::Family::v4 ? is_internal_v4(address.bytes.data())
                                                 : is_internal_v6(address.bytes);
}

bool host_is_internal_literal(std::string_view host) {
  // For an address the range check is the final answer; the name rules below apply only to text
  // that does not parse as one.
  if (auto ip = parse_ip(strip_brackets(host))) return is_internal_ip(*ip);
  std::string name(host);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // One trailing dot marks a fully qualified name and does not change the host, so "LOCALHOST."
  // ends up as "localhost" here.
  if (name.ends_with('.')) name.pop_back();
  return name == "localhost" || name.ends_with(".localhost");
}

bool host_resolves_to_internal(std::string_view host) {
  if (host_is_internal_literal(host)) return true;
  // A literal that gets this far is public, so it is answered without a lookup.
  if (parse_ip(strip_brackets(host))) return false;
  if (host.find('\0') != std::string_view::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup counts as not internal, so false does not mean the host is known to be public.
  if (getaddrinfo(std::string(host).c_str(), "0", &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) continue;
    auto ip = from_sockaddr(*ai->ai_addr);
    // One internal address among several is enough, since a connection may use any of them.
    if (ip && is_internal_ip(*ip)) return true;
  }
  return false;
}

std::string refusal_text(std::string_view host_and_port) {
  return fmt::format("{} 解析到本机/内网/保留地址，已拒绝连接", host_and_port);
}

http_agent::Agent public_agent(std::uint64_t timeout_secs, bool status_as_error, bool https_only) {
  http_agent::ConnectGuard guard{
      .allows =
          [](const sockaddr& address) {
            auto ip = from_sockaddr(address);
            // An address that cannot be classified is refused along with the internal ones.
            return ip && !is_internal_ip(*ip);
          },
      .refusal = refusal_text,
      .max_addresses = 16,
  };
  // The environment's proxy is left out because the guard sees the address being connected to:
  // behind a proxy that would be the proxy's own, and the real target would go unchecked.
  return http_agent::Agent(http_agent::Options{.timeout = std::chrono::seconds(timeout_secs),
                                               .connect_timeout = false,
                                               .status_as_error = status_as_error,
                                               .https_only = https_only,
                                               .env_proxy = false,
                                               .guard = std::move(guard)});
}

}  // namespace lorvix::net_guard
