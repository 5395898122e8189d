// What every provider exchange shares: the three process-wide HTTP agents,
// the key check that runs before any request, the mapping of transport
// failures to AI errors, and the reply size limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai/error.hpp"
#include "app/base/net/http_agent.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::providers {

// No reply body of a provider is read beyond this.
inline constexpr std::size_t kReplyLimit = 10 * 1024 * 1024;

// Created on first use and kept for the process, so connections are reused;
// statuses of 400 and above fail unless a request switches that off.
const http_agent::Agent& call_agent();       // 30 s: chat, embeddings
const http_agent::Agent& long_call_agent();  // 120 s: extraction, local servers
const http_agent::Agent& ping_agent();       // 5 s: key checks, model lists

// The key trimmed of white space; Unauthorized when it is absent, blank, not
// UTF-8 or holds a control character (below U+0020, U+007F to U+009F).
Result<std::string, error::AiError> require_key(std::optional<std::string_view> key);

// Status 401/403 Unauthorized, 402 QuotaExhausted, 429 RateLimited, 5xx
// ServerError, other statuses Unknown "HTTP <n>"; time-outs Timeout; every
// other failure Network with the client's text.
error::AiError map_transport_err(const http_agent::Error& e);

namespace testing {

// While it lives, the three agents are replaced by agents with these
// time-outs, so that tests can reach them without waiting half a minute.
class ScopedAgentTimeouts {
 public:
  ScopedAgentTimeouts(std::chrono::seconds call, std::chrono::seconds long_call, std::chrono::seconds ping);
  ~ScopedAgentTimeouts();
  ScopedAgentTimeouts(const ScopedAgentTimeouts&) = delete;
  ScopedAgentTimeouts& operator=(const ScopedAgentTimeouts&) = delete;
};

}  // namespace testing

}  // namespace lorvix::ai::providers
