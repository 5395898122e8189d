// The configured agent against loopback peers: status rules, time limits,
// the string size cap, requests as sent, connection reuse and test routes.
#include "app/base/net/http_agent.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>
#include <zlib.h>

#include "app/base/net/net_guard.hpp"
#include "app/base/net/testing/compression_bomb.hpp"
#include "app/base/net/testing/test_ca.hpp"
#include "app/base/net/testing/test_http_server.hpp"
#include "app/base/version.hpp"
#include "tests/support/peak_memory.hpp"

namespace lorvix::http_agent {
namespace {

using namespace std::chrono_literals;
using test_http_server::Response;
using test_http_server::Server;

// The 600,000 brackets balance, so depth is the one thing wrong with this document. Parsing has to
// stop with an error value at its nesting limit; a parser that recursed through all 300,000 levels
// could exhaust the stack and end the test process.
TEST(HttpAgent, AReplyNestedPastTheLimitIsInvalidJson) {
  const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
  // The handler holds the document by reference, so the string has to be declared before the
  // server and thus outlive it.
  Server peer([&](const auto&) { return Response::text(deep, 200); });
  auto reply = configured_agent(5, false).call(Request::get(peer.url("/x")));
  ASSERT_TRUE(reply) << reply.error().message;
  auto read = std::move(*reply).into_json();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "invalid JSON: recursion limit exceeded");
}

TEST(HttpAgent, StatusAsErrorSwitch) {
  // The body is valid JSON even though the status is an error, which lets the lenient call show
  // that both status and body stay readable.
  Server peer([](const auto&) { return Response::text("{\"error\":\"gone\"}", 404); });
  auto plain = configured_agent(5, false).call(Request::get(peer.url("/x")));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status(), 404);
  // Reading the body consumes the reply through the move, so the status has to be checked before
  // this line.
  EXPECT_EQ(std::move(*plain).into_json().value()["error"], "gone");

  auto strict = configured_agent(5, true).call(Request::get(peer.url("/x")));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, ErrorKind::status);
  EXPECT_EQ(strict.error().status, 404);

  // One request may switch the rule off to read the error reply.
  auto relaxed = new_agent(5).call(Request::get(peer.url("/x")).status_as_error(false));
  ASSERT_TRUE(relaxed);
  EXPECT_EQ(relaxed->status(), 404);

  // 399 is the last status below the error range: an agent that turns statuses into errors must
  // still return it as a reply, while the 404 above fails.
  Server fine([](const auto&) { return Response::text("ok", 399); });
  EXPECT_TRUE(new_agent(5).call(Request::get(fine.url("/"))));
}

TEST(HttpAgent, GivesUpOnASilentPeer) {
  Server silent([](const auto&) {
    Response r = Response::text("late");
    // This delay holds back the head as well, so the call itself fails. The body test further down
    // uses body_delay instead, where the call succeeds and reading fails.
    r.delay = 10s;
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  auto got = configured_agent(1, false).call(Request::get(silent.url("/")));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::timeout);
  // The lower bound shows that the agent really waited out its one second, with 100 ms of slack
  // for clock differences. The upper bound sits well under the peer's 10 s delay, so a call that
  // waited for the late answer would fail it.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST(HttpAgent, TimeLimitCoversTheBody) {
  Server stalling([](const auto&) {
    Response r = Response::text(std::string(1000, 'x'));
    // The head leaves at once and only the 1,000 bytes after it stall, which moves the timeout out
    // of call() and into the read of the body.
    r.body_delay = 10s;
    return r;
  });
  auto got = configured_agent(1, false).call(Request::get(stalling.url("/")));
  ASSERT_TRUE(got) << got.error().message;  // the head came in time
  EXPECT_EQ(got->status(), 200);
  // The one-second limit has to go on counting after call() has returned; a limit that ended with
  // the head would leave this read waiting for the full 10 s.
  auto body = std::move(*got).into_string();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::timeout);
}

TEST(HttpAgent, StringBodiesAreCapped) {
  Server big([](const test_http_server::Request& req) {
    // One byte separates this reply from the default one: a body of exactly kMaxStringBody must be
    // accepted and kMaxStringBody + 1 refused, so the cap is inclusive.
    if (req.target == "/exact") return Response::text(std::string(kMaxStringBody, 'a'));
    // A lone 0xE9 is the letter é in Latin-1. In UTF-8 it opens a three-byte sequence that never
    // follows here, so the text is not valid UTF-8.
    if (req.target == "/latin1") return Response::text("caf\xe9");
    return Response::text(std::string(kMaxStringBody + 1, 'a'));
  });
  auto agent = configured_agent(10, true);
  auto over = agent.call(Request::get(big.url("/over"))).value().into_string();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().io, IoKind::invalid_data);

  EXPECT_EQ(agent.call(Request::get(big.url("/exact"))).value().into_string().value().size(), kMaxStringBody);

  // The reader's cap is the request's body limit.
  auto read_all = [&](Request request) -> Result<std::size_t, Error> {
    // The reader hands out the body in pieces of at most 8 KiB, and a read of zero bytes marks its
    // end. TRY leaves the lambda with the error, so a limit hit midway comes back as the lambda's
    // own result and the count so far is dropped.
    auto reader = agent.call(std::move(request)).value().into_reader();
    std::size_t total = 0;
    std::array<char, 8192> buf;
    for (;;) {
      std::size_t n = TRY(reader.read(buf));
      if (n == 0) return total;
      total += n;
    }
  };
  // Raising the limit by one byte makes it equal to the body's length, which is enough for the
  // whole body to pass.
  EXPECT_EQ(read_all(Request::get(big.url("/over")).body_limit(kMaxStringBody + 1)).value(), kMaxStringBody + 1);
  // With no limit set on the request the default applies, and it equals the cap on strings.
  auto capped = read_all(Request::get(big.url("/over")));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, fmt::format("response body larger than {} bytes", kMaxStringBody));

  // A prefix up to a limit: longer bodies are cut, shorter ones come whole,
  // after what an earlier read took.
  auto cut = agent.call(Request::get(big.url("/over"))).value().into_reader().read_up_to(1000);
  // Reaching the argument of read_up_to is a normal end, not an error: the caller gets exactly
  // 1,000 bytes of a far longer body.
  EXPECT_EQ(cut.value(), std::string(1000, 'a'));
  auto whole = agent.call(Request::get(big.url("/latin1"))).value().into_reader();
  std::array<char, 2> first;
  // The body has four bytes: this read takes "ca", which leaves "f" and 0xE9 for read_up_to. The
  // raw 0xE9 comes through because the reader does not insist on UTF-8 as into_string does.
  ASSERT_EQ(whole.read(first).value(), 2u);
  // Each piece is shown as it arrives, none that an earlier read took.
  std::string seen;
  auto observe = [&](std::string_view piece) { seen += piece; };
  EXPECT_EQ(whole.read_up_to(100, observe).value(), "f\xe9");
  EXPECT_EQ(seen, "f\xe9");
  // The observer appends to the same string each time, so it has to be emptied before the next
  // body is compared with it.
  seen.clear();
  // The body is one byte past the default cap that stopped read_all, yet this succeeds: without a
  // limit on the request, read_up_to is bounded by its own argument.
  auto long_body = agent.call(Request::get(big.url("/over"))).value().into_reader().read_up_to(kMaxStringBody + 1, observe);
  ASSERT_TRUE(long_body);
  // The strings are compared inside EXPECT_TRUE so that a mismatch prints two sizes and not two
  // huge bodies.
  EXPECT_TRUE(seen == *long_body) << seen.size() << " seen of " << long_body->size();

  auto latin1 = agent.call(Request::get(big.url("/latin1"))).value().into_string();
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().io, IoKind::invalid_data);
}

TEST(HttpAgent, DecodesCompressedBodies) {
  std::string text(100000, 'q');
  // The size is both input and output for compress2: it goes in as the room available, the worst
  // case from compressBound, and comes back as the bytes written.
  uLongf size = compressBound(text.size());
  std::string packed(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                      text.size(), 9),
            Z_OK);
  // Without this cut the unused tail of the buffer would be sent as part of the compressed body.
  packed.resize(size);
  Server peer([&](const auto&) {
    Response r = Response::text(packed);
    // In HTTP, "deflate" means the zlib format, which is what compress2 writes, so the label
    // matches the bytes.
    r.headers.emplace_back("Content-Encoding", "deflate");
    return r;
  });
  EXPECT_EQ(configured_agent(5, true).call(Request::get(peer.url("/"))).value().into_string().value(), text);
}

// A reply that inflates a thousandfold ends after its first MiB or so when
// nothing else bounds it (no limit of the request's, or one far above what
// the ratio lets through), for every reader, and at the request's own limit
// below that: the bytes are counted as they are decoded, not once the whole
// body is in memory.
TEST(HttpAgent, CompressionBombsEndEarlyInLittleMemory) {
  using test_http_server::Encoding;
  constexpr std::uint64_t kInflated = std::uint64_t{1} << 30;
  // This is 5,242,881 bytes: far enough into the body for the ratio check to act first when the
  // request sets no limit, and one byte off a whole number of MiB.
  constexpr std::size_t kPrefix = 5 * 1024 * 1024 + 1;
  for (Encoding encoding : {Encoding::gzip, Encoding::brotli}) {
    SCOPED_TRACE(encoding == Encoding::gzip ? "gzip" : "brotli");
    // The reply is built before any measuring starts, so the cost of making it does not count
    // towards the client's memory growth.
    const Response bomb = test_http_server::compression_bomb(encoding, kInflated);
    Server peer([&](const auto&) { return bomb; });
    auto agent = configured_agent(30, false);
    const std::string inflates = "response body inflates more than 100 times its compressed size";
    // The results are declared outside the measured lambdas so that they can be checked
    // afterwards, once both peaks have been taken.
    Result<std::string, Error> whole, prefix, far_limit, request_prefix;
    const std::int64_t growth = test_support::peak_growth([&] {
      whole = agent.call(Request::get(peer.url("/"))).value().into_string();
      prefix = agent.call(Request::get(peer.url("/"))).value().into_reader().read_up_to(kPrefix);
    });
    // The bound is 64 MiB, a sixteenth of the 1 GiB the body inflates to, so an agent that decoded
    // the whole body before checking it could not meet it.
    EXPECT_LT(growth, 64 << 20) << "peak memory rose by " << (growth >> 20) << " MiB";
    const std::int64_t limited_growth = test_support::peak_growth([&] {
      // A request limit as large as the inflated body gives no useful bound, so the ratio check
      // still has to end this read although the limit itself is never reached.
      far_limit = agent.call(Request::get(peer.url("/")).body_limit(kInflated)).value().into_reader().read_up_to(kInflated);
      // Here the limit and the prefix are the same number. The read stops there with a result,
      // whereas the loop below asks for more than its limit and gets an error.
      request_prefix = agent.call(Request::get(peer.url("/")).body_limit(kPrefix)).value().into_reader().read_up_to(kPrefix);
    });
    EXPECT_LT(limited_growth, 64 << 20) << "peak memory rose by " << (limited_growth >> 20) << " MiB";
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().io, IoKind::invalid_data);
    EXPECT_EQ(whole.error().message, inflates);
    ASSERT_FALSE(prefix);
    EXPECT_EQ(prefix.error().message, inflates);
    ASSERT_FALSE(far_limit);
    EXPECT_EQ(far_limit.error().message, inflates);
    // The request's limit stops it, and what came is the body's start.
    ASSERT_TRUE(request_prefix) << request_prefix.error().message;
    EXPECT_EQ(*request_prefix, std::string(kPrefix, '\0'));

    // A limit below the ratio's floor ends it first, in the reader's words.
    auto small = agent.call(Request::get(peer.url("/"))).value().into_reader().read_to_string(64 * 1024);
    // 64 KiB is reached before the ratio is judged at all, so the message names the size limit and
    // not the inflation.
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message, "response body larger than 65536 bytes");
    // Both caps lie below the 1 GiB asked for. The smaller cap and the 5 MiB one must each fail
    // with their own number in the message, which shows that the request's limit wins over both
    // the ratio and the reader's argument.
    for (const std::size_t cap : {std::size_t{100'000}, kPrefix}) {
      auto request_capped = agent.call(Request::get(peer.url("/")).body_limit(cap)).value().into_reader().read_up_to(
          std::size_t{1} << 30);
      ASSERT_FALSE(request_capped);
      EXPECT_EQ(request_capped.error().message, fmt::format("response body larger than {} bytes", cap));
    }
  }
}

// A genuine reply that compresses a thousandfold is read whole under a limit
// of the request's; without one, or with one beyond the ratio's reach, the
// ratio still stops it.
TEST(HttpAgent, AWellCompressedReplyPassesUnderTheRequestsLimit) {
  constexpr std::size_t kBody = 3 * 1024 * 1024;
  const Response sparse = test_http_server::compression_bomb(test_http_server::Encoding::gzip, kBody, "application/json");
  // The floor is divided by the complete compressed size, which is the mildest case: earlier in
  // the transfer fewer compressed bytes have arrived and the ratio is higher still. If this holds,
  // the ratio check must trip as soon as the floor is passed, and the failing half of the test
  // means something.
  ASSERT_GT(kBombFloor / sparse.body.size(), kBombRatio) << "the reply must compress past the ratio at once";
  Server peer([&](const auto&) { return sparse; });
  auto agent = configured_agent(30, false);
  const std::string zeros(kBody, '\0');
  // The two caps are the tightest that still fits the body and the largest that still replaces the
  // ratio check, so kBombGuardAbove itself is on the permitted side.
  for (const std::size_t cap : {kBody, std::size_t{kBombGuardAbove}}) {
    auto read = agent.call(Request::get(peer.url("/")).body_limit(cap)).value().into_reader().read_to_string(kBody);
    ASSERT_TRUE(read) << cap << ": " << read.error().message;
    EXPECT_EQ(*read, zeros);
  }
  // One request has no limit and the other lies a single byte above the threshold; both must fall
  // back to the ratio check, although the body would fit the second limit.
  for (auto request : {Request::get(peer.url("/")), Request::get(peer.url("/")).body_limit(kBombGuardAbove + 1)}) {
    auto unbounded = agent.call(std::move(request)).value().into_reader().read_to_string(kBody);
    ASSERT_FALSE(unbounded);
    EXPECT_EQ(unbounded.error().message, "response body inflates more than 100 times its compressed size");
  }
}

TEST(HttpAgent, RefusesControlCharactersInTheUrl) {
  Server peer([](const auto&) { return Response::text("reached"); });
  auto agent = configured_agent(5, false);
  // The NUL needs the constructor that takes a length, since a plain literal would end at it and
  // yield an empty tail. The carriage return sits between two letters, so trimming the ends of the
  // URL would not be enough to pass.
  for (const std::string& tail : {std::string("\0", 1), std::string("\n"), std::string("a\rb"), std::string("\x7f"),
                                 std::string("\t")}) {
    SCOPED_TRACE(::testing::PrintToString(tail));
    auto sent = agent.call(Request::get(peer.url("/x") + tail));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ErrorKind::transport);
    EXPECT_EQ(sent.error().message, "invalid URL: it holds a control character");
  }
  // The server's count proves that the refusal comes before anything is sent; the error alone
  // would not rule out a request that had already gone out.
  EXPECT_EQ(peer.requests(), 0u);
}

TEST(HttpAgent, SendsTheRequestAsBuilt) {
  // The server answers with what it received, so the checks below judge the request as it crossed
  // the wire and not the builder's state. A header that is missing shows up as an empty string.
  Server echo([](const test_http_server::Request& req) {
    nlohmann::json j = {{"method", req.method},
                        {"target", req.target},
                        {"body", req.body},
                        {"auth", req.header("Authorization").value_or("")},
                        {"client", req.header("X-Lorvix-Client").value_or("")},
                        {"type", req.header("Content-Type").value_or("")}};
    return Response::text(j.dump());
  });
  auto agent = configured_agent(5, true);
  // The same header is set twice with different capitals. Names compare without regard to case, so
  // the second value has to replace the first: the server sees "Bearer two".
  auto got = agent.call(Request::post(echo.url("/v1/items?x=1"), "{\"a\":1}")
                            .set("Authorization", "Bearer one")
                            .set("authorization", "Bearer two")
                            .set("Content-Type", "application/json")
                            .with_lorvix_client());
  ASSERT_TRUE(got) << got.error().message;
  auto j = std::move(*got).into_json().value();
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["target"], "/v1/items?x=1");
  EXPECT_EQ(j["body"], "{\"a\":1}");
  EXPECT_EQ(j["auth"], "Bearer two");
  EXPECT_EQ(j["client"], lorvix_client_value(app::version()));
  EXPECT_EQ(j["type"], "application/json");

  // No content type is set on this request, so whatever the server reports in that field was added
  // by the client.
  auto put = agent.call(Request("PUT", echo.url("/blob")).body("raw bytes")).value().into_json().value();
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["body"], "raw bytes");
  EXPECT_EQ(put["type"], "");  // not labelled as a form
}

// A presigned upload: a large body of bytes goes with no header the caller
// did not set, and a redirect answer is the response when asked.
TEST(HttpAgent, BareBodiesAndNoRedirects) {
  Server peer([](const test_http_server::Request& req) {
    if (req.target == "/moved") return Response::redirect("/elsewhere");
    nlohmann::json names = nlohmann::json::array();
    for (const auto& [name, value] : req.headers) names.push_back(name);
    return Response::text(nlohmann::json{{"size", req.body.size()}, {"headers", names}}.dump());
  });
  auto agent = configured_agent(5, true);
  // Three MiB is large enough to bring out behaviour that depends on size, such as the "Expect:
  // 100-continue" header that some HTTP clients add to big uploads.
  const std::string big(3u << 20, 'b');
  auto put = agent.call(Request("PUT", peer.url("/up")).body(big).no_redirects());
  ASSERT_TRUE(put) << put.error().message;
  auto j = std::move(*put).into_json().value();
  EXPECT_EQ(j["size"], big.size());
  for (const auto& name : j["headers"]) {
    const auto n = name.get<std::string>();
    EXPECT_NE(n, "Expect");
    EXPECT_NE(n, "Content-Type");
    EXPECT_NE(n, "Authorization");
  }

  // The agent turns error statuses into errors, but 302 is below 400, so the redirect comes back
  // as a plain reply whose URL is still the one asked for.
  auto moved = agent.call(Request::get(peer.url("/moved")).no_redirects());
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->status(), 302);
  EXPECT_EQ(moved->url(), peer.url("/moved"));
}

// A body streamed from a file arrives whole with its declared length, and
// goes again from its start when a redirect keeps the method; a file that
// ends early fails the call instead of sending short.
TEST(HttpAgent, StreamsABodyFromAnOpenFile) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array. The
  // name is removed straight after, and the file lives on for as long as its descriptor is open.
  char tmpl[] = "/tmp/lorvix-agent-body-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::unlink(tmpl);
  // Seven bytes past 3 MiB gives 3,145,735, so the last piece read from the file is a partial one
  // for any even buffer size.
  std::string bytes(3 * 1024 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with buffers sized in
  // powers of two: a piece that was lost, repeated or swapped changes the content. For example
  // byte 1 is 31 and byte 9 is 279 % 251 = 28.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  // Writing leaves the file position at the end, so a body sent from the current position would be
  // empty; the upload has to start from byte 0 by itself.
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  auto file = std::make_shared<const os::UniqueFd>(fd);

  std::vector<test_http_server::Request> seen;
  std::mutex mu;
  Server sink([&](const test_http_server::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    // 307 obliges the client to repeat the PUT with the same body, which is what forces a second
    // pass over the file.
    if (req.target == "/moved") return Response::redirect("/blob", 307);
    return Response::text("stored", 201);
  });
  auto agent = configured_agent(10, false);
  auto got = agent.call(Request("PUT", sink.url("/moved")).body_from_file(file, bytes.size()).set("Content-Type", "image/png"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status(), 201);
  {
    // The lock lives only in this block. The handler takes the same mutex, so still holding it
    // during the next call would keep the server from answering.
    std::lock_guard lock(mu);
    // One entry is the redirected request to /moved and the other the repeat to /blob; the loop
    // holds both to the same length, headers and bytes.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& req : seen) {
      EXPECT_EQ(req.method, "PUT");
      EXPECT_EQ(req.header("Content-Length"), std::to_string(bytes.size()));
      EXPECT_EQ(req.header("Expect"), std::nullopt);
      EXPECT_EQ(req.header("Content-Type"), "image/png");
      EXPECT_TRUE(req.body == bytes) << "a body of " << req.body.size() << " bytes";
    }
  }

  // The declared length is ten bytes more than the file holds. The client learns this only on
  // reaching the end of the file, after the head with the larger length has been prepared.
  auto short_file = agent.call(Request("PUT", sink.url("/blob")).body_from_file(file, bytes.size() + 10));
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().kind, ErrorKind::transport);
  EXPECT_NE(short_file.error().message.find("ended before"), std::string::npos) << short_file.error().message;
}

TEST(HttpAgent, ClientHeaderValue) {
  // The value is "desktop/" followed by the version up to its first "-" or "+", with spaces around
  // it trimmed: "0.7.0-594" loses its "-594".
  EXPECT_EQ(lorvix_client_value("0.7.0-594"), "desktop/0.7.0");
  EXPECT_EQ(lorvix_client_value("1.2.3+build.5"), "desktop/1.2.3");
  EXPECT_EQ(lorvix_client_value(" 2.0.0 "), "desktop/2.0.0");
  EXPECT_EQ(lorvix_client_value("3.1.4"), "desktop/3.1.4");
}

TEST(HttpAgent, FollowsRedirectsUpToTen) {
  Server hops([](const test_http_server::Request& req) {
    // The number after the slash is how many redirects remain, so /10 leads through /9 down to /0
    // in ten hops. Odd numbers answer 302 and even ones 307, which mixes both kinds in one chain.
    int n = std::stoi(req.target.substr(1));
    if (n == 0) return Response::text("landed");
    return Response::redirect("/" + std::to_string(n - 1), n % 2 ? 302 : 307);
  });
  auto agent = configured_agent(5, true);
  auto ten = agent.call(Request::get(hops.url("/10")));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->url(), hops.url("/0"));
  EXPECT_EQ(std::move(*ten).into_string().value(), "landed");
  // Eleven hops are one too many, and the call fails instead of handing back the last redirect as
  // a reply.
  EXPECT_FALSE(agent.call(Request::get(hops.url("/11"))));
}

TEST(HttpAgent, SameOriginRedirectsKeepCredentialsHome) {
  // The handlers run on the server's side while the test reads these values, hence atomics.
  std::atomic<int> elsewhere_hits{0};
  std::atomic<bool> elsewhere_saw_key{false};
  Server elsewhere([&](const test_http_server::Request& req) {
    ++elsewhere_hits;
    if (req.header("x-api-key")) elsewhere_saw_key = true;
    return Response::text("stolen");
  });
  Server home([&](const test_http_server::Request& req) {
    // Both servers are on loopback and differ in port, which already makes them different origins.
    if (req.target == "/away") return Response::redirect(elsewhere.url("/grab"), 307);
    if (req.target == "/moved") return Response::redirect("/here", 302);
    return Response::text(req.header("x-api-key").value_or("none"));
  });
  auto agent = configured_agent(5, true);
  auto keyed = [&](std::string path) { return Request::get(home.url(path)).set("x-api-key", "sk-1"); };

  // Without the rule the custom key header follows the redirect: the reason for it.
  ASSERT_TRUE(agent.call(keyed("/away")));
  EXPECT_TRUE(elsewhere_saw_key);
  // The call above did reach the other server; starting again from zero lets the later check count
  // the refused call alone.
  elsewhere_hits = 0;

  auto refused = agent.call(keyed("/away").same_origin_redirects());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::transport);
  EXPECT_EQ(refused.error().message, "refused to follow a redirect to another origin");
  EXPECT_EQ(elsewhere_hits, 0);

  auto same = agent.call(keyed("/moved").same_origin_redirects());
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->url(), home.url("/here"));
  // The server echoes the key it was sent, so this shows that a redirect within the origin still
  // carries the header.
  EXPECT_EQ(std::move(*same).into_string().value(), "sk-1");
}

TEST(HttpAgent, TransportFailuresAreValues) {
  auto agent = configured_agent(2, true);
  auto bad = agent.call(Request::get("not a url"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::transport);
  // The scheme is what gets refused: the agent must not read local files, even one that normally
  // exists.
  EXPECT_FALSE(agent.call(Request::get("file:///etc/passwd")));

  std::uint16_t closed_port;
  {
    // Starting a server and letting it go at the end of the block yields a port number that was
    // just free and now has no listener, so the connection is refused at once.
    Server gone([](const auto&) { return Response::text(""); });
    closed_port = gone.port();
  }
  auto refused = agent.call(Request::get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::transport);
}

TEST(HttpAgent, ReusesConnectionsAcrossCallsAndThreads) {
  Server peer([](const auto&) { return Response::text("pong"); });
  auto agent = configured_agent(5, true);
  // Each body is read to its end before the next call, which leaves the connection idle and fit
  // for reuse; three calls in a row thus need one connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.call(Request::get(peer.url("/"))).value().into_string().value(), "pong");
  EXPECT_EQ(peer.connections(), 1u);

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Each thread works on its own copy of the agent, so the low connection count below depends on
  // copies sharing the kept connections.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, copy = agent] {
      for (int i = 0; i < 10; ++i) {
        auto got = copy.call(Request::get(peer.url("/")));
        if (got && std::move(*got).into_string().value_or("") == "pong") ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 60);
  // If none of the 60 threaded calls reused a connection, the server would have counted at least
  // 60. The bound leaves room for threads that start together and each open their own.
  EXPECT_LT(peer.connections(), 40u);  // kept connections were shared
}

// Once an agent had spoken to eight other servers, a new one's connection
// was closed after every call instead of the longest idle one.
TEST(HttpAgent, AFullPoolOfOtherOriginsStillKeepsTheNewOnesConnection) {
  auto agent = configured_agent(5, true);
  // The servers are kept alive in the vector so that their idle connections stay open and go on
  // filling the pool; the ten origins exceed the eight it takes.
  std::vector<std::unique_ptr<Server>> others;
  for (int i = 0; i < 10; ++i) {
    others.push_back(std::make_unique<Server>([](const auto&) { return Response::text("other"); }));
    ASSERT_EQ(agent.call(Request::get(others.back()->url("/"))).value().into_string().value(), "other");
  }
  Server peer([](const auto&) { return Response::text("pong"); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.call(Request::get(peer.url("/"))).value().into_string().value(), "pong");
  EXPECT_EQ(peer.connections(), 1u);
}

TEST(HttpAgent, DroppingAnUnreadBodyIsSafe) {
  Server peer([](const auto&) { return Response::text(std::string(4 * 1024 * 1024, 'z')); });
  auto agent = configured_agent(5, true);
  {
    // The reply goes out of scope with its 4 MiB unread. The next call on the same agent must get
    // a full body of its own, with no bytes left over from this one.
    auto got = agent.call(Request::get(peer.url("/")));
    ASSERT_TRUE(got);
  }
  EXPECT_EQ(agent.call(Request::get(peer.url("/"))).value().into_string().value().size(), 4u * 1024 * 1024);
}

TEST(HttpAgent, TakesProxyFromEnvironment) {
  // A client that talks to a proxy puts the full URL in the request line, so seeing it in the
  // target proves that the request went through here and not straight to the host.
  Server proxy([](const test_http_server::Request& req) { return Response::text("proxied " + req.target); });
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  auto got = configured_agent(5, true).call(Request::get("http://service.example/ping"));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(std::move(*got).into_string().value(), "proxied http://service.example/ping");
}

TEST(HttpAgentRoute, ARoutedRequestNeverGoesThroughTheEnvironmentsProxy) {
  // The proxy variables of a developer's shell, without a NO_PROXY for loopback.
  Server proxy([](const test_http_server::Request& req) { return Response::text("proxied " + req.target); });
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Each change first stores the old value, or nullopt if the variable was not set, so that unset
  // and empty can be told apart on restoring. The old value is copied because setenv may
  // invalidate the pointer from getenv.
  const auto set = [&](const char* name, const char* value) {
    const char* old = ::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) set(name, proxy.base_url().c_str());
  // An exemption list inherited from the shell could keep loopback addresses off the proxy and let
  // the test pass for the wrong reason.
  for (const char* name : {"no_proxy", "NO_PROXY"}) set(name, nullptr);
  test_http_server::TestCa ca;
  Server plain([](const auto& req) { return Response::text("plain " + req.target); });
  Server tls([](const auto& req) { return Response::text("tls " + req.target); }, ca.issue({"id.example.test"}));
  Server mapped([](const auto& req) { return Response::text("mapped " + req.target); });
  {
    // The three routes cover the three ways of making one: an https base served over plain HTTP,
    // an https host kept on TLS, and an http host mapped to a port. They end with the block,
    // before the unrouted request is sent.
    auto plain_route = testing::Route::create("https://api.example.test", plain.base_url());
    auto tls_route = testing::Route::create_tls("https://id.example.test", tls.port(), ca.root_pem());
    auto mapped_route = testing::Route::map_http("http://pages.example.test", mapped.port());
    ASSERT_TRUE(plain_route && tls_route && mapped_route);
    for (const auto& [url, answer] : std::vector<std::pair<std::string, std::string>>{
             {"https://api.example.test/a", "plain /a"},
             {"https://id.example.test/b", "tls /b"},
             {"http://pages.example.test/c", "mapped /c"}}) {
      auto got = configured_agent(5, true).call(Request::get(url));
      ASSERT_TRUE(got) << url << ": " << got.error().message;
      EXPECT_EQ(std::move(*got).into_string().value(), answer);
    }
  }
  // Unrouted, the environment's proxy still serves.
  auto proxied = configured_agent(5, true).call(Request::get("http://service.example/ping"));
  // The variables are put back ahead of the checks below, because a failing ASSERT returns from
  // the test on the spot.
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ASSERT_TRUE(proxied) << proxied.error().message;
  EXPECT_EQ(std::move(*proxied).into_string().value(), "proxied http://service.example/ping");
  // The single connection is that of the unrouted call; a routed request that had gone through the
  // proxy would have raised the count.
  EXPECT_EQ(proxy.connections(), 1u);
}

TEST(HttpAgentRoute, PointsAFixedBaseAtAFake) {
  Server fake([](const test_http_server::Request& req) { return Response::text("fake " + req.target); });
  // The agent exists before the route does, so routes have to be looked up at each call and not
  // when the agent is built.
  auto agent = configured_agent(5, true);
  {
    auto route = testing::Route::create("https://api.example.test/", fake.base_url());
    ASSERT_TRUE(route) << route.error();
    auto got = agent.call(Request::get("https://api.example.test/v1/ping?q=1"));
    ASSERT_TRUE(got) << got.error().message;
    // The reply reports the address that was asked for, so code that inspects the final URL does
    // not notice the fake.
    EXPECT_EQ(got->url(), "https://api.example.test/v1/ping?q=1");
    EXPECT_EQ(std::move(*got).into_string().value(), "fake /v1/ping?q=1");

    // Only the base itself, not a longer authority that starts like it
    // (port 1 and port 12 are both closed loopback ports).
    auto closed = testing::Route::create("http://127.0.0.1:1", fake.base_url());
    ASSERT_TRUE(closed);
    EXPECT_TRUE(agent.call(Request::get("http://127.0.0.1:1")));
    EXPECT_FALSE(agent.call(Request::get("http://127.0.0.1:12/")));
  }
  // Gone with the route.
  EXPECT_FALSE(agent.call(Request::get("http://127.0.0.1:1/")));

  // A route's target has to be a plain http address on loopback without a path. Each of these
  // three calls breaks one of those conditions.
  EXPECT_FALSE(testing::Route::create("https://api.example.test", "http://10.0.0.1:80"));
  EXPECT_FALSE(testing::Route::create("https://api.example.test", "http://127.0.0.1:80/path"));
  EXPECT_FALSE(testing::Route::create("https://api.example.test", "https://127.0.0.1:443"));
}

// A TLS route keeps the host name: the peer's certificate is checked against
// it and against the one root the route trusts, for redirects on that host
// too, and the guarded https-only agent may reach the loopback peer.
TEST(HttpAgentRoute, TlsRouteVerifiesTheHostAgainstTheTestRoot) {
  test_http_server::TestCa ca;
  auto handler = [](const test_http_server::Request& req) {
    if (req.target == "/hop") return Response::redirect("https://id.example.test/landed");
    // The Host header is echoed so that the test can tell the original name was sent and not the
    // loopback address actually connected to.
    return Response::text("tls " + req.target + " " + req.header("Host").value_or(""));
  };
  Server peer(handler, ca.issue({"id.example.test"}));
  EXPECT_EQ(peer.base_url().substr(0, 8), "https://");
  {
    auto route = testing::Route::create_tls("https://id.example.test", peer.port(), ca.root_pem());
    ASSERT_TRUE(route) << route.error();
    // public_agent refuses loopback addresses and takes https only here, so its success shows that
    // a TLS route lifts the address check for the routed host while the scheme rule stays met.
    for (const Agent& agent : {configured_agent(5, true), net_guard::public_agent(5, true, true)}) {
      auto got = agent.call(Request::get("https://id.example.test/v1?q=1"));
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(std::move(*got).into_string().value(), "tls /v1?q=1 id.example.test");
      auto hopped = agent.call(Request::get("https://id.example.test/hop"));
      ASSERT_TRUE(hopped) << hopped.error().message;
      EXPECT_EQ(hopped->url(), "https://id.example.test/landed");
    }
  }
  // Another root, or a certificate for another name, is refused.
  test_http_server::TestCa stranger;
  Server wrong_name(handler, ca.issue({"other.example.test"}));
  // Each pair gets one thing wrong: first the right certificate with a root that did not sign it,
  // then the right root with a certificate for another name. A client that skipped either check
  // would accept one of them.
  for (auto& [port, root] : {std::pair{peer.port(), stranger.root_pem()}, std::pair{wrong_name.port(), ca.root_pem()}}) {
    auto route = testing::Route::create_tls("https://id.example.test", port, root);
    ASSERT_TRUE(route);
    auto refused = configured_agent(5, true).call(Request::get("https://id.example.test/v1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::transport) << refused.error().message;
  }
  // Without a route the test root is trusted nowhere.
  EXPECT_FALSE(configured_agent(5, true).call(Request::get(peer.url("/v1"))));
  EXPECT_FALSE(testing::Route::create_tls("http://id.example.test", peer.port(), ca.root_pem()));
  EXPECT_FALSE(testing::Route::create_tls("https://id.example.test/path", peer.port(), ca.root_pem()));
}

}  // namespace
}  // namespace lorvix::http_agent
