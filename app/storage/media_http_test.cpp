// The media server over raw loopback sockets: token and method refusals, the
// route forms, every row of the Range rules, the connection limit, stop and
// restart through the commands, and flat memory while a big range streams.
#include "app/storage/media_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/net/testing/loopback_socket.hpp"
#include "app/base/version.hpp"
#include "app/storage/media.hpp"
#include "app/storage/media_cmds.hpp"
#include "app/storage/test_support.hpp"
#include "core/base/ascii.hpp"
#include "core/mediaref.hpp"

namespace lorvix::media_http {
namespace {

using storage_test::TempDir;
using storage_test::write_bytes;
namespace fs = std::filesystem;

using Socket = test_http_server::LoopbackSocket;

// One parsed answer. Tests also count `headers`, so an unexpected extra header fails them, and a
// multimap keeps repeated names apart.
struct Response {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    // An absent header reads as an empty string, which lets the tables below expect "" for a
    // header that must not be there; use `has` to tell the two apart.
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Splits a raw answer at the first blank line into head and body. The body is taken as it came and
// is not checked against Content-Length, so tests compare the two themselves.
Response parse(const std::string& raw) {
  Response r;
  const auto end = raw.find("\r\n\r\n");
  // Without a complete head the status stays 0, which no expected status matches.
  if (end == std::string::npos) return r;
  std::string_view head(raw.data(), end);
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
  r.status = std::stoi(std::string(head.substr(9, 3)));
  // `pos` always stands on the line break in front of the next header line. The head was cut
  // before its final break, so the last header has none after it and runs to the end of the text.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const auto next = head.find("\r\n", pos + 2);
    const auto line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    const auto colon = line.find(':');
    std::string value(line.substr(colon + 1));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are lowered here because HTTP header names ignore case; lookups must therefore use
    // lower-case names.
    r.headers.emplace(ascii::to_lower(line.substr(0, colon)), value);
    pos = next;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// One request on its own connection, read until the server closes it.
Response request(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& extra_headers = "") {
  Socket s(port);
  // The close header matters: `read_all` waits for the server to end the connection. Each line in
  // `extra_headers` has to bring its own line break, as the blank line that ends the head is added
  // right after it.
  s.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers + "\r\n");
  return parse(s.read_all());
}

// Starts a server over an empty library for each test. The order of the members counts: `server`
// is declared last, so it is destroyed, and thereby stopped, before the folder it serves.
struct MediaServer : ::testing::Test {
  TempDir dir;
  fs::path lib = dir / "lib";
  std::optional<MediaServerHandle> server;

  void SetUp() override {
    fs::create_directories(lib / "items");
    // No runtime is passed, so in these tests the file work runs on the server thread.
    auto started = start_impl(lib.string());
    ASSERT_TRUE(started) << started.error().to_string();
    // The handle can be move-constructed but not move-assigned, so it is built in place inside the
    // optional.
    server.emplace(std::move(*started));
  }
  std::uint16_t port() const { return server->port(); }
  std::string with_token(const std::string& path) const { return path + "?token=" + server->token(); }
  Response get(const std::string& path, const std::string& headers = "") {
    return request(port(), "GET", with_token(path), headers);
  }
};

TEST_F(MediaServer, HealthAndTokenChecks) {
  const std::string token = server->token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(server->addr_text(), "127.0.0.1:" + std::to_string(port()));

  const Response health = get("/api/health");
  EXPECT_EQ(health.status, 200);
  // The body is compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(health.body, R"({"ok":true,"backend":"lorvix-local","version":")" + std::string(app::version()) + "\"}");
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.header("content-length"), std::to_string(health.body.size()));
  EXPECT_TRUE(health.has("date"));
  // The three are type, length and date.
  EXPECT_EQ(health.headers.size(), 3u);

  // Changes just the last digit, which gives a wrong token of the right length that shares its
  // first 63 characters. Another row makes the right token one character too long.
  std::string near = token;
  near.back() = near.back() == '0' ? '1' : '0';
  struct Case {
    std::string method, target;
    int status;
  };
  // The rows pin down the order of the checks and the reading of the query: the first `token`
  // decides even when a later one is right, the name is case-sensitive, and a valid token doesn't
  // help a method other than GET. The absolute form of the target works for health but not for
  // media.
  const Case cases[] = {
      {"GET", "/api/health", 401},
      {"GET", "/api/health?token=" + near, 401},
      {"GET", "/api/health?token=" + token + "0", 401},
      {"GET", "/api/health?foo=1&token=" + token, 200},
      {"GET", "/api/health?token=x&token=" + token, 401},
      {"GET", "/api/health?token", 401},
      {"GET", "/api/health?Token=" + token, 401},
      {"POST", "/api/health?token=" + token, 405},
      {"HEAD", "/api/health?token=" + token, 405},
      {"OPTIONS", "/api/health?token=" + token, 405},
      {"GET", "http://127.0.0.1:1/api/health?token=" + token, 200},
      {"GET", "http://127.0.0.1:1/api/media/q1/a.png?token=" + token, 404},
  };
  for (const auto& c : cases) {
    const Response r = request(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Refusals at this stage say nothing beyond the status: no body and no type.
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.target;
      EXPECT_FALSE(r.has("content-type")) << c.target;
    }
  }
}

TEST_F(MediaServer, RouteFormsAndMediaFailures) {
  write_bytes(lib / "items/q1.q/assets/a b.png", "space");
  // The file is really named "%zz.png". As "%zz" is no valid escape, decoding has to leave it
  // alone for the request to find the file.
  write_bytes(lib / "items/q1.q/assets/%zz.png", "zz");
  write_bytes(lib / "items/q1.q/assets/sub/c.png", "sub");
  // The reference is written but the shared object it points to is not, which should give 502 and
  // not the 404 of a name that doesn't exist.
  write_bytes(lib / "items/q1.q/assets/gone.png.mediaref",
              mediaref::MediaRef{"gone.png", "image/png", "abcdef012345", 3}.to_text());
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Rows with 404 and an empty body are refused by the route check; those with an error code got
  // as far as the resolution. "%2E%2E%2Fx.png" passes the route check as one name, becomes
  // "../x.png" and is then rejected. The last two rows reach the same file through an encoded and
  // a plain slash.
  const Case cases[] = {
      {"/api/media/q1", 404, ""},
      {"/api/media/q1/", 404, ""},
      {"/api/media//a.png", 404, ""},
      {"/api/other", 404, ""},
      {"/api/media/q.1/a.png", 400, "E-MEDIA-INVALID-NAME"},
      {"/api/media/q1/%2E%2E%2Fx.png", 400, "E-MEDIA-INVALID-NAME"},
      {"/api/media/q1/missing.png", 404, "E-MEDIA-NOT-FOUND"},
      {"/api/media/q1/gone.png", 502, "E-MEDIA-BROKEN-MEDIAREF"},
      {"/api/media/q1/a%20b.png", 200, "space"},
      {"/api/media/q1/%zz.png", 200, "zz"},
      {"/api/media/q1/sub%2Fc.png", 200, "sub"},
      {"/api/media/q1/sub/c.png", 200, "sub"},
  };
  for (const auto& c : cases) {
    const Response r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    if (c.status != 200) {
      EXPECT_FALSE(r.has("content-type")) << c.path;
    }
  }
}

// A link in the library that leads out of it must not make the server a
// reader of the account's other files: each answers as a missing file. A link
// that stays inside the library is served.
TEST_F(MediaServer, LinksOutOfTheLibraryAnswerAsMissing) {
  // The folder lies beside the library, not in it, so any path that resolves into it has left the
  // root.
  const fs::path outside = dir / "outside";
  write_bytes(outside / "secret.txt", "secret");
  write_bytes(outside / "y.png", "outside png");
  write_bytes(outside / "q.q/assets/z.png", "outside question");
  write_bytes(lib / "items/q3.q/assets/real.png", "in library");
  fs::create_directories(lib / "items/q1.q/assets");
  // The links cover different places on the way to a file: the file itself, a folder below the
  // assets, and the whole question folder. One more is asked for without its extension, as "fig".
  fs::create_symlink(outside / "secret.txt", lib / "items/q1.q/assets/x.png");
  fs::create_directory_symlink(outside, lib / "items/q1.q/assets/dir");
  fs::create_directory_symlink(outside / "q.q", lib / "items/q2.q");
  fs::create_symlink(outside / "y.png", lib / "items/q1.q/assets/fig.png");
  // Here the reference is an ordinary file in the library, and the link out sits at the shared
  // object it names. For "s.png" it is the other way round: the reference file itself is the link.
  const mediaref::MediaRef ref{"w.png", "image/png", "abcdef012345", 3};
  write_bytes(lib / "items/q1.q/assets/w.png.mediaref", ref.to_text());
  fs::create_directories((lib / "shared/media" / ref.shared_relpath()).parent_path());
  fs::create_symlink(outside / "y.png", lib / "shared/media" / ref.shared_relpath());
  fs::create_symlink(outside / "secret.txt", lib / "items/q1.q/assets/s.png.mediaref");
  // The counterpart: a link from one question to another whose target stays under the root.
  fs::create_symlink(lib / "items/q3.q/assets/real.png", lib / "items/q1.q/assets/in.png");

  for (const char* path : {"/api/media/q1/x.png", "/api/media/q1/dir/y.png", "/api/media/q2/z.png",
                           "/api/media/q1/fig", "/api/media/q1/w.png", "/api/media/q1/s.png"}) {
    const Response r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    // The body is compared as well, so a link out of the library can't be told from a file that
    // doesn't exist.
    EXPECT_EQ(r.body, "E-MEDIA-NOT-FOUND") << path;
  }
  const Response inside = get("/api/media/q1/in.png");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "in library");
}

// The file part does not trust the resolution: a link swapped in after it,
// for the file or for its question folder, answers as missing.
TEST(MediaFilePart, ALinkSwappedInAfterTheResolutionIsNotFollowed) {
  TempDir dir;
  const fs::path lib = dir / "lib";
  write_bytes(lib / "items/q1.q/assets/a.png", "in library");
  write_bytes(dir / "outside/secret.txt", "secret");
  write_bytes(dir / "outside/q.q/assets/a.png", "outside question");
  // The path is resolved while everything is still in order and then reused, which stands for the
  // gap between resolving and opening.
  auto path = media::resolve_media(lib, "q1", "a.png");
  ASSERT_TRUE(path);
  // Shows that the path can be served before the swap, so the 404 answers below come from the
  // links.
  EXPECT_EQ(file_response(lib, *path, std::nullopt).status, 200u);

  fs::remove(*path);
  fs::create_symlink(dir / "outside/secret.txt", *path);
  EXPECT_EQ(file_response(lib, *path, std::nullopt).status, 404u);

  // Now the last component is a regular file again and the link is one of its parent folders. The
  // outside folder holds an `a.png` too, so following the link would find a file to serve.
  fs::rename(lib / "items/q1.q", lib / "items/q1.old");
  fs::create_directory_symlink(dir / "outside/q.q", lib / "items/q1.q");
  EXPECT_EQ(file_response(lib, *path, std::nullopt).status, 404u);
}

TEST_F(MediaServer, RangeRules) {
  // Each byte equals its own offset, so the expected body can be read straight from the range.
  write_bytes(lib / "items/q1.q/assets/ten.png", "0123456789");
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::string all = "0123456789";
  // The rows with 200 are the ones `parse_range` or the header check turns down: suffix ranges,
  // ends past the file, reversed bounds, lists, other units or case, and text that is no number.
  // The answer is then the whole file, never a 416. 18446744073709551616 is 2 to the power of 64
  // and doesn't fit, and the row ending in \x80 loses its header before it is parsed.
  const Case cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=2-", 206, "23456789", "bytes 2-9/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes=+2-+5", 206, "2345", "bytes 2-5/10"},
      {" bytes=2-5\t", 206, "2345", "bytes 2-5/10"},
      {"bytes=-3", 200, all, ""},
      {"bytes=-4", 200, all, ""},
      {"bytes=0-10", 200, all, ""},
      {"bytes=5-2", 200, all, ""},
      {"bytes=7-3", 200, all, ""},
      {"bytes=0-1,4-5", 200, all, ""},
      {"items=0-1", 200, all, ""},
      {"BYTES=0-3", 200, all, ""},
      {"bytes=a-3", 200, all, ""},
      {"bytes=2", 200, all, ""},
      {"bytes=18446744073709551616-", 200, all, ""},
      {"bytes=2-5\x80", 200, all, ""},
  };
  for (const auto& c : cases) {
    const Response r = get("/api/media/q1/ten.png", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    // For the whole-file rows this expects an empty string, that is, no Content-Range.
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(r.header("content-type"), "image/png") << c.range;
    EXPECT_EQ(r.header("accept-ranges"), "bytes") << c.range;
    EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.range;
  }
  const Response plain = get("/api/media/q1/ten.png");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, all);
  EXPECT_EQ(plain.headers.size(), 4u);  // type, ranges, length, date

  // A file of no bytes can't satisfy even "0-", so it takes the whole-file answer with an empty
  // body.
  write_bytes(lib / "items/q1.q/assets/empty.mp3", "");
  const Response empty = get("/api/media/q1/empty.mp3", "Range: bytes=0-\r\n");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.header("content-type"), "audio/mpeg");
}

// A peer that resets in the middle of a head harms no one else.
TEST_F(MediaServer, ResetPeerLeavesTheServerServing) {
  {
    Socket s(port());
    s.send("GET /api/hea");
    // Lingering switched on with a time of zero makes closing the socket send a reset instead of
    // an orderly end.
    linger l{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // Gives the server time to run into the reset before it is asked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(MediaServer, KeepAliveServesRequestsInTurn) {
  write_bytes(lib / "items/q1.q/assets/ten.png", "0123456789");
  Socket s(port());
  const std::string target = with_token("/api/media/q1/ten.png");
  // Both requests are written before anything is read, so the server has to answer them one after
  // the other on the same connection. Only the second asks for a close, which is what lets
  // `read_all` finish.
  s.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n");
  s.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=8-\r\nConnection: close\r\n\r\n");
  const std::string raw = s.read_all();
  // The search starts at 1 to skip the first status line. The bodies are digits only, so the next
  // match has to be the second answer.
  const auto second = raw.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(parse(raw.substr(0, second)).body, "01");
  EXPECT_EQ(parse(raw.substr(second)).body, "89");
}

TEST_F(MediaServer, SixtyFifthConnectionWaitsForAFreeSlot) {
  std::vector<std::unique_ptr<Socket>> idle;
  for (std::size_t i = 0; i < kMaxConnections; ++i) idle.push_back(std::make_unique<Socket>(port()));
  // Let the server take all of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Socket extra(port());
  // The system completes the connection while it still waits in the listen queue, so being
  // connected doesn't mean that the server has taken it.
  ASSERT_TRUE(extra.connected);
  extra.send("GET " + with_token("/api/health") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The request is already sent, so silence for 300 ms shows that the connection is waiting for a
  // slot.
  EXPECT_FALSE(extra.readable(300));
  // Destroying one idle socket frees a slot, and the waiting request must then be answered without
  // being sent again.
  idle.front().reset();
  idle.erase(idle.begin());
  ASSERT_TRUE(extra.readable(5000));
  EXPECT_EQ(parse(extra.read_all()).status, 200);
}

// Reads the resident memory of this process in KiB. The line looks like "VmRSS:   1234 kB"; 6
// characters of label are cut off, and `stol` skips the blanks and stops at the unit. Without such
// a line the result is 0.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

TEST_F(MediaServer, BigSparseRangeStreamsWithFlatMemory) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  const fs::path big = lib / "items/q1.q/assets/big.mp4";
  write_bytes(big, "");
  // Growing the empty file gives it a size of 1 GiB without writing the bytes; the gap reads as
  // zeros.
  fs::resize_file(big, kGiB);
  // The server runs inside the test process, so any buffering it does shows up in this figure.
  const long before = rss_kib();

  Socket s(port());
  // 805306368 is three quarters of 1 GiB, so the open range covers the last 268435456 bytes, or
  // 256 MiB.
  s.send("GET " + with_token("/api/media/q1/big.mp4") + " HTTP/1.1\r\nHost: x\r\nRange: bytes=805306368-\r\nConnection: close\r\n\r\n");
  std::string head;
  std::uint64_t body = 0;
  long peak = before;
  char buf[1 << 16];
  std::uint64_t since_sample = 0;
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::size_t used = 0;
    // Until the blank line has arrived, chunks are gathered in `head`, and the one that completes
    // it may already hold body bytes. If 1000 bytes arrive with a head of 200, 800 are counted
    // here, and `used` is set to the full chunk so that the line after the block adds nothing
    // twice.
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf, static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body += head.size() - end - 4;
      head.resize(end + 4);
      used = static_cast<std::size_t>(n);
    }
    body += static_cast<std::size_t>(n) - used;
    since_sample += static_cast<std::size_t>(n);
    // Takes a sample about every 16 MiB, so a peak in the middle of the transfer is seen and not
    // only the state at its end.
    if (since_sample >= (16u << 20)) {
      since_sample = 0;
      peak = std::max(peak, rss_kib());
    }
  }
  EXPECT_EQ(parse(head).status, 206);
  EXPECT_EQ(parse(head).header("content-range"), "bytes 805306368-1073741823/1073741824");
  // The body is counted, not kept; storing it would raise the very memory that is being measured.
  EXPECT_EQ(body, kGiB / 4);
  // Buffering the range would add 256 MiB; allow ample slack for the sanitisers.
  EXPECT_LT(peak - before, 128 * 1024) << "RSS grew by " << (peak - before) << " KiB";
}

// A connection that delivers no complete head in time is closed, idle ones
// between requests too, and its slot is free again.
TEST(MediaServerTimeout, SlowHeadIsDisconnected) {
  TempDir dir;
  test_hooks::set_head_timeout(std::chrono::milliseconds(300));
  auto server = start_impl(dir.path().string());
  // The time-out is restored at once, because it is shared by the process. The server just started
  // has already read its 300 ms.
  test_hooks::set_head_timeout(std::chrono::seconds(kHeadTimeoutSeconds));
  ASSERT_TRUE(server);
  const auto started = std::chrono::steady_clock::now();
  Socket partial(server->port());
  // The blank line that ends a head is left out, so this request never becomes complete.
  partial.send("GET /api/health?token=" + server->token() + " HTTP/1.1\r\nHost: x\r\n");
  Socket idle(server->port());
  // This one is complete and doesn't ask for a close, so the connection stays open after the
  // answer and falls under the time-out while idle.
  idle.send("GET /api/health?token=" + server->token() + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.readable(2000));
  // A short pause lets the rest of the answer arrive, since it is fetched with a single `recv`;
  // bytes left behind would spoil the check for an empty read below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string first = [&] {
    char buf[4096];
    const ssize_t n = ::recv(idle.fd, buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }();
  EXPECT_EQ(parse(first).status, 200);
  // Both now end without an answer: read returns end of stream.
  EXPECT_EQ(partial.read_all(), "");
  EXPECT_EQ(idle.read_all(), "");
  // Far below the default of 30 s, so the test fails if the shorter time-out was not in force.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// A stopped server's listener closes once its thread has seen the stop.
bool refused_soon(std::uint16_t port) {
  // Tries up to 100 times with 20 ms between, which is about 2 s plus the time of the connects.
  for (int i = 0; i < 100; ++i) {
    if (!Socket(port).connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(MediaServerCommands, StartStopRestartAndStatus) {
  TempDir dir;
  commands::MediaServerState state;
  using namespace commands::media_cmds;
  // Before any start the status is empty, and stopping is no error.
  EXPECT_EQ(media_server_status(state).value(), std::nullopt);
  EXPECT_TRUE(stop_media_server(state));

  auto first = start_media_server(state, dir.path().string());
  ASSERT_TRUE(first);
  EXPECT_EQ(media_server_status(state).value(), *first);
  const std::string addr1 = first->addr, token1 = first->token;
  ASSERT_TRUE(addr1.starts_with("127.0.0.1:"));
  const auto port1 = static_cast<std::uint16_t>(std::stoi(addr1.substr(10)));
  EXPECT_EQ(request(port1, "GET", "/api/health?token=" + token1).status, 200);

  // Starting while a server runs replaces it: the new one has its own address and token, the old
  // token is refused there, and the old port stops accepting.
  auto second = start_media_server(state, dir.path().string());
  ASSERT_TRUE(second);
  const std::string addr2 = second->addr, token2 = second->token;
  EXPECT_NE(addr1, addr2);
  EXPECT_NE(token1, token2);
  const auto port2 = static_cast<std::uint16_t>(std::stoi(addr2.substr(10)));
  EXPECT_EQ(request(port2, "GET", "/api/health?token=" + token1).status, 401);
  EXPECT_EQ(request(port2, "GET", "/api/health?token=" + token2).status, 200);
  EXPECT_TRUE(refused_soon(port1));

  EXPECT_TRUE(stop_media_server(state));
  EXPECT_EQ(media_server_status(state).value(), std::nullopt);
  EXPECT_TRUE(refused_soon(port2));

  storage_test::write_bytes(dir / "file", "x");
  // A plain file and a path that doesn't exist fail in the same way, and the status afterwards
  // shows that neither left a server behind.
  for (const fs::path& bad : {dir / "file", dir / "missing"}) {
    auto r = start_media_server(state, bad.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "E-CMD-IO");
    EXPECT_EQ(r.error().as<error::Command>()->detail, "库不是目录：" + bad.string());
  }
  EXPECT_EQ(media_server_status(state).value(), std::nullopt);
}

TEST(MediaServerCommands, PoisonedStateIsALockError) {
  TempDir dir;
  commands::MediaServerState state;
  // The exception leaves the block while the lock is held, so the guard is destroyed during
  // unwinding; that is what marks the state as poisoned.
  try {
    auto held = state.handle.lock().value();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  using namespace commands::media_cmds;
  // The three commands return different result types; this reduces each to its error, or to
  // nothing if it succeeded, so that one loop can check them all.
  auto lock_error = [](const auto& r) -> std::optional<AppError> {
    if (r) return std::nullopt;
    return r.error();
  };
  for (auto e : {lock_error(start_media_server(state, dir.path().string())), lock_error(stop_media_server(state)),
                 lock_error(media_server_status(state))}) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), "E-CMD-LOCK");
    EXPECT_TRUE(e->as<error::Command>()->detail.starts_with("题库锁已被污染："));
  }
}

// Goes through the registry by command name with JSON arguments, so it also covers the names, the
// `library` argument and the lookup of the state.
TEST(MediaServerCommands, RegisteredWithTheirState) {
  TempDir dir;
  commands::StateRegistry states;
  states.emplace<commands::MediaServerState>();
  commands::AppHandle app{states, std::make_shared<commands::NullEventSink>()};
  commands::Registry registry;
  commands::register_media_commands(registry);
  auto info = registry.invoke("start_media_server", nlohmann::json{{"library", dir.path().string()}}, app);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size(), 2u);
  // The status must return the same object as the start, and stopping yields a JSON null.
  EXPECT_EQ(*registry.invoke("media_server_status", nlohmann::json::object(), app), *info);
  EXPECT_TRUE(registry.invoke("stop_media_server", nlohmann::json::object(), app)->is_null());
}

}  // namespace
}  // namespace lorvix::media_http
