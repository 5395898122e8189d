// The one road from the interface's AI features to a language model: consent,
// the key pool, the fallback chain, one retry of a transient failure, the
// cost in yuan, a usage-log row per model tried and one cloud record per
// call. A plain synchronous function; it occupies its caller's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/consent.hpp"
#include "app/ai/error.hpp"
#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::commands {

namespace fs = std::filesystem;

// The reply of the first model that answers, its cost filled in; else the
// primary model's error.
Result<types::CallResponse, AppError> ai_invoke_with_log_purpose(const fs::path& library_root,
                                                                 const types::CallRequest& primary,
                                                                 std::string_view log_purpose,
                                                                 const std::vector<std::string>& candidate_hashes);

// One usage-log row for an attempted request; a failure is only logged.
void log_or_warn(const fs::path& library_root, const types::CallRequest& request,
                 const types::CallResponse* reply, std::string_view status, std::string_view error_code,
                 std::string_view output, std::string_view log_purpose,
                 const std::vector<std::string>& candidate_hashes);

// The local-server addresses of the settings that a call passes on: Ollama
// and LM Studio when not empty, MiMo when not blank (then as stored).
struct Endpoints {
  std::optional<std::string> ollama;
  std::optional<std::string> lmstudio;
  std::optional<std::string> milm;
};
Endpoints endpoints_of(const consent::AiSettings& s);

// One model: a custom provider through its own configuration (no endpoints),
// any other through the provider clients; one more send after a 429, 5xx or
// network failure (after the rate-limit wait for a 429), with a warning.
Result<types::CallResponse, error::AiError> call_with_retry(const fs::path& root, const types::CallRequest& request,
                                                            const std::optional<std::string>& key,
                                                            const Endpoints& ends);

// The reply's cost in yuan from the price table; 0 without a price.
void fill_cost(const types::CallRequest& request, types::CallResponse& reply);

// The wait before retrying a rate-limited call: 800 ms plus the wall clock's
// nanoseconds modulo 400 (exactly 800 ms before 1970).
std::chrono::milliseconds rate_limit_wait(std::chrono::system_clock::time_point now);

// The command ai_invoke: the request's purpose name as log purpose.
Result<types::CallResponse, AppError> ai_invoke(const std::string& lib_path, const types::CallRequest& request);

namespace testing {
// While it lives, the pipeline reads this clock and waits through `sleep`
// instead of the real ones.
class ScopedRetryClock {
 public:
  ScopedRetryClock(std::function<std::chrono::system_clock::time_point()> now,
                   std::function<void(std::chrono::milliseconds)> sleep);
  ~ScopedRetryClock();
  ScopedRetryClock(const ScopedRetryClock&) = delete;
  ScopedRetryClock& operator=(const ScopedRetryClock&) = delete;
};
}  // namespace testing

}  // namespace lorvix::ai::commands
