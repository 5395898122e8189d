// The key check and the transport mapping, as tables; the shared agents keep
// their connections.
#include "app/ai/providers/agents.hpp"

#include <gtest/gtest.h>

#include "app/ai/testing/provider_fakes.hpp"

namespace lorvix::ai::providers {
namespace {

using error::AiError;
using Kind = AiError::Kind;

TEST(RequireKey, TrimsOrRefuses) {
  EXPECT_EQ(require_key(" \tsk-abc\n ").value(), "sk-abc");
  // An ideographic space in front and a no-break space behind are trimmed; the Chinese letters
  // inside are kept, so a key need not be ASCII.
  EXPECT_EQ(require_key("\u3000sk-中文\u00a0").value(), "sk-中文");  // Unicode white space
  // In order: absent, empty, blank, a line break and a tab inside, DEL, the control character
  // U+0085, and a byte that is not UTF-8. The control characters stand after the "sk", and those
  // that count as white space have a letter behind them, so trimming cannot remove them.
  for (std::optional<std::string_view> bad :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""}, std::optional<std::string_view>{" \n"},
        std::optional<std::string_view>{"sk\nabc"}, std::optional<std::string_view>{"sk\tabc"},
        std::optional<std::string_view>{"sk\x7f"}, std::optional<std::string_view>{"sk\u0085x"},
        std::optional<std::string_view>{"sk\xff"}}) {
    auto r = require_key(bad);
    ASSERT_FALSE(r) << (bad ? *bad : "none");
    EXPECT_EQ(r.error().kind, Kind::Unauthorized);
    // All refusals share one code, so a caller cannot tell a missing key from a malformed one.
    EXPECT_EQ(r.error().code(), "E-EXT-AI-401");
  }
}

TEST(MapTransportErr, StatusesTimeoutsAndTransportFailures) {
  using http_agent::ErrorKind;
  struct Case {
    ErrorKind kind;
    std::uint16_t status;
    Kind expected;
    const char* text;
  };
  // 599 and 600 mark the upper edge of the ServerError range, and 400, 404 and 408 show that other
  // client errors stay Unknown with their number.
  for (const Case& c : {Case{ErrorKind::status, 401, Kind::Unauthorized, ""},
                        {ErrorKind::status, 403, Kind::Unauthorized, ""},
                        {ErrorKind::status, 402, Kind::QuotaExhausted, ""},
                        {ErrorKind::status, 429, Kind::RateLimited, ""},
                        {ErrorKind::status, 500, Kind::ServerError, ""},
                        {ErrorKind::status, 503, Kind::ServerError, ""},
                        {ErrorKind::status, 599, Kind::ServerError, ""},
                        {ErrorKind::status, 600, Kind::Unknown, "HTTP 600"},
                        {ErrorKind::status, 404, Kind::Unknown, "HTTP 404"},
                        {ErrorKind::status, 408, Kind::Unknown, "HTTP 408"},
                        {ErrorKind::status, 400, Kind::Unknown, "HTTP 400"},
                        {ErrorKind::timeout, 0, Kind::Timeout, ""},
                        {ErrorKind::transport, 0, Kind::Network, "Could not resolve host"},
                        {ErrorKind::io, 0, Kind::Network, "response body larger than 10485760 bytes"}}) {
    http_agent::Error e{.kind = c.kind, .io = {}, .status = c.status, .message = c.text};
    AiError mapped = map_transport_err(e);
    EXPECT_EQ(mapped.kind, c.expected) << c.status;
    // Only Unknown and Network carry text; for every other kind it must be empty.
    EXPECT_EQ(mapped.text, c.expected == Kind::Unknown || c.expected == Kind::Network ? c.text : "") << c.status;
  }
}

// The first half reads the options of the shared agents, so it holds only while no
// ScopedAgentTimeouts is alive.
TEST(Agents, TimeoutsAndSharedConnections) {
  EXPECT_EQ(call_agent().options().timeout, std::chrono::seconds(30));
  EXPECT_EQ(long_call_agent().options().timeout, std::chrono::seconds(120));
  EXPECT_EQ(ping_agent().options().timeout, std::chrono::seconds(5));
  EXPECT_TRUE(call_agent().options().status_as_error);
  EXPECT_FALSE(call_agent().options().guard);  // local servers and LAN endpoints must stay reachable

  provider_fakes::Fake fake(provider_fakes::Family::OpenAiCompatible);
  for (int i = 0; i < 3; ++i) {
    auto r = ping_agent().call(http_agent::Request::get(fake.url("/v1/models")));
    ASSERT_TRUE(r);
    // Each body is read out before the next request, which leaves the connection free to be used
    // again.
    ASSERT_TRUE(std::move(*r).into_string());
  }
  // Three requests over one connection: a fresh agent or connection per call would raise the
  // count.
  EXPECT_EQ(fake.connections(), 1u);
}

}  // namespace
}  // namespace lorvix::ai::providers
