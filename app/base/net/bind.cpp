/*
 * Turns a bind text into numeric addresses and starts a server on the first that works. start_on
 * walks the list from resolve, calls Server::start for each entry and labels the winner through
 * addr_text with the port the server reports.
 */
#include "app/base/net/bind.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace lorvix::net {

// A colon marks the host as IPv6, so it must come without brackets: "::1" with 4123 gives
// "[::1]:4123".
std::string addr_text(std::string_view host, std::uint16_t port) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                  : fmt::format("{}:{}", host, port);
}

Result<std::vector<std::string>> resolve(const std::string& bind) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(bind, ec);
  if (!ec) return std::vector<std::string>{bind};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once per type, and start_on would try
  // it again each time.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(bind.c_str(), nullptr, &hints, &found); rc != 0)
    return fail(std::string(gai_strerror(rc)));
  std::vector<std::string> out;
  for (auto* a = found; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    // An address that cannot be written as a number is skipped, so out can be empty even after a
    // successful lookup.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return fail(std::string("no address"));
  return out;
}

Result<BoundServer> start_on(std::string_view bind, std::optional<std::uint16_t> port, Options options,
                             std::shared_ptr<Handler> handler, runtime::Runtime* runtime) {
  const std::uint16_t wanted = port.value_or(0);
  const std::string shown = fmt::format("{}:{}", bind, wanted);
  auto addresses = resolve(std::string(bind));
  if (!addresses) return fail(fmt::format("绑定 {} 失败：{}", shown, addresses.error()));
  std::string why;
  for (const auto& host : *addresses) {
    // Server::start is handed the options by move, so each attempt works on a fresh copy.
    Options o = options;
    o.host = host;
    o.port = wanted;
    auto started = Server::start(std::move(o), handler, runtime);
    if (started) return BoundServer{*started, addr_text(host, (*started)->port())};
    if (why.empty()) {
      const auto* command = started.error().as<error::Command>();
      why = command ? command->detail : started.error().to_string();
    }
  }
  return fail(fmt::format("绑定 {} 失败：{}", shown, why));
}

}  // namespace lorvix::net
