// The network guard: decides whether an address or host name points at this
// machine or a local network, and builds the agent for user-supplied URLs,
// which refuses such addresses whenever it opens a connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/net/http_agent.hpp"

namespace lorvix::net_guard {

struct IpAddress {
  enum class Family { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first 4

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An IPv4 literal of four decimal parts without leading zeros, or an IPv6
// literal in its standard text forms (a dotted IPv4 tail allowed, no zone).
std::optional<IpAddress> parse_ip(std::string_view text);

// Loopback, private, link-local, shared, documentation, "this network" and
// broadcast IPv4 ranges; for IPv6 the unspecified and loopback addresses,
// unique-local, link-local and documentation ranges, and mapped or
// compatible IPv4 forms of an internal IPv4 address.
bool is_internal_ip(const IpAddress& address);

// True for an internal address literal (brackets allowed) or the loopback
// host name and names below it. No network activity.
bool host_is_internal_literal(std::string_view host);

// host_is_internal_literal, or else, for a name, whether any address the
// system resolver gives for it is internal. Blocks while resolving; an
// unresolvable name is not internal.
bool host_resolves_to_internal(std::string_view host);

// "<host:port> 解析到本机/内网/保留地址，已拒绝连接"
std::string refusal_text(std::string_view host_and_port);

// The agent for URLs that users and plug-ins supply: `timeout_secs` bounds
// the whole call, statuses of 400 and above fail when `status_as_error`,
// only https URLs go when `https_only`. Every connection it opens, for
// redirects too, skips internal addresses (at most 16 addresses are tried
// per host) and fails with refusal_text when none is left. Never uses a
// proxy, which would bypass the check.
http_agent::Agent public_agent(std::uint64_t timeout_secs, bool status_as_error, bool https_only);

}  // namespace lorvix::net_guard
