// The media server: request checks and the Range rules, the file part on a
// blocking pool, and the accept loop that keeps at most 64 connections and
// stops through its handle.
#include "app/storage/media_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/base/os/random.hpp"
#include "app/base/os/unique_fd.hpp"
#include "app/base/version.hpp"
#include "app/logging/log.hpp"
#include "app/storage/media.hpp"
#include "core/base/utf8.hpp"
#include "core/media_classify.hpp"

namespace lorvix::media_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------
// Request checks

namespace {

constexpr std::string_view kLogTarget = "lorvix::media_http";

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string_view> token_of(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "token") return piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// The path of a target in origin form or absolute form, without the query.
std::string_view path_of(std::string_view target) {
  std::string_view t = target.substr(0, target.find('?'));
  if (t.starts_with('/')) return t;
  const auto scheme = t.find("://");
  if (scheme == std::string_view::npos) return t;
  const auto slash = t.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return utf8::to_valid_lossy(out);
}

bool is_visible_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Reply empty_response(unsigned status) { return Reply{status, {}, {}, std::nullopt}; }

Reply health_response() {
  nlohmann::ordered_json body{{"ok", true}, {"backend", "lorvix-local"}, {"version", std::string(app::version())}};
  return Reply{200, {{"Content-Type", "application/json"}}, body.dump(), std::nullopt};
}

std::variant<Reply, MediaRequest> handle_route(std::string_view method, std::string_view target,
                                               std::optional<std::string_view> range_header, std::string_view token) {
  if (method != "GET") return empty_response(405);
  const auto given = token_of(target);
  if (!given || !constant_time_equal(*given, token)) return empty_response(401);
  if (path_of(target) == "/api/health") return health_response();

  // The media route is matched on the target as sent.
  constexpr std::string_view kMedia = "/api/media/";
  const std::string_view raw_path = target.substr(0, target.find('?'));
  if (!raw_path.starts_with(kMedia)) return empty_response(404);
  const std::string_view rest = raw_path.substr(kMedia.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return empty_response(404);
  MediaRequest req{std::string(rest.substr(0, slash)), percent_decode(rest.substr(slash + 1)), std::nullopt};
  if (req.file_name.empty()) return empty_response(404);
  if (range_header && is_visible_or_tab(*range_header)) req.range = std::string(*range_header);
  return req;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size) {
  std::string_view v = trim_ascii_space(value);
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  if (v.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_u64(v.substr(0, dash));
  if (!start || size == 0) return std::nullopt;
  const std::string_view end_text = v.substr(dash + 1);
  std::optional<std::uint64_t> end = end_text.empty() ? std::optional(size - 1) : parse_u64(end_text);
  if (!end || *start > *end || *end >= size) return std::nullopt;
  return std::pair{*start, *end};
}

Reply media_response(const std::filesystem::path& root, const MediaRequest& request) {
  auto path = media::resolve_media(root, request.question_id, request.file_name);
  if (!path) {
    const unsigned status = path.error() == media::ResolveError::InvalidName ? 400
                            : path.error() == media::ResolveError::NotFound  ? 404
                                                                              : 502;
    return Reply{status, {}, std::string(media::code(path.error())), std::nullopt};
  }
  auto fd = os::open_regular(*path);
  if (!fd) return empty_response(500);
  FileSlice file(std::move(*fd), 0, 0);
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return empty_response(500);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  const std::string ext = media::extension_of(*path);
  const std::string mime(media_classify::guess_mime(ext));
  Reply reply;
  if (auto range = request.range ? parse_range(*request.range, size) : std::nullopt) {
    reply.status = 206;
    reply.headers = {{"Content-Type", mime},
                     {"Accept-Ranges", "bytes"},
                     {"Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->second, size)}};
    file.offset = range->first;
    file.length = range->second - range->first + 1;
  } else {
    reply.status = 200;
    reply.headers = {{"Content-Type", mime}, {"Accept-Ranges", "bytes"}};
    file.length = size;
  }
  reply.file.emplace(std::move(file));
  return reply;
}

// ---------------------------------------------------------------------------
// Server

namespace detail {

// Wakes the accept loop of a running server (on its own thread).
struct Shared {
  std::atomic<bool> running{true};
  std::mutex mutex;
  asio::io_context* io = nullptr;  // guarded by mutex; set while the loop runs
  std::function<void()> wake;      // guarded by mutex; runs on io

  void notify() {
    std::lock_guard lock(mutex);
    if (io && wake) asio::post(*io, wake);
  }
};

}  // namespace detail

namespace {

struct Config {
  std::filesystem::path root;
  std::string token;
  std::chrono::milliseconds head_timeout;
};

std::atomic<std::chrono::milliseconds::rep> head_timeout_ms{kHeadTimeoutSeconds * 1000};

std::string http_date() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

class Loop;

// One connection: read a head within the time-out, answer, repeat while the
// peer keeps the connection. Lives on the server thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Loop> loop);
  ~Session();
  void read_next();

 private:
  void on_read(beast::error_code ec);
  void send(std::shared_ptr<Reply> reply);
  void send_chunk(std::shared_ptr<Reply> reply, std::uint64_t sent);
  void after_reply();

  static constexpr std::size_t kChunk = 256 * 1024;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> head_;
  std::vector<char> chunk_;
  bool keep_alive_ = false;
  std::shared_ptr<Loop> loop_;
};

// The accept loop with its connection slots. Lives on the server thread.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(asio::io_context& io, asio::thread_pool& pool, tcp::acceptor acceptor, std::shared_ptr<detail::Shared> shared,
       Config config)
      : io_(io), pool_(pool), acceptor_(std::move(acceptor)), shared_(std::move(shared)), config_(std::move(config)) {}

  void next() {
    if (done_) return;
    if (!running()) return finish();
    if (active_ >= kMaxConnections) {
      waiting_ = true;
      return;
    }
    ++active_;
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (self->done_) return;
      if (ec) {
        --self->active_;
        return self->finish();
      }
      if (!self->running()) {
        socket.close(ec);
        --self->active_;
        return self->finish();
      }
      std::make_shared<Session>(std::move(socket), self)->read_next();
      self->next();
    });
  }

  // A connection ended: its slot is free again.
  void release() {
    --active_;
    if (waiting_ && !done_) {
      waiting_ = false;
      next();
    }
  }

  void on_shutdown() { finish(); }

  asio::io_context& io() { return io_; }
  asio::thread_pool& pool() { return pool_; }
  const Config& config() const { return config_; }

 private:
  bool running() const { return shared_->running.load(); }

  void finish() {
    if (done_) return;
    done_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    io_.stop();  // connections still being served end with the loop
  }

  asio::io_context& io_;
  asio::thread_pool& pool_;
  tcp::acceptor acceptor_;
  std::shared_ptr<detail::Shared> shared_;
  Config config_;
  std::size_t active_ = 0;
  bool waiting_ = false;  // for a free slot
  bool done_ = false;
};

Session::Session(tcp::socket socket, std::shared_ptr<Loop> loop) : stream_(std::move(socket)), loop_(std::move(loop)) {}

Session::~Session() { loop_->release(); }

void Session::read_next() {
  parser_.emplace();
  stream_.expires_after(loop_->config().head_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void Session::on_read(beast::error_code ec) {
  if (ec) return;  // closed, broken or timed out: the session ends here
  stream_.expires_never();
  const auto& req = parser_->get();
  keep_alive_ = req.keep_alive();
  std::optional<std::string_view> range;
  auto sv = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
  if (auto it = req.find(http::field::range); it != req.end()) range = sv(it->value());
  auto routed = handle_route(sv(req.method_string()), sv(req.target()), range, loop_->config().token);
  if (auto* reply = std::get_if<Reply>(&routed)) return send(std::make_shared<Reply>(std::move(*reply)));

  auto request = std::make_shared<MediaRequest>(std::move(std::get<MediaRequest>(routed)));
  // The session is handed back to the server thread, never released on the
  // pool: it must end where its socket and slot live.
  asio::post(loop_->pool(), [self = shared_from_this(), request]() mutable {
    std::shared_ptr<Reply> reply;
    try {
      reply = std::make_shared<Reply>(media_response(self->loop_->config().root, *request));
    } catch (...) {
      reply = std::make_shared<Reply>(empty_response(500));
    }
    auto& io = self->loop_->io();
    asio::post(io, [self = std::move(self), reply = std::move(reply)] { self->send(reply); });
  });
}

void Session::send(std::shared_ptr<Reply> reply) {
  head_ = {};
  head_.version(11);
  head_.result(reply->status);
  head_.set(http::field::date, http_date());
  for (const auto& [name, value] : reply->headers) head_.set(name, value);
  head_.set(http::field::content_length, std::to_string(reply->content_length()));
  http::async_write(stream_, head_, [self = shared_from_this(), reply](beast::error_code ec, std::size_t) {
    if (ec) return;
    if (!reply->file) {
      asio::async_write(self->stream_, asio::buffer(reply->body),
                        [self, reply](beast::error_code wec, std::size_t) {
                          if (!wec) self->after_reply();
                        });
      return;
    }
    self->send_chunk(reply, 0);
  });
}

// Reads the next piece of the file on the pool and writes it here; one
// buffer per connection, so memory stays flat whatever the file size.
void Session::send_chunk(std::shared_ptr<Reply> reply, std::uint64_t sent) {
  const FileSlice& file = *reply->file;
  if (sent == file.length) return after_reply();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file.length - sent));
  chunk_.resize(kChunk);
  asio::post(loop_->pool(), [self = shared_from_this(), reply, sent, want]() mutable {
    const FileSlice& f = *reply->file;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(f.fd.get(), self->chunk_.data() + got, want - got, static_cast<off_t>(f.offset + sent + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    auto& io = self->loop_->io();
    asio::post(io, [self = std::move(self), reply = std::move(reply), sent, want, got] {
      // The head already promised the length: a short read can only end the connection.
      if (got != want) return;
      asio::async_write(self->stream_, asio::buffer(self->chunk_.data(), got),
                        [self, reply, sent, got](beast::error_code ec, std::size_t) {
                          if (!ec) self->send_chunk(reply, sent + got);
                        });
    });
  });
}

void Session::after_reply() {
  if (!keep_alive_) {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  read_next();
}

void serve(os::UniqueFd listener, std::shared_ptr<detail::Shared> shared, Config config) {
  try {
    asio::io_context io(1);
    asio::thread_pool pool(4);
    tcp::acceptor acceptor(io);
    beast::error_code ec;
    acceptor.assign(tcp::v4(), listener.get(), ec);
    if (ec) {
      log::warn(kLogTarget, fmt::format("[media_http] 监听套接字接入运行时失败：{}", ec.message()));
      shared->running = false;
      return;
    }
    listener.release();
    auto loop = std::make_shared<Loop>(io, pool, std::move(acceptor), shared, std::move(config));
    {
      std::lock_guard lock(shared->mutex);
      shared->io = &io;
      shared->wake = [weak = std::weak_ptr<Loop>(loop)] {
        if (auto l = weak.lock()) l->on_shutdown();
      };
    }
    // A stop that came before the wake was in place is seen here.
    asio::post(io, [loop] { loop->next(); });
    loop.reset();
    io.run();
    {
      std::lock_guard lock(shared->mutex);
      shared->io = nullptr;
      shared->wake = nullptr;
    }
    // Whatever ended the loop, the server no longer answers.
    shared->running = false;
    pool.stop();
    pool.join();
  } catch (const std::exception& e) {
    shared->running = false;
    log::warn(kLogTarget, fmt::format("[media_http] 创建异步运行时失败：{}", e.what()));
  }
}

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

// ---------------------------------------------------------------------------
// Handle and start

MediaServerHandle::MediaServerHandle(std::string token, std::string host, std::uint16_t port,
                                     std::shared_ptr<detail::Shared> shared, std::thread thread)
    : token_(std::move(token)), host_(std::move(host)), port_(port), shared_(std::move(shared)),
      thread_(std::move(thread)) {}

MediaServerHandle::~MediaServerHandle() {
  if (shared_) stop();
  if (thread_.joinable()) thread_.join();
}

void MediaServerHandle::stop() const {
  if (!shared_) return;
  shared_->running = false;
  shared_->notify();
  // An accept that is already waiting returns and sees the flag.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

bool MediaServerHandle::is_running() const { return shared_ && shared_->running.load(); }

std::string MediaServerHandle::addr_text() const { return fmt::format("{}:{}", host_, port_); }

namespace test_hooks {
void set_head_timeout(std::chrono::milliseconds timeout) { head_timeout_ms = timeout.count(); }
}  // namespace test_hooks

Result<MediaServerHandle, AppError> start_impl(const std::string& library) {
  std::error_code ec;
  if (!std::filesystem::is_directory(library, ec)) return fail(AppError::io(fmt::format("库不是目录：{}", library)));

  // Loopback only: the token is the only guard, so nothing off this machine
  // gets to try it.
  os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(AppError::io(errno_text(errno)));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0)
    return fail(AppError::io(errno_text(errno)));
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(AppError::io(errno_text(errno)));
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(AppError::io(errno_text(errno)));

  auto token = os::random_hex(32);
  if (!token) return fail(AppError::io(token.error().code.message()));

  auto shared = std::make_shared<detail::Shared>();
  Config config{library, *token, std::chrono::milliseconds(head_timeout_ms.load())};
  std::thread thread;
  try {
    thread = std::thread(serve, std::move(listener), shared, std::move(config));
  } catch (const std::system_error& e) {
    // The listener went with the thread's arguments; nothing is left open.
    return fail(AppError::from(std::string(e.what())));
  }
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return MediaServerHandle(std::move(*token), host, ntohs(addr.sin_port), std::move(shared), std::move(thread));
}

}  // namespace lorvix::media_http
