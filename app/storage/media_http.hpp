// The local media server: HTTP/1.1 on 127.0.0.1 with a port chosen at each
// start, a 64-character token in the query, the media files of one library
// and byte ranges for players. It is the server core with the media routes;
// the file work runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/base/error.hpp"
#include "app/base/net/server.hpp"
#include "app/base/runtime.hpp"
#include "core/base/result.hpp"

namespace lorvix::media_http {

inline constexpr std::size_t kMaxConnections = 64;
inline constexpr int kHeadTimeoutSeconds = 30;

// A response before the server core adds Date and Content-Length: a small
// body in memory, or a file window streamed from disk.
using Reply = net::Response;

Reply empty_response(unsigned status);
Reply health_response();

// A media request that passed the checks; its file part runs on the pool.
struct MediaRequest {
  std::string question_id;
  std::string file_name;  // percent-decoded
  std::optional<std::string> range;
};

// Method, token and route checks of one request: an answer, or the media
// request to serve.
std::variant<Reply, MediaRequest> handle_route(std::string_view method, std::string_view target,
                                               std::optional<std::string_view> range_header, std::string_view token);

// The file part: resolve, open, and answer whole (200) or a range (206).
Reply media_response(const std::filesystem::path& root, const MediaRequest& request);
// The answer for `path`, a file resolve_media found in `root`. It is opened
// by its real path without following any link below the library's root, so
// a link swapped in after the resolution answers as a missing file.
Reply file_response(const std::filesystem::path& root, const std::filesystem::path& path,
                    const std::optional<std::string>& range);

// The one byte range we honour, as (start, end) inclusive; none means the
// whole file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size);

class MediaServerHandle {
 public:
  MediaServerHandle(std::string token, std::shared_ptr<net::Server> server);
  MediaServerHandle(MediaServerHandle&&) noexcept = default;
  MediaServerHandle& operator=(MediaServerHandle&&) = delete;
  // Stops the server and joins its thread.
  ~MediaServerHandle();

  // Never fails; returns once the server thread has ended.
  void stop() const;
  // False once stopped, or once the server ended by itself.
  bool is_running() const;
  const std::string& token() const { return token_; }
  std::uint16_t port() const { return server_->port(); }
  // "127.0.0.1:54321"
  std::string addr_text() const;

 private:
  std::string token_;
  std::shared_ptr<net::Server> server_;  // null once moved from
};

// Listens, draws the token and starts the server thread. With a runtime the
// file work runs on its pool and the runtime stops the server at shutdown;
// without one it runs on the server thread.
Result<MediaServerHandle, AppError> start_impl(const std::string& library, runtime::Runtime* runtime = nullptr);

namespace test_hooks {
// The head time-out of servers started from now on (tests do not wait 30 s).
void set_head_timeout(std::chrono::milliseconds timeout);
}  // namespace test_hooks

}  // namespace lorvix::media_http
