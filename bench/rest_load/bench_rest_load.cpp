// REST load benchmark, one run, each figure beside its baseline.
//
// Gate paths (no disk work): wrk with 64 connections against an unknown
// route (empty 404) and against a route the pre-auth throttle refuses (429,
// its clock held still after the window filled), beside a bare server on
// the same server core and thread model answering a fixed body. Reported:
// p99, requests, socket errors and answers of any other status.
//
// Authenticated reads: GET …/questions/{qid} on 64 keep-alive connections
// from 16 loopback source addresses (the limits are per address), each
// address paced just under its 100 a second; throughput and p99, every
// status counted and every call-log row counted once the writers are
// flushed. Beside it, with the same pacing on the same core: the same
// answer without logging (the same throttle, token check, limiter and
// index read, but no call-log row, interface-log row or last-use stamp),
// which is what the logging costs; and a server answering the same JSON as
// a fixed body, without authentication, from the server thread and from the
// blocking pool, which is what the token check and the index read cost on
// top of the core.
//
// bench_rest_load [seconds per run=3] [addresses=16] [requests per address a second=95]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/base/net/bearer.hpp"
#include "app/base/net/server.hpp"
#include "app/base/os/clock.hpp"
#include "app/http_api/gate.hpp"
#include "app/http_api/log.hpp"
#include "app/http_api/router.hpp"
#include "app/http_api/server.hpp"
#include "app/http_api/tokens.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/interface_log/interface_log.hpp"
#include "app/storage/app_config.hpp"
#include "core/base/url.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;
namespace router = http_api::router;

namespace {

struct Wrk {
  long p99_us = -1, requests = 0, socket_errors = 0, other_status = 0;
};

Wrk run_wrk(std::uint16_t port, const std::string& path, const std::string& want, int seconds,
            const std::string& header = {}) {
  std::string cmd = fmt::format("WANT={} wrk -t4 -c64 -d{}s --timeout 10s -s {} {} http://127.0.0.1:{}{} 2>&1", want,
                                seconds, WRK_SCRIPT, header.empty() ? "" : "-H '" + header + "'", port, path);
  Wrk out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::sscanf(line, "OTHER_STATUS %ld", &out.other_status);
    std::sscanf(line, "P99_US %ld", &out.p99_us);
    std::sscanf(line, "REQUESTS %ld", &out.requests);
    std::sscanf(line, "SOCKET_ERRORS %ld", &out.socket_errors);
  }
  ::pclose(p);
  return out;
}

// Rounds alternate between the two sides so that a busy machine weighs on
// both alike; each side keeps its round with the lowest p99.
template <class A, class B>
std::pair<Wrk, Wrk> best_of(int rounds, A rest_run, B bare_run) {
  Wrk rest, bare;
  for (int i = 0; i < rounds; ++i) {
    const Wrk r = rest_run(), b = bare_run();
    if (rest.p99_us < 0 || r.p99_us < rest.p99_us) rest = r;
    if (bare.p99_us < 0 || b.p99_us < bare.p99_us) bare = b;
  }
  return {rest, bare};
}

void print_wrk(std::string_view what, const std::pair<Wrk, Wrk>& pair) {
  const auto& [rest, bare] = pair;
  fmt::print("{:<28} {:>9} {:>9} {:>6.2f}x  requests {} / {}  socket errors {} / {}  other statuses {} / {}\n", what,
             rest.p99_us, bare.p99_us, bare.p99_us > 0 ? double(rest.p99_us) / double(bare.p99_us) : 0.0,
             rest.requests, bare.requests, rest.socket_errors, bare.socket_errors, rest.other_status,
             bare.other_status);
}

class Fixed : public net::Handler {
 public:
  explicit Fixed(unsigned status, std::string body = {})
      : status_(status), body_(status == 429 ? std::string(kBody) : std::move(body)) {}
  void handle(net::Request, net::Responder respond) override {
    respond(net::Response{status_, {{"content-type", "application/json"}}, body_, nullptr});
  }

 protected:
  static constexpr const char* kBody = R"({"error":{"code":"E-CMD-IFACE-RATE","message":"请求超过限流阈值，请稍后重试"}})";
  unsigned status_;
  std::string body_;
};

// The fixed answer given from the blocking pool, as the REST server answers
// every authenticated request: the cost of that hop alone.
class FixedOnPool final : public Fixed {
 public:
  using Fixed::Fixed;
  void handle(net::Request, net::Responder respond) override {
    respond.run_blocking([this, respond] {
      respond(net::Response{status_, {{"content-type", "application/json"}}, body_, nullptr});
    });
  }
};

// The REST answer to a known token without any of its logging: the gate
// and the router of the REST server, no rows and no stamps. A token not in
// the cache (the store changed) is looked up on the pool, which stamps.
class Unlogged final : public net::Handler, public std::enable_shared_from_this<Unlogged> {
 public:
  Unlogged(fs::path root, fs::path config_dir, runtime::Runtime& runtime)
      : root_(std::move(root)), runtime_(runtime), tokens_(std::move(config_dir)), index_(root_) {}

  void handle(net::Request request, net::Responder respond) override {
    if (!throttle_.admit(request.peer)) return respond(refusal());
    auto match = router::match_route(request.method, url::target_path(request.target));
    if (!match) return respond(net::Response{404, {}, {}, nullptr});
    const auto token = net::bearer_token(request.header("Authorization"));
    if (!token) return respond(router::error_response(401, "E-CMD-IFACE-AUTH", "missing token"));
    if (!tokens_.cache().find(http_api::tokens::token_digest(*token))) {
      return respond.run_blocking([self = shared_from_this(), respond, request = std::move(request),
                                   match = std::move(*match), token = std::string(*token)] {
        if (http_api::gate::lookup_token(self->runtime_, self->tokens_, token).kind != http_api::gate::AuthKind::context)
          return respond(router::error_response(401, "E-CMD-IFACE-AUTH", "unknown token"));
        if (!self->limiter_.check(request.peer).allowed) return respond(refusal());
        respond(router::route(self->root_, match, request, &self->index_));
      });
    }
    if (!limiter_.check(request.peer).allowed) return respond(refusal());
    if (auto answer = router::route_now(root_, *match, request, index_)) return respond(std::move(*answer));
    respond.run_blocking([self = shared_from_this(), respond, request = std::move(request), match = std::move(*match)] {
      respond(router::route(self->root_, match, request, &self->index_));
    });
  }

 private:
  static net::Response refusal() { return router::error_response(429, "E-CMD-IFACE-RATE", "rate"); }
  const fs::path root_;
  runtime::Runtime& runtime_;
  http_api::gate::PreAuthThrottle throttle_;
  http_api::gate::RateLimiter limiter_;
  http_api::gate::HeldTokenStores tokens_;
  mcp::tools::HeldIndex index_;
};

// One keep-alive connection from 127.0.0.<host>.
struct Client {
  int fd = -1;
  std::string buffer;
  Client(int host, std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<unsigned>(host));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  ~Client() { ::close(fd); }
  int get(const std::string& request, std::string* body = nullptr) {
    for (std::string_view rest = request; !rest.empty();) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return 0;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    for (;;) {
      const auto end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        const int status = std::atoi(buffer.c_str() + 9);
        const auto cl = buffer.find("content-length: ") != std::string::npos ? buffer.find("content-length: ")
                                                                                : buffer.find("Content-Length: ");
        const std::size_t length = cl < end ? std::strtoul(buffer.c_str() + cl + 16, nullptr, 10) : 0;
        if (buffer.size() >= end + 4 + length) {
          if (body) *body = buffer.substr(end + 4, length);
          buffer.erase(0, end + 4 + length);
          return status;
        }
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

struct Paced {
  std::map<int, long> statuses;
  std::vector<double> latencies;  // ms, sorted
  double wall = 0;
  long answered = 0;
  double p99() const { return latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100]; }
};

// `per_connection` connections from each of `addresses` addresses, each
// address sending `rate` requests a second in all for `seconds`.
Paced paced_run(std::uint16_t port, const std::string& request, int addresses, int per_connection, int rate,
                int seconds) {
  Paced out;
  std::mutex mutex;
  const auto interval = std::chrono::duration<double>(double(per_connection) / rate);
  const int count = rate * seconds / per_connection;
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int a = 0; a < addresses; ++a) {
    for (int k = 0; k < per_connection; ++k) {
      threads.emplace_back([&, a, k] {
        Client c(2 + a, port);
        std::map<int, long> mine;
        std::vector<double> lat;
        // Connections of one address take turns within its interval.
        const auto start = t0 + std::chrono::duration_cast<Clock::duration>(interval * (double(k) / per_connection));
        for (int i = 0; i < count; ++i) {
          std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(interval * i));
          const auto t = Clock::now();
          ++mine[c.get(request)];
          lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        std::lock_guard lock(mutex);
        for (auto [st, n] : mine) out.statuses[st] += n;
        out.latencies.insert(out.latencies.end(), lat.begin(), lat.end());
      });
    }
  }
  for (auto& t : threads) t.join();
  out.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(out.latencies.begin(), out.latencies.end());
  for (auto [st, n] : out.statuses) out.answered += n;
  return out;
}

void print_paced(std::string_view what, const Paced& p) {
  fmt::print("{:<26} {:>8.0f} req/s  p99 {:>7.2f} ms  statuses", what, p.answered / p.wall, p.p99());
  for (auto [st, n] : p.statuses) fmt::print("  {}: {}", st, n);
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int addresses = argc > 2 ? std::atoi(argv[2]) : 16;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 95;
  if (std::system("command -v wrk >/dev/null") != 0) {
    std::fprintf(stderr, "bench_rest_load: wrk is needed (scripts/setup installs it)\n");
    return 1;
  }
  const fs::path tmp = fs::temp_directory_path() / fmt::format("lorvix-rest-load-{}", ::getpid());
  const fs::path root = tmp / "题库", config = tmp / "config";
  fs::create_directories(config);
  fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library", root, fs::copy_options::recursive);
  if (!scan_cmds::build_index(root)) return 1;
  app_config::set_dir(config);
  auto store = http_api::tokens::TokenStore::open(config);
  const std::string token = *http_api::tokens::generate_token();
  (void)store->create("bench", http_api::tokens::token_digest(token), http_api::tokens::TokenScope::Read,
                      os::now_rfc3339());

  const unsigned pool = std::max(4u, std::thread::hardware_concurrency() / 2);
  runtime::Runtime rt(pool);
  std::atomic<bool> frozen{false};
  std::atomic<std::int64_t> frozen_at{0};
  http_api::server::StartOptions options;
  options.clock = [&] {
    return frozen ? rate_limit::Nanos(frozen_at.load()) : rate_limit::steady_now();
  };
  auto rest = http_api::server::start(root, config, "127.0.0.1", std::nullopt, rt, options);
  if (!rest) return 1;
  net::Options bare_options{.max_connections = SIZE_MAX};
  auto bare404 = net::Server::start(bare_options, std::make_shared<Fixed>(404), &rt);
  auto bare429 = net::Server::start(bare_options, std::make_shared<Fixed>(429), &rt);

  fmt::print("gate paths, wrk -c64 {}s, best of 2 alternating rounds\n", seconds);
  fmt::print("{:<28} {:>9} {:>9}  ratio\n", "", "rest p99", "bare p99");
  // One address sends far more than 500 a second: past the window's first
  // 500 the throttle answers, so 404 and 429 are both expected here.
  print_wrk("unknown route (404, 429)", best_of(2, [&] { return run_wrk(rest->port(), "/nowhere", "404,429", seconds); },
                                                [&] { return run_wrk((*bare404)->port(), "/nowhere", "404", seconds); }));
  // Fill this second's window with unknown routes, then hold the clock.
  frozen_at = rate_limit::steady_now().count();
  frozen = true;
  {
    Client filler(1, rest->port());
    for (int i = 0; i < 600; ++i) filler.get("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  print_wrk("pre-auth throttle (429)",
            best_of(2, [&] { return run_wrk(rest->port(), "/api/v1/libraries", "429", seconds); },
                    [&] { return run_wrk((*bare429)->port(), "/api/v1/libraries", "429", seconds); }));
  frozen = false;

  // Authenticated reads from 127.0.0.2, .3, …, four connections each.
  const std::uint64_t rows_before = http_api::log::HttpApiCallLog::open(root)->count().value_or(0);
  const std::string request = "GET /api/v1/libraries/%E9%A2%98%E5%BA%93/questions/chn-idiom-001 HTTP/1.1\r\n"
                              "Host: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  std::string body;
  {
    Client once(200, rest->port());
    if (once.get(request, &body) != 200) return 1;
  }
  auto unlogged = net::Server::start(bare_options, std::make_shared<Unlogged>(root, config, rt), &rt);
  auto bare_json = net::Server::start(bare_options, std::make_shared<Fixed>(200, body), &rt);
  auto pool_json = net::Server::start(bare_options, std::make_shared<FixedOnPool>(200, body), &rt);
  // The one request above spent a token of address .200 only.
  const int per_connection = 4;
  fmt::print("\nauthenticated GET …/questions/{{qid}}, {} addresses × {} connections, {} req/s per address, {} s,"
             " pool of {} threads, best p99 of 3 alternating rounds\n",
             addresses, per_connection, rate, seconds, pool);
  Paced best_rest, best_unlogged, best_bare, best_pool;
  long answered = 0, ok = 0;
  const auto keep = [](Paced& best, Paced run, int round) {
    if (round == 0 || run.p99() < best.p99()) best = std::move(run);
  };
  for (int round = 0; round < 3; ++round) {
    Paced r = paced_run(rest->port(), request, addresses, per_connection, rate, seconds);
    answered += r.answered;
    ok += r.statuses[200];
    keep(best_rest, std::move(r), round);
    // The REST server's writers finish its rows, and the buckets refill,
    // before the next run.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    keep(best_unlogged, paced_run((*unlogged)->port(), request, addresses, per_connection, rate, seconds), round);
    keep(best_bare, paced_run((*bare_json)->port(), request, addresses, per_connection, rate, seconds), round);
    keep(best_pool, paced_run((*pool_json)->port(), request, addresses, per_connection, rate, seconds), round);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const auto ratio = [&](const Paced& base) { return base.p99() > 0 ? best_rest.p99() / base.p99() : 0.0; };
  print_paced("rest (auth, logged)", best_rest);
  print_paced("same answer, no logging", best_unlogged);
  print_paced("fixed body (same JSON)", best_bare);
  print_paced("fixed body, from pool", best_pool);
  fmt::print("p99 ratio beside the same answer without logging {:.2f}x  (targets: >= 1000 req/s, p99 <= 50 ms,"
             " <= 1.3x)\n",
             ratio(best_unlogged));
  fmt::print("p99 ratio beside the fixed body {:.2f}x, beside the fixed body from the pool {:.2f}x\n", ratio(best_bare),
             ratio(best_pool));
  const auto f0 = Clock::now();
  http_api::log::HttpApiCallLog::flush_pending(root);
  interface_log::InterfaceLog::flush_pending(root);
  const double flush_ms = std::chrono::duration<double, std::milli>(Clock::now() - f0).count();
  const std::uint64_t rows = http_api::log::HttpApiCallLog::open(root)->count().value_or(0) - rows_before - 1;
  fmt::print("call-log rows {} of {} answers in all rounds ({} of them 200), writers flushed {:.1f} ms after the"
             " last answer\n",
             rows, answered, ok, flush_ms);

  rest->stop_and_join();
  rt.shutdown();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
