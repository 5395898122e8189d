#include "app/ai/audited_call.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/ai/command_helpers.hpp"
#include "app/ai/consent.hpp"
#include "app/ai/custom_provider.hpp"
#include "app/ai/key.hpp"
#include "app/ai/log.hpp"
#include "app/ai/pricing.hpp"
#include "app/ai/providers/dispatch.hpp"
#include "app/ai/remote_log.hpp"
#include "app/base/os/clock.hpp"
#include "app/logging/log.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::commands {

namespace {

using error::AiError;
using types::CallRequest;
using types::CallResponse;
using Kind = types::Provider::Kind;

struct RetryClock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

std::mutex clock_mutex;
std::optional<RetryClock> clock_override;  // guarded by clock_mutex

RetryClock retry_clock() {
  std::lock_guard lock(clock_mutex);
  if (clock_override) return *clock_override;
  return RetryClock{[] { return os::wall_now(); },
                    [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

bool retryable(const AiError& e) {
  return e.kind == AiError::Kind::RateLimited || e.kind == AiError::Kind::ServerError ||
         e.kind == AiError::Kind::Network;
}

bool endpoint_kind(Kind k) { return k == Kind::MiLm || k == Kind::Ollama || k == Kind::LmStudio; }

bool admitted(Kind primary, Kind entry) {
  if (endpoint_kind(primary)) return endpoint_kind(entry);
  if (primary == Kind::Custom) return entry == Kind::Custom || endpoint_kind(entry);
  return true;
}

Result<std::optional<std::string>, AiError> key_for(const types::Provider& provider) {
  return resolve_stored_key(provider, key::get_key(provider));
}

Result<CallResponse, AiError> call_once(const fs::path& root, const CallRequest& request,
                                        const std::optional<std::string>& key, const Endpoints& ends) {
  std::optional<std::string_view> k;
  if (key) k = *key;
  if (request.provider.kind == Kind::Custom) return custom_provider::invoke_custom(root, request, k);
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (s) return std::string_view(*s);
    return std::nullopt;
  };
  return providers::invoke(request, k, view(ends.ollama), view(ends.milm), view(ends.lmstudio));
}

}  // namespace

Endpoints endpoints_of(const consent::AiSettings& s) {
  Endpoints e;
  if (!s.ollama_endpoint.empty()) e.ollama = s.ollama_endpoint;
  if (!s.lmstudio_endpoint.empty()) e.lmstudio = s.lmstudio_endpoint;
  if (!utf8::trim(s.milm_endpoint).empty()) e.milm = s.milm_endpoint;  // passed as stored
  return e;
}

Result<CallResponse, AiError> call_with_retry(const fs::path& root, const CallRequest& request,
                                              const std::optional<std::string>& key, const Endpoints& ends) {
  auto first = call_once(root, request, key, ends);
  if (first || !retryable(first.error())) return first;
  lorvix::log::warn("ai::retry", fmt::format("[ai::retry] 瞬时 AI 调用失败，将重试一次：{}", first.error().code()));
  if (first.error().kind == AiError::Kind::RateLimited) {
    auto clock = retry_clock();
    clock.sleep(rate_limit_wait(clock.now()));
  }
  return call_once(root, request, key, ends);
}

void fill_cost(const CallRequest& request, CallResponse& reply) {
  const auto* price = pricing::lookup_pricing(request.provider.ident(), request.model);
  reply.cost_cny = price ? pricing::cost_of(*price, reply.usage) : 0.0;
}

std::chrono::milliseconds rate_limit_wait(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return std::chrono::milliseconds(800);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  return std::chrono::milliseconds(800 + nanos % 400);
}

void log_or_warn(const fs::path& library_root, const CallRequest& request, const CallResponse* reply,
                 std::string_view status, std::string_view error_code, std::string_view output,
                 std::string_view log_purpose, const std::vector<std::string>& candidate_hashes) {
  const std::string ident = request.provider.ident();
  log::AiLogEntry entry{
      .ts = 0,
      .provider = ident,
      .model = request.model,
      .purpose = std::string(log_purpose),
      .qid_hash = request.qid_hash.value_or(""),
      .input = request.prompt,
      .output = std::string(output),
      .input_tokens = reply ? reply->usage.input_tokens : 0,
      .output_tokens = reply ? reply->usage.output_tokens : 0,
      .cost_cny = reply ? reply->cost_cny : 0.0,
      .pricing_known = reply && pricing::lookup_pricing(ident, request.model) != nullptr,
      .status = std::string(status),
      .error_code = std::string(error_code),
      .candidate_qid_hashes = candidate_hashes,
  };
  auto written = [&]() -> Result<void, CodedError> {
    auto db = TRY(log::AiLogDb::open(library_root));
    TRY(db.append(std::move(entry)));
    return {};
  }();
  if (!written)
    lorvix::log::warn("ai::commands", fmt::format("[ai::commands] 写审计日志失败：{}", written.error().text()),
                      {{"provider", ident}, {"purpose", log_purpose}, {"status", status}});
}

Result<CallResponse, AppError> ai_invoke_with_log_purpose(const fs::path& library_root, const CallRequest& primary,
                                                          std::string_view log_purpose,
                                                          const std::vector<std::string>& candidate_hashes) {
  auto settings = consent::load(library_root);
  if (!settings) return fail(AppError::from(std::move(settings).error()));
  auto log_error = [&](const CallRequest& request, const AiError& e) {
    log_or_warn(library_root, request, nullptr, "error", e.code(), e.display_zh(), log_purpose, candidate_hashes);
  };
  if (!settings->consented) {
    const auto disabled = AiError::of(AiError::Kind::Disabled);
    log_error(primary, disabled);
    return fail(AppError::from(disabled));
  }
  auto primary_key = key_for(primary.provider);
  if (!primary_key) {
    log_error(primary, primary_key.error());
    return fail(AppError::from(primary_key.error()));
  }
  const Endpoints ends = endpoints_of(*settings);

  std::vector<CallRequest> chain{primary};
  for (const auto& entry : settings->fallback_models) {
    if (!admitted(primary.provider.kind, entry.provider.kind)) continue;
    CallRequest fallback = primary;
    fallback.provider = entry.provider;
    fallback.model = entry.model;
    chain.push_back(std::move(fallback));
  }

  std::optional<AiError> primary_error;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const CallRequest& request = chain[i];
    auto reply = [&]() -> Result<CallResponse, AiError> {
      if (i == 0) return call_with_retry(library_root, request, *primary_key, ends);
      auto key = TRY(key_for(request.provider));
      return call_with_retry(library_root, request, key, ends);
    }();
    if (reply) {
      fill_cost(request, *reply);
      log_or_warn(library_root, request, &*reply, "success", "", reply->text, log_purpose, candidate_hashes);
      remote_log::upload_with_purpose(request, &*reply, "success", "", reply->text, log_purpose);
      return std::move(*reply);
    }
    const AiError& e = reply.error();
    log_error(request, e);
    if (i == 0) primary_error = e;
    if (i + 1 < chain.size() && retryable(e)) {
      lorvix::log::warn("ai::fallback",
                        fmt::format("[ai::fallback] 模型 #{} 失败（{}），切换到备用模型 #{}", i, e.code(), i + 1));
      continue;
    }
    break;
  }
  remote_log::upload_with_purpose(primary, nullptr, "error", primary_error->code(), primary_error->display_zh(),
                                  log_purpose);
  return fail(AppError::from(*primary_error));
}

Result<CallResponse, AppError> ai_invoke(const std::string& lib_path, const CallRequest& request) {
  return ai_invoke_with_log_purpose(lib_path, request, types::purpose_text(request.purpose), {});
}

namespace testing {

ScopedRetryClock::ScopedRetryClock(std::function<std::chrono::system_clock::time_point()> now,
                                   std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(clock_mutex);
  clock_override = RetryClock{std::move(now), std::move(sleep)};
}
ScopedRetryClock::~ScopedRetryClock() {
  std::lock_guard lock(clock_mutex);
  clock_override.reset();
}

}  // namespace testing

}  // namespace lorvix::ai::commands
