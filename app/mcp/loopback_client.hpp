// Test support: a raw HTTP/1.1 client on a loopback socket, for requests
// whose every byte the test decides (odd headers, half heads, pipelines).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/ascii.hpp"

namespace lorvix::mcp_test {

// Speaks just enough HTTP/1.1 over one loopback socket to send exact bytes and parse what comes
// back. Sent text goes out unchecked, while received bytes collect in a single buffer from which
// one complete response at a time is cut. Because leftovers stay in that buffer, pipelined
// responses can be read one after another, and bytes that arrive while a test waits for the peer
// to close are kept too. Header lookup ignores case and returns the first match, or none.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (ascii::iequals(k, name)) return v;
    return std::nullopt;
  }
};

class Conn {
 public:
  // The port is given in host byte order. A refused connection does not throw; it only leaves
  // connected() false, so a test can check for it.
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  // May be called repeatedly: the descriptor is reset to -1, so the destructor does not close it a
  // second time.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would kill
      // the test process. Short writes are continued, and an error silently drops the rest.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next response, or none when the peer closed or `wait` passed first.
  std::optional<HttpReply> read(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The buffer is tried before the socket, so a response already received with an earlier one
      // is returned without waiting.
      if (auto reply = take()) return reply;
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // True when the peer closes the connection within `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c[4096];
      const ssize_t n = ::recv(fd_, c, sizeof c, 0);
      // An orderly close gives 0 and a reset gives a negative result; both count as closed.
      if (n <= 0) return true;
      buffer_.append(c, static_cast<std::size_t>(n));
    }
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll that times out or is interrupted still returns true; the deadline check on the next
    // call is what ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char c[65536];
    const ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buffer_.append(c, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<HttpReply> take() {
    // For "HTTP/1.1 200 OK", one header "Content-Length: 2" and body "ok", end is 34, the status
    // is read at offset 9, the body starts at 38 and 40 bytes are consumed.
    const auto end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    HttpReply r;
    std::string_view head(buffer_.data(), end);
    const auto first = head.find("\r\n");
    r.status = std::stoi(std::string(head.substr(9, 3)));
    std::size_t length = 0;
    for (std::size_t pos = first; pos != std::string_view::npos && pos < head.size();) {
      const auto next = head.find("\r\n", pos + 2);
      std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon)), value(line.substr(colon + 1));
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (ascii::iequals(name, "content-length")) length = std::stoul(value);
        r.headers.emplace_back(std::move(name), std::move(value));
      }
      pos = next;
    }
    // Nothing has been removed yet, so an incomplete body just means the head is parsed again
    // after more bytes arrive. Without a Content-Length the body counts as empty.
    if (buffer_.size() < end + 4 + length) return std::nullopt;
    r.body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return r;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A request with the given headers (each "Name: value") and body.
inline std::string request(std::string_view method, std::string_view target,
                           std::initializer_list<std::string_view> headers, std::string_view body = "") {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  for (auto h : headers) out += fmt::format("{}\r\n", h);
  // An empty POST still carries "Content-Length: 0"; other methods get the header only with a
  // body.
  if (!body.empty() || method == "POST") out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace lorvix::mcp_test
