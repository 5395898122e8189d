// The shared agents (built once, under a one-time initialisation), the key
// check and the transport mapping.
#include "app/ai/providers/agents.hpp"

#include <atomic>
#include <memory>

#include "core/base/utf8.hpp"

namespace lorvix::ai::providers {

namespace {

using error::AiError;
using Kind = AiError::Kind;

// The three agents are built and replaced as one set, so a test override never mixes with the
// shared ones.
struct Agents {
  http_agent::Agent call;
  http_agent::Agent long_call;
  http_agent::Agent ping;
};

Agents build(std::chrono::seconds call, std::chrono::seconds long_call, std::chrono::seconds ping) {
  auto make = [](std::chrono::seconds s) { return http_agent::configured_agent(static_cast<std::uint64_t>(s.count()), true); };
  return Agents{.call = make(call), .long_call = make(long_call), .ping = make(ping)};
}

// Set only by tests, before the calls they make.
std::atomic<const Agents*> g_override{nullptr};

// The override is looked up on every call, so it works even after the shared agents exist. The
// acquire load pairs with the release store in ScopedAgentTimeouts: a thread that sees the pointer
// also sees the finished agents.
const Agents& agents() {
  if (const Agents* o = g_override.load(std::memory_order_acquire)) return *o;
  static const Agents shared = build(std::chrono::seconds(30), std::chrono::seconds(120), std::chrono::seconds(5));
  return shared;
}

}  // namespace

const http_agent::Agent& call_agent() { return agents().call; }
const http_agent::Agent& long_call_agent() { return agents().long_call; }
const http_agent::Agent& ping_agent() { return agents().ping; }

Result<std::string, AiError> require_key(std::optional<std::string_view> key) {
  if (!key) return fail(AiError::of(Kind::Unauthorized));
  // Validity comes first, so the trimming and the control check work on well-formed UTF-8.
  if (!utf8::is_valid(*key)) return fail(AiError::of(Kind::Unauthorized));
  std::string_view trimmed = utf8::trim(*key);
  if (trimmed.empty()) return fail(AiError::of(Kind::Unauthorized));
  // Checked after trimming, so a line break at the end of a pasted key is dropped, while one
  // inside, as in "sk\nabc", refuses the key.
  if (utf8::has_control(trimmed)) return fail(AiError::of(Kind::Unauthorized));
  return std::string(trimmed);
}

AiError map_transport_err(const http_agent::Error& e) {
  switch (e.kind) {
    case http_agent::ErrorKind::status:
      if (e.status == 401 || e.status == 403) return AiError::of(Kind::Unauthorized);
      if (e.status == 402) return AiError::of(Kind::QuotaExhausted);
      if (e.status == 429) return AiError::of(Kind::RateLimited);
      if (e.status >= 500 && e.status <= 599) return AiError::of(Kind::ServerError);
      // Client errors without a case of their own end here, 404 as "HTTP 404"; 408 too is Unknown,
      // not Timeout.
      return AiError::of(Kind::Unknown, "HTTP " + std::to_string(e.status));
    case http_agent::ErrorKind::timeout:
      return AiError::of(Kind::Timeout);
    case http_agent::ErrorKind::io:
    case http_agent::ErrorKind::transport:
      break;
  }
  return AiError::of(Kind::Network, e.message);
}

namespace testing {

namespace {
std::unique_ptr<Agents> g_owned;  // the override's storage; test threads only
}

ScopedAgentTimeouts::ScopedAgentTimeouts(std::chrono::seconds call, std::chrono::seconds long_call,
                                         std::chrono::seconds ping) {
  // The set is complete before its address is published on the next line.
  g_owned = std::make_unique<Agents>(build(call, long_call, ping));
  g_override.store(g_owned.get(), std::memory_order_release);
}

ScopedAgentTimeouts::~ScopedAgentTimeouts() {
  // Unpublished before it is freed, so later calls get the shared agents. References taken from
  // the override end with this scope and must not be used after it.
  g_override.store(nullptr, std::memory_order_release);
  g_owned.reset();
}

}  // namespace testing

}  // namespace lorvix::ai::providers
