// Test support: a stdio MCP server of this process on a pair of pipes, and
// the client side that writes lines and reads answers with a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/runtime.hpp"
#include "app/mcp/server.hpp"

namespace lorvix::mcp_test {

// Runs the MCP stdio server on its own thread and plays the client at the other ends of two pipes.
// Requests go out as one line of JSON each, and answers come back through `buffer_`, which keeps
// what was read past the last newline for the next `read_line`. Closing the input is what lets the
// server loop end, so both `finish` and the destructor close it before they join.
class StdioPeer {
 public:
  explicit StdioPeer(std::filesystem::path root, runtime::Runtime& rt) {
    int in[2], out[2];
    // A constructor cannot use the ASSERT macros, which return from the function. O_CLOEXEC keeps
    // the pipe ends out of programs started with exec, where a leftover copy of the write end
    // would hold back the end of file.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    // `rt` is captured by reference and must outlive the peer, while `root` is moved into the
    // thread. The thread owns `rd` and `wr` and closes them when the server returns, so a waiting
    // `read_line` then sees the end of file.
    thread_ = std::thread([this, root = std::move(root), &rt, rd = in[0], wr = out[1]] {
      result_ = mcp::server::run_stdio_server(rt, root, rd, wr);
      ::close(rd);
      ::close(wr);
    });
  }
  ~StdioPeer() {
    close_input();
    if (thread_.joinable()) thread_.join();
    ::close(from_server_);
  }

  void send_line(std::string_view line) {
    std::string l(line);
    l += '\n';
    ASSERT_EQ(::write(to_server_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void send(const nlohmann::json& message) { send_line(message.dump()); }

  // The next line the server writes, or none after `wait`.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_server_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides, so
      // repeated wakeups do not lengthen the wait.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_server_, chunk, sizeof chunk);
      // At the end of file an unfinished line stays in `buffer_` and is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  nlohmann::json read() {
    auto line = read_line();
    EXPECT_TRUE(line) << "no answer";
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }
  // Sends a request and returns its answer.
  nlohmann::json call(int id, std::string_view method, nlohmann::json params = nlohmann::json::object()) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    // Takes the next line as the answer without comparing ids, so calls must be made one at a time
    // with nothing left unread.
    return read();
  }
  nlohmann::json initialize(std::string_view version = "2025-11-25") {
    auto answer = call(0, "initialize",
                       {{"protocolVersion", version}, {"capabilities", nlohmann::json::object()},
                        {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    // A notification has no id and gets no answer; reading here would wait out the time limit.
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return answer;
  }

  void close_input() {
    if (to_server_ >= 0) ::close(to_server_);
    // The -1 makes a second close do nothing, as when the destructor runs after `finish`.
    to_server_ = -1;
  }
  // The server's result after the input closed.
  Result<void, CodedError> finish() {
    close_input();
    if (thread_.joinable()) thread_.join();
    // The server thread writes `result_`, so it may be read only after the join.
    return result_;
  }

 private:
  int to_server_ = -1;
  int from_server_ = -1;
  std::string buffer_;
  Result<void, CodedError> result_;
  std::thread thread_;
};

}  // namespace lorvix::mcp_test
