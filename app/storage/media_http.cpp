// The media server: request checks and the Range rules, the file part on the
// blocking pool, and the handler that puts them on the server core.
#include "app/storage/media_http.hpp"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/base/os/random.hpp"
#include "app/base/version.hpp"
#include "app/storage/media.hpp"
#include "core/base/secret.hpp"
#include "core/base/url.hpp"
#include "core/base/utf8.hpp"
#include "core/media_classify.hpp"

namespace lorvix::media_http {

// ---------------------------------------------------------------------------
// Request checks

namespace {

// Walks the query piece by piece and returns the value of the first parameter named exactly
// `token`, not percent-decoded, as a view into `target`. In "/x?a=1&token=ab" the piece "a=1" is
// skipped and "ab" comes back. A bare "token" without '=' doesn't count, and a later `token` is
// not looked at once one was found.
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

bool is_visible_or_tab(std::string_view v) {
  // The bytes are read as unsigned, so one of 0x80 or above fails the upper bound instead of
  // comparing as a negative number.
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

// Reads a whole string as a decimal number, with one optional '+' in front. Empty text, other
// characters and values above 64 bits give none: 18446744073709551616 is one past the maximum, so
// `from_chars` reports an error.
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

Reply empty_response(unsigned status) { return Reply{status, {}, {}, nullptr}; }

Reply health_response() {
  nlohmann::ordered_json body{{"ok", true}, {"backend", "lorvix-local"}, {"version", std::string(app::version())}};
  return Reply{200, {{"Content-Type", "application/json"}}, body.dump(), nullptr};
}

std::variant<Reply, MediaRequest> handle_route(std::string_view method, std::string_view target,
                                               std::optional<std::string_view> range_header, std::string_view token) {
  // The checks run in a fixed order: a wrong method is 405 whatever the token, and a caller
  // without the token gets 401 for known and unknown routes alike.
  if (method != "GET") return empty_response(405);
  const auto given = token_of(target);
  if (!given || !secret::equal(*given, token)) return empty_response(401);
  if (url::target_path(target) == "/api/health") return health_response();

  // The media route is matched on the target as sent.
  constexpr std::string_view kMedia = "/api/media/";
  const std::string_view raw_path = target.substr(0, target.find('?'));
  if (!raw_path.starts_with(kMedia)) return empty_response(404);
  const std::string_view rest = raw_path.substr(kMedia.size());
  const auto slash = rest.find('/');
  // Both parts must be non-empty. "q1/a.png" splits at index 2, while "q1", "/a.png" and "q1/" are
  // refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return empty_response(404);
  // The split is done before decoding, so an encoded "%2F" can't move the border between question
  // and file name; it ends up inside the name, as a plain further slash does. The question id is
  // not decoded.
  MediaRequest req{std::string(rest.substr(0, slash)), utf8::to_valid_lossy(url::percent_decode(rest.substr(slash + 1))), std::nullopt};
  if (req.file_name.empty()) return empty_response(404);
  // A Range header with other bytes is treated as if it had not been sent, so the whole file is
  // served.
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
  // An empty file has no last byte, and stopping here also keeps `size - 1` below from wrapping
  // round.
  if (!start || size == 0) return std::nullopt;
  const std::string_view end_text = v.substr(dash + 1);
  // An open end means the last byte: "bytes=2-" on 10 bytes gives (2, 9). A suffix form such as
  // "bytes=-3" has already failed, because its start is empty.
  std::optional<std::uint64_t> end = end_text.empty() ? std::optional(size - 1) : parse_u64(end_text);
  // An end past the file is refused, not clipped: "bytes=0-10" on 10 bytes gives none.
  if (!end || *start > *end || *end >= size) return std::nullopt;
  return std::pair{*start, *end};
}

Reply media_response(const std::filesystem::path& root, const MediaRequest& request) {
  auto path = media::resolve_media(root, request.question_id, request.file_name);
  if (!path) {
    // A name that is not allowed is the caller's error, an absent file is 404, and what remains,
    // such as a broken mediaref, is 502. The body carries the error code as text.
    const unsigned status = path.error() == media::ResolveError::InvalidName ? 400
                            : path.error() == media::ResolveError::NotFound  ? 404
                                                                              : 502;
    return Reply{status, {}, std::string(media::code(path.error())), nullptr};
  }
  return file_response(root, *path, request.range);
}

Reply file_response(const std::filesystem::path& root, const std::filesystem::path& path,
                    const std::optional<std::string>& range_value) {
  const Reply missing{404, {}, std::string(media::code(media::ResolveError::NotFound)), nullptr};
  std::error_code ec;
  // The root is made canonical first, because the real path is compared with it and then expressed
  // relative to it. A root that can't be resolved answers as a missing file.
  const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  const auto real = ec ? std::nullopt : media::real_path_within(path, real_root);
  if (!real) return missing;
  auto fd = os::open_regular_beneath(real_root, real->lexically_relative(real_root));
  if (!fd) {
    // What stands there now is a link, or no longer a file.
    const auto& code = fd.error().code;
    const bool swapped = code == std::errc::too_many_symbolic_link_levels || code == std::errc::not_a_directory ||
                         code == std::errc::no_such_file_or_directory || code == std::errc::invalid_argument;
    return swapped ? missing : empty_response(500);
  }
  struct stat st {};
  // The size comes from the open descriptor, not from the path, so it describes the same file that
  // the body is read from.
  if (::fstat(fd->get(), &st) != 0) return empty_response(500);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // The type follows the name that was resolved, not the target of a link.
  const std::string ext = media::extension_of(path);
  const std::string mime(media_classify::guess_mime(ext));
  Reply reply;
  std::uint64_t offset = 0, length = size;
  if (auto range = range_value ? parse_range(*range_value, size) : std::nullopt) {
    reply.status = 206;
    reply.headers = {{"Content-Type", mime},
                     {"Accept-Ranges", "bytes"},
                     {"Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->second, size)}};
    offset = range->first;
    // Both ends are inclusive, hence the 1: the range 2-5 is 4 bytes long.
    length = range->second - range->first + 1;
  } else {
    reply.status = 200;
    reply.headers = {{"Content-Type", mime}, {"Accept-Ranges", "bytes"}};
  }
  // The descriptor moves into the stream, which reads the window after this function has returned.
  reply.stream = net::file_body(std::move(*fd), offset, length);
  return reply;
}

// ---------------------------------------------------------------------------
// Server

namespace {

// Shared by the whole process and read once per `start_impl`, so a change does not reach servers
// that already run. It is atomic because tests may set it from another thread than the one that
// starts a server.
std::atomic<std::chrono::milliseconds::rep> head_timeout_ms{kHeadTimeoutSeconds * 1000};

// The routes of the media server on the server core.
class MediaHandler final : public net::Handler {
 public:
  MediaHandler(std::filesystem::path root, std::string token) : root_(std::move(root)), token_(std::move(token)) {}

  void handle(net::Request request, net::Responder respond) override {
    // Routing touches no file, so refusals and health are answered right here and only a media
    // request goes to `run_blocking`.
    auto routed = handle_route(request.method, request.target, request.header("Range"), token_);
    if (auto* reply = std::get_if<Reply>(&routed)) return respond(std::move(*reply));
    // The job holds its own copies of the root, the request and the responder, so it needs nothing
    // from this call once it has returned.
    respond.run_blocking([root = root_, media = std::get<MediaRequest>(std::move(routed)), respond] {
      Reply reply;
      // Anything thrown by the file work becomes a 500, so the request still gets an answer and
      // the exception doesn't leave the job.
      try {
        reply = media_response(root, media);
      } catch (...) {
        reply = empty_response(500);
      }
      respond(std::move(reply));
    });
  }

 private:
  const std::filesystem::path root_;
  const std::string token_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Handle and start

MediaServerHandle::MediaServerHandle(std::string token, std::shared_ptr<net::Server> server)
    : token_(std::move(token)), server_(std::move(server)) {}

MediaServerHandle::~MediaServerHandle() { stop(); }

// A moved-from handle has no server, so its destructor does nothing here. An explicit stop is
// followed by a second one from the destructor.
void MediaServerHandle::stop() const {
  if (server_) server_->stop();
}

bool MediaServerHandle::is_running() const { return server_ && server_->is_running(); }

// Unlike `stop` and `is_running`, this needs a handle that has not been moved from.
std::string MediaServerHandle::addr_text() const { return fmt::format("{}:{}", server_->host(), server_->port()); }

namespace test_hooks {
void set_head_timeout(std::chrono::milliseconds timeout) { head_timeout_ms = timeout.count(); }
}  // namespace test_hooks

Result<MediaServerHandle, AppError> start_impl(const std::string& library, runtime::Runtime* runtime) {
  std::error_code ec;
  // With the error code passed in, a missing path yields false instead of throwing, and gets the
  // same message as a plain file.
  if (!std::filesystem::is_directory(library, ec)) return fail(AppError::io(fmt::format("库不是目录：{}", library)));
  // 32 random bytes make 64 hex characters.
  auto token = os::random_hex(32);
  if (!token) return fail(AppError::io(token.error().code.message()));
  // Loopback only: the token is the only guard, so nothing off this machine
  // gets to try it.
  net::Options options{.host = "127.0.0.1",
                       .port = 0,
                       .max_connections = kMaxConnections,
                       .head_timeout = std::chrono::milliseconds(head_timeout_ms.load())};
  // The handler receives a copy of the token, so the original can still be moved into the handle
  // afterwards.
  auto server = TRY(net::Server::start(options, std::make_shared<MediaHandler>(library, *token), runtime));
  return MediaServerHandle(std::move(*token), std::move(server));
}

}  // namespace lorvix::media_http
