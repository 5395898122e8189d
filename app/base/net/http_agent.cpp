// The outbound HTTP agent on libcurl. Each call runs on a multi handle of its
// own so that the body can be pulled as the caller reads it; finished
// handles go back to a small per-agent pool, which is how connections are
// kept for reuse, and the name cache and TLS sessions sit in a share handle.
// libcurl is opened by the first call, not by making an agent.
#include "app/base/net/http_agent.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/base/net/curl_lib.hpp"
#include "app/base/net/url_split.hpp"
#include "app/base/version.hpp"
#include "core/base/ascii.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::http_agent {

namespace {

// Kept connections: 8 in all, 2 per origin, none idle longer than 10 s.
constexpr std::size_t kIdleSlots = 8;
constexpr std::size_t kIdleSlotsPerOrigin = 2;
constexpr auto kMaxIdle = std::chrono::seconds(10);
constexpr long kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_lib::api().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_lib::api().multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_lib::api().share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_lib::api().slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_lib::api().url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_lib::api().free(p); }
};

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

struct UrlParts {
  std::string scheme;
  std::string host;  // IPv6 literals keep their brackets
  std::string port;
};

std::optional<UrlParts> url_parts(const std::string& url) {
  auto loaded = curl_lib::load();
  if (!loaded) return std::nullopt;
  const curl_lib::Api& curl = **loaded;
  std::unique_ptr<CURLU, UrlDeleter> u(curl.url());
  if (!u || curl.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl.url_get(u.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, CurlFree> owned(raw);
    return std::string(raw);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  return UrlParts{*scheme, *host, *port};
}

std::string origin_of(const std::string& url) {
  auto parts = url_parts(url);
  if (!parts) return {};
  std::string o = parts->scheme + "://" + parts->host + ":" + parts->port;
  o = ascii::to_lower(o);
  return o;
}

// `ref` (absolute or relative) resolved against `base`; none when either is malformed.
std::optional<std::string> resolve_url(const std::string& base, const std::string& ref) {
  const curl_lib::Api& curl = curl_lib::api();  // only a transfer resolves
  std::unique_ptr<CURLU, UrlDeleter> u(curl.url());
  if (!u || curl.url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl.url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* raw = nullptr;
  if (curl.url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

Error io_error(IoKind kind, std::string message) {
  return Error{.kind = ErrorKind::io, .io = kind, .status = 0, .message = std::move(message)};
}

Error transport_error(std::string message) {
  return Error{.kind = ErrorKind::transport, .io = IoKind::other, .status = 0, .message = std::move(message)};
}

// ---- test routes ---------------------------------------------------------

struct RouteEntry {
  std::uint64_t id;
  std::string base;    // without a trailing "/"
  std::string target;  // without a trailing "/"; empty for a route that keeps the URL
  int family;          // AF_INET or AF_INET6
  std::uint16_t port;
  std::string connect_to;  // TLS and mapped: curl's "host:port:127.0.0.1:<port>"
  std::string root_pem;    // TLS: the one trusted root
  // The "host:port" (lower case) whose connections to the loopback peer pass
  // a connect guard; empty for a pinned name, which the guard judges as any.
  std::string allowed_target;
};

struct RouteTable {
  std::mutex mu;  // guards entries
  std::vector<RouteEntry> entries;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> any{false};  // lets production calls skip the lock
};

RouteTable& routes() {
  static RouteTable table;
  return table;
}

bool base_matches(std::string_view url, std::string_view base) {
  if (url.size() < base.size() || !ascii::iequals(url.substr(0, base.size()), base)) return false;
  if (url.size() == base.size()) return true;
  char next = url[base.size()];
  return next == '/' || next == '?' || next == '#';
}

struct Routed {
  std::string url;
  std::string base;
  std::string target;      // set for a plain route, which rewrites the URL
  std::string root_pem;    // set for a TLS route
  bool rewrites() const { return !target.empty(); }
  bool tls() const { return !root_pem.empty(); }
};

std::optional<Routed> route_url(const std::string& url) {
  auto& table = routes();
  if (!table.any.load()) return std::nullopt;
  std::lock_guard lock(table.mu);
  for (const auto& e : table.entries)
    if (base_matches(url, e.base)) {
      if (!e.connect_to.empty()) return Routed{url, e.base, {}, e.root_pem};
      return Routed{e.target + url.substr(e.base.size()), e.base, e.target, {}};
    }
  return std::nullopt;
}

// Every name mapped at connect time, so that a redirect from one routed name
// to another stays on the fakes.
std::vector<std::string> connect_to_entries() {
  auto& table = routes();
  std::vector<std::string> out;
  if (!table.any.load()) return out;
  std::lock_guard lock(table.mu);
  for (const auto& e : table.entries)
    if (!e.connect_to.empty()) out.push_back(e.connect_to);
  return out;
}

// Whether a guarded connection to `address` for `target` ("host:port") is
// the peer of a route that allows that name.
bool is_route_peer(const sockaddr& address, std::string_view target) {
  auto& table = routes();
  if (!table.any.load()) return false;
  std::lock_guard lock(table.mu);
  for (const auto& e : table.entries) {
    if (e.allowed_target.empty() || !ascii::iequals(e.allowed_target, target)) continue;
    if (address.sa_family != e.family) continue;
    if (e.family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(address);
      if (ntohs(in.sin_port) == e.port && ntohl(in.sin_addr.s_addr) == INADDR_LOOPBACK) return true;
    } else {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
      if (ntohs(in6.sin6_port) == e.port && IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    }
  }
  return false;
}

}  // namespace

// ---- the agent's pool ------------------------------------------------------

// A multi handle with its one easy handle. The multi handle owns the
// connection cache, so a slot carries its kept connection with it.
struct Slot {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;  // destroyed before `multi`
  std::string origin;                       // of the connection it keeps
  std::chrono::steady_clock::time_point idle_since;
};

struct Agent::Impl {
  Options options;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;  // one per kind of shared data
  std::once_flag share_once;
  std::unique_ptr<CURLSH, ShareDeleter> share;  // made by the first call, under share_once
  std::mutex pool_mu;                       // guards idle
  std::vector<std::unique_ptr<Slot>> idle;  // destroyed before `share`

  explicit Impl(Options o) : options(std::move(o)) {}

  // The share handle, made on first use: an agent made at start and never
  // called leaves libcurl unopened. Only after curl_lib::load() succeeded.
  CURLSH* shared() {
    std::call_once(share_once, [this] {
      const curl_lib::Api& curl = curl_lib::api();
      share.reset(curl.share_init());
      curl.share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl.share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl.share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl.share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl.share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share.get();
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->share_locks.at(data).unlock(); }

  void drop_stale_locked() {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(idle, [&](const auto& s) { return now - s->idle_since > kMaxIdle; });
  }

  std::unique_ptr<Slot> acquire(const std::string& origin) {
    {
      std::lock_guard lock(pool_mu);
      drop_stale_locked();
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->origin == origin) {
          auto slot = std::move(*it);
          idle.erase(std::next(it).base());
          return slot;
        }
      }
    }
    const curl_lib::Api& curl = curl_lib::api();
    auto slot = std::make_unique<Slot>();
    slot->multi.reset(curl.multi_init());
    slot->easy.reset(curl.easy_init());
    curl.multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return slot;
  }

  void release(std::unique_ptr<Slot> slot, std::string origin) {
    slot->origin = std::move(origin);
    slot->idle_since = std::chrono::steady_clock::now();
    std::unique_ptr<Slot> discarded;  // closed outside the lock
    std::lock_guard lock(pool_mu);
    drop_stale_locked();
    auto same = std::count_if(idle.begin(), idle.end(), [&](const auto& s) { return s->origin == slot->origin; });
    if (slot->origin.empty() || std::size_t(same) >= kIdleSlotsPerOrigin) {
      discarded = std::move(slot);
      return;
    }
    // A full pool makes room by closing the longest idle: the newest
    // origin is the likeliest to be asked again.
    if (idle.size() >= kIdleSlots) {
      discarded = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(slot));
  }
};

// ---- one call in flight ----------------------------------------------------

struct Transfer {
  const curl_lib::Api& curl = curl_lib::api();  // made only once load() succeeded
  std::shared_ptr<Agent::Impl> agent;
  std::unique_ptr<Slot> slot;
  Request request{"GET", ""};
  std::string url;  // as sent, after test routing
  std::optional<Routed> routed;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;  // of the routes that keep the URL
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // Head of the response being received; the final one is kept.
  std::uint16_t block_status = 0;
  std::vector<Header> block_headers;
  bool head_done = false;
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::string effective_url;

  // Body bytes received but not yet read.
  std::string buffer;
  std::size_t buffer_pos = 0;
  // The declared Content-Length of the final response, when it parses.
  std::optional<std::uint64_t> declared_length;
  bool reserved = false;  // the buffer was sized once from declared_length
  const std::function<void(std::string_view)>* on_bytes = nullptr;  // while read_up_to runs
  // Body bytes decoded so far, and how many the transfer may take in: the
  // request's limit, lowered by a reader's. Checked as each piece arrives,
  // so a reply that inflates without end is stopped at once.
  std::uint64_t decoded = 0;
  std::uint64_t limit = kMaxStringBody;
  std::uint64_t shown_limit = kMaxStringBody;  // the limit as the reader counts it
  bool over_limit = false;
  bool bomb = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  std::string multi_failure;
  bool refused_redirect = false;  // a redirect left the origin of a same-origin request
  // The stall limit: when the body last grew, and how far.
  curl_off_t stall_bytes = -1;
  std::chrono::steady_clock::time_point stall_since{};
  bool stalled = false;

  // A body streamed from a file: bytes of it sent so far, and why reading it failed.
  std::uint64_t upload_offset = 0;
  std::string upload_failure;

  // Connect guard bookkeeping for the host being connected to.
  std::string guard_target;
  std::size_t allowed = 0;
  std::size_t refused = 0;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    if (!slot) return;
    curl.multi_remove_handle(slot->multi.get(), slot->easy.get());
    // Only a call read to its end leaves a connection worth keeping.
    std::string origin = (done && result == CURLE_OK) ? origin_of(url) : std::string();
    curl.easy_reset(slot->easy.get());
    agent->release(std::move(slot), std::move(origin));
  }

  void finish_head() {
    head_done = true;
    status = block_status;
    headers = std::move(block_headers);
    if (status == 0) {
      long code = 0;
      curl.easy_getinfo(slot->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      status = static_cast<std::uint16_t>(code);
    }
    char* eff = nullptr;
    curl.easy_getinfo(slot->easy.get(), CURLINFO_EFFECTIVE_URL, &eff);
    effective_url = eff ? eff : url;
    if (routed && routed->rewrites() && effective_url.starts_with(routed->target))
      effective_url = routed->base + effective_url.substr(routed->target.size());
    for (const auto& h : headers) {
      if (!ascii::iequals(h.name, "Content-Length")) continue;
      std::uint64_t length = 0;
      if (std::from_chars(h.value.data(), h.value.data() + h.value.size(), length).ec == std::errc())
        declared_length = length;
      break;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t len = size * count;
    if (t.head_done) return len;  // trailers
    std::string_view line = trim(std::string_view(data, len));
    if (line.starts_with("HTTP/")) {
      t.block_headers.clear();
      auto sp = line.find(' ');
      t.block_status = 0;
      for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        t.block_status = static_cast<std::uint16_t>(t.block_status * 10 + (line[i] - '0'));
    } else if (line.empty()) {
      bool interim = t.block_status >= 100 && t.block_status < 200;
      bool followed = t.block_status >= 300 && t.block_status < 400 &&
                      std::any_of(t.block_headers.begin(), t.block_headers.end(), [](const Header& h) {
                        return ascii::iequals(h.name, "Location") && !h.value.empty();
                      });
      if (followed && t.request.same_origin_only() && !t.redirect_stays()) {
        t.refused_redirect = true;
        return 0;  // aborts the transfer before curl follows
      }
      if (!interim && !followed) t.finish_head();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t.block_headers.push_back(
          Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return len;
  }

  // Whether the Location of the block just received stays in the origin of
  // the URL that answered it.
  bool redirect_stays() const {
    char* eff = nullptr;
    curl.easy_getinfo(slot->easy.get(), CURLINFO_EFFECTIVE_URL, &eff);
    std::string current = eff ? eff : url;
    for (const auto& h : block_headers) {
      if (!ascii::iequals(h.name, "Location")) continue;
      auto target = resolve_url(current, h.value);
      return target && origin_of(*target) == origin_of(current);
    }
    return false;
  }

  // The bytes a reader has taken from this transfer so far.
  std::uint64_t handed_out() const { return decoded - (buffer.size() - buffer_pos); }

  // A reader's limit of `bytes` from here on, never above the request's.
  void limit_reader(std::uint64_t bytes) {
    const std::uint64_t base = handed_out();
    const std::uint64_t cap = request.body_limit();
    limit = std::min(cap, base + bytes);
    shown_limit = limit - std::min(limit, base);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.head_done) t.finish_head();
    const std::size_t n = size * count;
    // Sized once from the declared length (bounded, as the peer states it),
    // so that a body read whole grows without a copy per doubling: the head
    // call already takes in the body's first pieces.
    if (!t.reserved && t.declared_length) {
      t.reserved = true;
      t.buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*t.declared_length, t.limit)));
    }
    t.decoded += n;
    t.buffer.append(data, n);
    if (t.on_bytes) (*t.on_bytes)(std::string_view(data, n));
    // The piece that crosses the limit is kept: read_up_to cuts there.
    if (t.decoded > t.limit) {
      t.over_limit = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // curl counts the body's bytes as they came on the wire, before decoding.
    curl_off_t raw = 0;
    // Counted from the first piece, which arrives before any reader: only
    // the request's own limit may spare a reply the ratio stop.
    const bool guarded = !t.request.has_body_limit() || t.request.body_limit() > kBombGuardAbove;
    if (guarded && t.decoded > kBombFloor && t.curl.easy_getinfo(t.slot->easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &raw) == CURLE_OK &&
        t.decoded > kBombRatio * static_cast<std::uint64_t>(std::max<curl_off_t>(raw, 1))) {
      t.bomb = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(user);
    const auto& guard = t.agent->options.guard;
    if (guard && purpose == CURLSOCKTYPE_IPCXN) {
      char* eff = nullptr;
      t.curl.easy_getinfo(t.slot->easy.get(), CURLINFO_EFFECTIVE_URL, &eff);
      std::string target;
      if (auto parts = url_parts(eff ? eff : t.url)) target = parts->host + ":" + parts->port;
      if (target != t.guard_target) {
        t.guard_target = target;
        t.allowed = t.refused = 0;
      }
      bool ok = is_route_peer(address->addr, target) || (t.allowed < guard->max_addresses && guard->allows(address->addr));
      if (!ok) {
        ++t.refused;
        return CURL_SOCKET_BAD;
      }
      ++t.allowed;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static std::size_t on_upload(char* out, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const auto& body = *t.request.file_body();
    const std::uint64_t left = body.length - t.upload_offset;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    if (want == 0) return 0;
    ssize_t n = 0;
    do {
      n = ::pread(body.file->get(), out, want, static_cast<off_t>(t.upload_offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      t.upload_failure = n < 0 ? fmt::format("reading the request body failed: {}", std::strerror(errno))
                               : fmt::format("the request body file ended before its {} bytes", body.length);
      return CURL_READFUNC_ABORT;
    }
    t.upload_offset += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }

  // A redirect that keeps the method sends the body again from its start.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    t.upload_offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    const auto clock = std::chrono::steady_clock::now();
    if (now != t.stall_bytes) {
      t.stall_bytes = now;
      t.stall_since = clock;
      return 0;
    }
    if (clock - t.stall_since < *t.agent->options.stall) return 0;
    t.stalled = true;
    return 1;
  }

  Error error() const {
    if (stalled) return Error{.kind = ErrorKind::timeout, .io = IoKind::other, .status = 0, .message = "the transfer stalled"};
    std::string detail = errbuf[0] ? std::string(errbuf.data()) : std::string(curl.easy_strerror(result));
    if (!multi_failure.empty()) return transport_error(multi_failure);
    if (!upload_failure.empty()) return transport_error(upload_failure);
    if (refused_redirect) return transport_error("refused to follow a redirect to another origin");
    if (over_limit) return io_error(IoKind::invalid_data, fmt::format("response body larger than {} bytes", shown_limit));
    if (bomb)
      return io_error(IoKind::invalid_data,
                      fmt::format("response body inflates more than {} times its compressed size", kBombRatio));
    const auto& guard = agent->options.guard;
    if (guard && result == CURLE_COULDNT_CONNECT && refused > 0 && allowed == 0)
      return io_error(IoKind::permission_denied, guard->refusal(guard_target));
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        return Error{.kind = ErrorKind::timeout, .io = IoKind::other, .status = 0, .message = detail};
      case CURLE_BAD_CONTENT_ENCODING:
        return io_error(IoKind::invalid_data, detail);
      default:
        return transport_error(detail);
    }
  }

  // Runs the transfer until `ready` holds or it ends.
  template <class Ready>
  void pump(Ready ready) {
    CURLM* multi = slot->multi.get();
    while (!done && !ready()) {
      int running = 0;
      if (CURLMcode mc = curl.multi_perform(multi, &running); mc != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        multi_failure = curl.multi_strerror(mc);
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = curl.multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || ready()) return;
      curl.multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }

  // The easy handle set for this call: where it goes and for how long, the
  // callbacks, the test routes, the method with its body, the header lines.
  void configure(bool https_only) {
    CURL* e = slot->easy.get();
    set_connection(e, https_only);
    set_callbacks(e);
    set_routes(e);
    set_method(e);
    set_headers(e);
  }

  void set_connection(CURL* e, bool https_only) {
    const Options& o = agent->options;
    auto ms = [](std::chrono::seconds s) { return static_cast<long>(s.count() * 1000); };
    curl.easy_setopt(e, CURLOPT_URL, url.c_str());
    curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(e, CURLOPT_SHARE, agent->shared());
    curl.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
    const char* protocols = https_only ? "https" : "http,https";
    curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follows_redirects() ? 1L : 0L);
    curl.easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(o.timeout));
    if (o.connect_timeout) curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(o.timeout));
    curl.easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl.easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kMaxIdle.count()));
    curl.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An empty proxy switches curl's reading of the proxy variables off. A
    // routed request goes to its loopback peer directly, whatever proxy the
    // environment names: the peer is no more reachable through one than a
    // loopback address is.
    if (!o.env_proxy || routed) curl.easy_setopt(e, CURLOPT_PROXY, "");
  }

  void set_callbacks(CURL* e) {
    const Options& o = agent->options;
    if (o.stall) {
      // curl's own low-speed check averages over several seconds; this one
      // counts from the last byte.
      curl.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl.easy_setopt(e, CURLOPT_XFERINFODATA, this);
    }
    curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl.easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl.easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (o.guard) {
      curl.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
      curl.easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    }
  }

  void set_routes(CURL* e) {
    if (auto entries = connect_to_entries(); !entries.empty()) {
      for (const auto& entry : entries) {
        curl_slist* grown = curl.slist_append(connect_to.get(), entry.c_str());
        if (!grown) break;
        (void)connect_to.release();
        connect_to.reset(grown);
      }
      curl.easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
    }
    if (routed && routed->tls()) {
      curl_blob root{routed->root_pem.data(), routed->root_pem.size(), CURL_BLOB_COPY};
      curl.easy_setopt(e, CURLOPT_CAINFO_BLOB, &root);
      curl.easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl.easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
  }

  void set_method(CURL* e) {
    const std::string& method = request.method();
    const auto& body = request.body();
    if (const auto& file = request.file_body()) {
      // An upload: curl reads the body through on_upload, with its length
      // declared up front.
      curl.easy_setopt(e, CURLOPT_UPLOAD, 1L);
      if (method != "PUT") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl.easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file->length));
      curl.easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_upload);
      curl.easy_setopt(e, CURLOPT_READDATA, this);
      curl.easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
      curl.easy_setopt(e, CURLOPT_SEEKDATA, this);
    } else if (method == "GET") {
      curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST") {
        curl.easy_setopt(e, CURLOPT_POST, 1L);
      } else {
        curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      if (body || method == "POST") {
        curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        curl.easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
      }
    }
  }

  void set_headers(CURL* e) {
    const auto& body = request.body();
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
      if (curl_slist* next = curl.slist_append(list, line.c_str())) list = next;
    };
    bool has_type = false;
    for (const auto& h : request.headers()) {
      has_type = has_type || ascii::iequals(h.name, "Content-Type");
      // "Name;" is how curl sends a header with an empty value.
      add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // curl would label a body as a form; a body without a type goes unlabelled.
    if (body && !has_type) add("Content-Type:");
    // Without waiting for a "100 Continue" that not every peer sends (and
    // without the header, which a presigned upload must not carry).
    if (request.file_body() || body) add("Expect:");
    header_list.reset(list);
    curl.easy_setopt(e, CURLOPT_HTTPHEADER, list);
  }
};

// ---- Request ----------------------------------------------------------------

Request::Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

Request Request::post(std::string url, std::string body) {
  Request r("POST", std::move(url));
  r.body(std::move(body));
  return r;
}

Request& Request::set(std::string_view name, std::string value) {
  std::erase_if(headers_, [&](const Header& h) { return ascii::iequals(h.name, name); });
  headers_.push_back(Header{std::string(name), std::move(value)});
  return *this;
}

Request& Request::with_lorvix_client() { return set("X-Lorvix-Client", lorvix_client_value(app::version())); }

Request& Request::body(std::string bytes) {
  body_ = std::move(bytes);
  file_body_.reset();
  return *this;
}

Request& Request::body_from_file(std::shared_ptr<const os::UniqueFd> file, std::uint64_t length) {
  file_body_ = FileBody{std::move(file), length};
  body_.reset();
  return *this;
}

Request& Request::status_as_error(bool on) {
  status_as_error_ = on;
  return *this;
}

Request& Request::no_redirects() {
  follow_redirects_ = false;
  return *this;
}

Request& Request::body_limit(std::size_t bytes) {
  body_limit_ = bytes;
  has_body_limit_ = true;
  return *this;
}

Request& Request::same_origin_redirects() {
  same_origin_only_ = true;
  return *this;
}

std::string lorvix_client_value(std::string_view version) {
  auto cut = version.find_first_of("-+");
  return "desktop/" + std::string(trim(version.substr(0, cut)));
}

// ---- BodyReader and Response -------------------------------------------------

BodyReader::BodyReader(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
BodyReader::BodyReader(BodyReader&&) noexcept = default;
BodyReader& BodyReader::operator=(BodyReader&&) noexcept = default;
BodyReader::~BodyReader() = default;

Result<std::size_t, Error> BodyReader::read(std::span<char> out) {
  Transfer& t = *transfer_;
  if (t.buffer_pos == t.buffer.size()) {
    t.buffer.clear();
    t.buffer_pos = 0;
    t.pump([&] { return !t.buffer.empty(); });
  }
  if (t.buffer_pos < t.buffer.size()) {
    std::size_t n = std::min(out.size(), t.buffer.size() - t.buffer_pos);
    std::memcpy(out.data(), t.buffer.data() + t.buffer_pos, n);
    t.buffer_pos += n;
    return n;
  }
  if (t.result != CURLE_OK) return fail(t.error());
  return std::size_t{0};
}

Result<std::string, Error> BodyReader::read_to_string(std::size_t limit) {
  transfer_->limit_reader(limit);
  std::string text;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    std::size_t n = TRY(read(chunk));
    if (n == 0) return text;
    if (text.size() + n > limit)
      return fail(io_error(IoKind::invalid_data, fmt::format("response body larger than {} bytes", limit)));
    text.append(chunk.data(), n);
  }
}

Result<std::string, Error> BodyReader::read_up_to(std::size_t limit,
                                                   const std::function<void(std::string_view)>& on_bytes) {
  Transfer& t = *transfer_;
  t.limit_reader(limit);
  t.buffer.erase(0, t.buffer_pos);
  t.buffer_pos = 0;
  if (on_bytes) {
    if (!t.buffer.empty()) on_bytes(t.buffer);
    t.on_bytes = &on_bytes;
  }
  if (t.declared_length) t.buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*t.declared_length, limit)));
  // The body grows straight in the transfer's buffer.
  t.pump([&] { return t.buffer.size() >= limit; });
  t.on_bytes = nullptr;
  if (t.buffer.size() < limit && t.result != CURLE_OK) return fail(t.error());
  std::string text = std::move(t.buffer);
  t.buffer.clear();
  if (text.size() > limit) text.resize(limit);
  return text;
}

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return transfer_->status; }
const std::string& Response::url() const { return transfer_->effective_url; }
const std::vector<Header>& Response::headers() const { return transfer_->headers; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : transfer_->headers)
    if (ascii::iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

BodyReader Response::into_reader() && { return BodyReader(std::move(transfer_)); }

Result<std::string, Error> Response::into_string() && {
  std::string text = TRY(std::move(*this).into_reader().read_to_string(kMaxStringBody));
  if (!utf8::is_valid(text)) return fail(io_error(IoKind::invalid_data, "response body is not valid UTF-8"));
  return text;
}

Result<nlohmann::json, Error> Response::into_json() && {
  std::string text = TRY(std::move(*this).into_string());
  if (!json_strict::nesting_within(text))
    return fail(io_error(IoKind::invalid_data, "invalid JSON: recursion limit exceeded"));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(io_error(IoKind::invalid_data, fmt::format("invalid JSON: {}", e.what())));
  }
}

// ---- Agent --------------------------------------------------------------------

Agent::Agent(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

const Options& Agent::options() const { return impl_->options; }

Result<Response, Error> Agent::call(Request request) const {
  const Options& o = impl_->options;
  auto loaded = curl_lib::load();
  if (!loaded) return fail(transport_error(loaded.error().text()));
  const curl_lib::Api& curl = **loaded;
  auto t = std::make_unique<Transfer>();
  t->agent = impl_;
  // The host a caller checked is the one a browser reads, and so the one
  // connected to.
  t->url = url_split::as_browsers_read(request.url());
  // curl reads the URL up to its first NUL and would send what precedes it.
  if (std::ranges::any_of(t->url, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return fail(transport_error("invalid URL: it holds a control character"));
  auto original = url_parts(t->url);
  if (!original) return fail(transport_error(fmt::format("invalid URL: {}", t->url)));
  bool https_only = o.https_only;
  if (https_only && ascii::iequals(original->scheme, "https") == false)
    return fail(transport_error("only https URLs may be fetched"));
  if ((t->routed = route_url(t->url)) && t->routed->rewrites()) {
    t->url = t->routed->url;
    https_only = false;  // the fake peer behind a plain route speaks plain HTTP
  }
  t->slot = impl_->acquire(origin_of(t->url));
  t->limit = t->shown_limit = request.body_limit();
  t->request = std::move(request);
  t->configure(https_only);
  if (CURLMcode mc = curl.multi_add_handle(t->slot->multi.get(), t->slot->easy.get()); mc != CURLM_OK) {
    auto err = transport_error(curl.multi_strerror(mc));
    curl.easy_reset(t->slot->easy.get());
    impl_->release(std::move(t->slot), {});
    return fail(err);
  }
  t->pump([&] { return t->head_done; });
  if (!t->head_done) {
    if (t->result != CURLE_OK) return fail(t->error());
    t->finish_head();
  }
  bool status_as_error = t->request.status_as_error().value_or(o.status_as_error);
  if (status_as_error && t->status >= 400)
    return fail(Error{.kind = ErrorKind::status,
                      .io = IoKind::other,
                      .status = t->status,
                      .message = fmt::format("status code {}", t->status)});
  return Response(std::move(t));
}

Agent configured_agent(std::uint64_t timeout_secs, bool status_as_error) {
  return Agent(Options{.timeout = std::chrono::seconds(timeout_secs),
                       .connect_timeout = true,
                       .status_as_error = status_as_error,
                       .https_only = false,
                       .env_proxy = true,
                       .guard = std::nullopt});
}

Agent new_agent(std::uint64_t timeout_secs) { return configured_agent(timeout_secs, true); }

// ---- test routes --------------------------------------------------------------

namespace testing {

Result<Route, std::string> Route::create(std::string base, std::string loopback_base) {
  while (base.ends_with('/')) base.pop_back();
  while (loopback_base.ends_with('/')) loopback_base.pop_back();
  auto parts = url_parts(loopback_base);
  if (!parts || parts->scheme != "http" || (parts->host != "127.0.0.1" && parts->host != "[::1]") ||
      loopback_base != "http://" + parts->host + ":" + parts->port)
    return fail(fmt::format("not a loopback base: {}", loopback_base));
  if (!url_parts(base)) return fail(fmt::format("not a base URL: {}", base));
  auto& table = routes();
  std::uint64_t id = table.next_id++;
  std::lock_guard lock(table.mu);
  table.entries.push_back(RouteEntry{.id = id,
                                     .base = std::move(base),
                                     .target = std::move(loopback_base),
                                     .family = parts->host == "[::1]" ? AF_INET6 : AF_INET,
                                     .port = static_cast<std::uint16_t>(std::stoi(parts->port)),
                                     .connect_to = {},
                                     .root_pem = {},
                                     .allowed_target = ascii::to_lower(parts->host + ":" + parts->port)});
  table.any = true;
  return Route(id);
}

Result<Route, std::string> Route::create_tls(std::string https_base, std::uint16_t port, std::string root_pem) {
  while (https_base.ends_with('/')) https_base.pop_back();
  auto parts = url_parts(https_base);
  if (!parts || parts->scheme != "https" || https_base.find('/', std::string_view("https://").size()) != std::string::npos)
    return fail(fmt::format("not an https origin: {}", https_base));
  if (port == 0 || root_pem.empty()) return fail(std::string("a TLS route needs a port and a root certificate"));
  auto& table = routes();
  std::uint64_t id = table.next_id++;
  std::lock_guard lock(table.mu);
  table.entries.push_back(RouteEntry{.id = id,
                                     .base = std::move(https_base),
                                     .target = {},
                                     .family = AF_INET,
                                     .port = port,
                                     .connect_to = fmt::format("{}:{}:127.0.0.1:{}", parts->host, parts->port, port),
                                     .root_pem = std::move(root_pem),
                                     .allowed_target = ascii::to_lower(parts->host + ":" + parts->port)});
  table.any = true;
  return Route(id);
}

Result<Route, std::string> Route::map_http(std::string http_origin, std::uint16_t port, Peer peer) {
  while (http_origin.ends_with('/')) http_origin.pop_back();
  auto parts = url_parts(http_origin);
  if (!parts || parts->scheme != "http" || http_origin.find('/', std::string_view("http://").size()) != std::string::npos)
    return fail(fmt::format("not an http origin: {}", http_origin));
  if (port == 0) return fail(std::string("a mapped route needs a port"));
  auto& table = routes();
  std::uint64_t id = table.next_id++;
  std::lock_guard lock(table.mu);
  table.entries.push_back(RouteEntry{
      .id = id,
      .base = std::move(http_origin),
      .target = {},
      .family = AF_INET,
      .port = port,
      .connect_to = fmt::format("{}:{}:127.0.0.1:{}", parts->host, parts->port, port),
      .root_pem = {},
      .allowed_target = peer == Peer::allowed ? ascii::to_lower(parts->host + ":" + parts->port) : std::string()});
  table.any = true;
  return Route(id);
}

Route::Route(Route&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Route::~Route() {
  if (id_ == 0) return;
  auto& table = routes();
  std::lock_guard lock(table.mu);
  std::erase_if(table.entries, [&](const RouteEntry& e) { return e.id == id_; });
  table.any = !table.entries.empty();
}

}  // namespace testing

}  // namespace lorvix::http_agent
