// Starting a server on an address given as text, as the settings hold it: a
// literal IPv4 or IPv6 address or a host name, with an optional port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/net/server.hpp"
#include "core/base/result.hpp"

namespace lorvix::net {

// "127.0.0.1:4123", or "[::1]:4123" for an IPv6 address.
std::string addr_text(std::string_view host, std::uint16_t port);

// The bind text as address literals: itself when it is one, else what the
// resolver gives for it, in its order.
Result<std::vector<std::string>> resolve(const std::string& bind);

struct BoundServer {
  std::shared_ptr<Server> server;
  std::string addr;  // as addr_text gives it, with the port the system chose
};

// Binds the first resolved address that accepts (`options.host` and
// `options.port` are replaced). Failure: "绑定 <bind>:<port> 失败：<system text>".
Result<BoundServer> start_on(std::string_view bind, std::optional<std::uint16_t> port, Options options,
                             std::shared_ptr<Handler> handler, runtime::Runtime* runtime);

}  // namespace lorvix::net
