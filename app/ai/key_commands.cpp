/*
 * Connects the command table to the key pools, the providers' connection checks and the detection
 * of local servers. A key check first settles which keys to try, then loads one PingContext for
 * the provider and pings with it once per key. Saving and clearing change the pool first and drop
 * the endpoint binding only after that succeeded, so a failed save leaves the old binding beside
 * the old key. Listing models and probing LM Studio treat an unreadable key as a warning and go on
 * without one. The pool mutex is locked here just for reading a pool and is released before any
 * check goes out.
 */
#include "app/ai/key_commands.hpp"

#include <algorithm>

#include "app/ai/command_helpers.hpp"
#include "app/ai/custom_provider.hpp"
#include "app/ai/endpoint_binding.hpp"
#include "app/ai/key.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/lmstudio.hpp"
#include "app/ai/providers/dispatch.hpp"
#include "app/ai/providers/openai_compatible.hpp"
#include "app/base/os/clock.hpp"
#include "app/commands/registry.hpp"
#include "app/logging/log.hpp"
#include "app/storage/app_config.hpp"

namespace lorvix::ai::commands {

namespace {

constexpr std::string_view kLogTarget = "lorvix::ai::commands";

using types::Provider;
using Kind = Provider::Kind;
using error::AiError;

// Turns a result with any error type AppError::from accepts into a command result, so that TRY can
// pass the error on. The void case has no value to move and returns an empty success.
template <class T, class E>
Result<T, AppError> as_command(Result<T, E> r) {
  if (!r) return fail(AppError::from(std::move(r).error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Missing settings and an empty field both give none. The view points into the given settings,
// which must outlive it; in ping they are a member of the context.
std::optional<std::string_view> non_empty(const std::optional<consent::AiSettings>& settings,
                                          std::string consent::AiSettings::*field) {
  if (!settings || ((*settings).*field).empty()) return std::nullopt;
  return std::string_view((*settings).*field);
}

}  // namespace

// The ordered type writes the members in the order they are set here. "failures" is made an array
// up front, so a run without failures gives [] and not null.
void to_json(nlohmann::ordered_json& j, const KeyPoolPingReport& r) {
  j = nlohmann::ordered_json::object();
  j["total"] = r.total;
  j["passed"] = r.passed;
  j["failures"] = nlohmann::ordered_json::array();
  for (const auto& f : r.failures) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["index"] = f.index;
    one["code"] = f.code;
    one["message"] = f.message;
    j["failures"].push_back(std::move(one));
  }
}

Result<PingContext, AppError> PingContext::load(std::optional<std::string> lib_path, Provider provider) {
  PingContext context{.root = std::nullopt, .settings = std::nullopt, .provider = std::move(provider)};
  const Kind kind = context.provider.kind;
  // These three kinds cannot be checked without a library: two need its settings, and a custom
  // provider is looked up under its root. The other kinds leave root empty even when a path was
  // given.
  if (kind == Kind::MiLm || kind == Kind::LmStudio || kind == Kind::Custom) {
    if (!lib_path)
      return fail(AppError::io(kind == Kind::MiLm       ? "小米 MiMo ping 需 lib_path"
                               : kind == Kind::LmStudio ? "LM Studio ping 需 lib_path"
                                                        : "Custom provider ping 需 lib_path"));
    context.root = lib_path;
  }
  // Ollama takes defaults where its settings cannot be loaded, and no settings at all without a
  // library. For the two kinds on the next line a failed load ends the command; root is set for
  // them by the check above.
  if (kind == Kind::Ollama && lib_path) context.settings = consent::load_or_default(*lib_path);
  if (kind == Kind::MiLm || kind == Kind::LmStudio) context.settings = TRY(as_command(consent::load(*context.root)));
  return context;
}

Result<void, AiError> PingContext::ping(std::optional<std::string_view> key) const {
  if (provider.kind == Kind::Custom) {
    // Looks the provider up by ident among the library's custom providers; one that is no longer
    // listed fails before anything is sent.
    const std::string ident = provider.ident();
    auto configs = custom_provider::list(root.value_or(""));
    auto found = std::find_if(configs.begin(), configs.end(), [&](const auto& c) { return c.ident == ident; });
    if (found == configs.end()) return fail(AiError::of(AiError::Kind::Unknown, "未找到 Custom provider: " + provider.name));
    // Comes before the ping so that a key bound to another address is not sent to this one. A
    // refusal is reported as EndpointChanged with the guard's own text.
    if (auto guarded = endpoint_binding::guard(key_service(), ident, found->base_url, key); !guarded)
      return fail(AiError::of(AiError::Kind::EndpointChanged, std::move(guarded).error().text));
    if (found->api_format != custom_provider::ApiFormat::OpenaiCompatible)
      return fail(AiError::of(AiError::Kind::Unimplemented));
    return providers::openai_compatible::ping(key, found->base_url);
  }
  // At most one of the three is set, the one of the provider's own kind. An empty Ollama or LM
  // Studio setting counts as none, while the MiLm value is handed on as stored.
  std::optional<std::string_view> ollama, milm, lmstudio;
  if (provider.kind == Kind::Ollama) ollama = non_empty(settings, &consent::AiSettings::ollama_endpoint);
  if (provider.kind == Kind::MiLm && settings) milm = settings->milm_endpoint;
  if (provider.kind == Kind::LmStudio) lmstudio = non_empty(settings, &consent::AiSettings::lmstudio_endpoint);
  return providers::ping(provider, key, ollama, milm, lmstudio);
}

Result<void, AppError> ai_ping_key(std::optional<std::string> lib_path, Provider provider,
                                   std::optional<std::string> inline_key) {
  // A blank inline key counts as not given and leads on to the stored one.
  std::optional<std::string> key = trim_optional_key(inline_key);
  // Peeks instead of taking the next key, so a check does not use up a turn in the rotation. It
  // must run before provider is moved into load.
  if (!key) key = TRY(as_command(key::peek_key(provider)));
  const PingContext context = TRY(PingContext::load(std::move(lib_path), std::move(provider)));
  if (auto checked = context.ping(key); !checked) return fail(AppError::from(std::move(checked).error()));
  return {};
}

// Settles the list of keys first, then checks them one after another with the same context. A key
// that fails lands in the report; an error is returned only when the stored pool or the context
// cannot be loaded.
Result<KeyPoolPingReport, AppError> ai_ping_key_pool(std::optional<std::string> lib_path, Provider provider,
                                                     std::optional<std::vector<std::string>> inline_keys) {
  std::vector<std::string> keys;
  // A list of nothing but blanks becomes empty here and falls through to the stored pool.
  if (inline_keys) keys = key::normalize_pool_values(*inline_keys);
  if (keys.empty()) {
    std::optional<std::vector<std::string>> stored;
    {
      // read_key_pool takes no lock itself, so the caller holds it. The block ends it before the
      // checks, which would otherwise keep get_key waiting on the network.
      std::lock_guard lock(key::pool_cursors().mu);
      stored = TRY(as_command(key::read_key_pool(provider)));
    }
    if (stored) keys = std::move(*stored);
  }
  const PingContext context = TRY(PingContext::load(std::move(lib_path), std::move(provider)));

  KeyPoolPingReport report;
  auto check = [&](std::optional<std::string_view> key) {
    // Counted before the ping, so that total is also the 1-based index of the current check. With
    // three keys of which the second fails, the report has total 3, passed 2 and one failure with
    // index 2.
    ++report.total;
    auto checked = context.ping(key);
    if (checked) {
      ++report.passed;
      return;
    }
    // A failure names its key by position only; the key text stays out of the report.
    report.failures.push_back(KeyPoolPingFailure{.index = report.total,
                                                 .code = std::string(checked.error().code()),
                                                 .message = checked.error().display_zh()});
  };
  // With no key at all there is one check without a key, so total is at least 1. The loop below
  // then has nothing to do.
  if (keys.empty()) check(std::nullopt);
  for (const auto& k : keys) check(k);
  return report;
}

// Each missing piece is tolerated: without a cache path cache_file stays empty, and an unreadable
// key is logged and the list is fetched without credentials.
model_list::ModelListResult ai_list_models(std::optional<std::string> lib_path, const Provider& provider,
                                           std::optional<bool> force) {
  std::optional<std::filesystem::path> cache_file;
  if (auto file = app_config::file(model_list::kCacheFileName)) cache_file = std::move(*file);
  std::optional<std::string> key;
  if (auto stored = key::peek_key(provider)) {
    key = std::move(*stored);
  } else {
    log::warn(kLogTarget, "[ai::commands] 读 key 失败，模型列表按无凭据拉取：" + stored.error().text(),
              {{"provider", provider.ident()}});
  }
  std::optional<std::filesystem::path> root;
  if (lib_path) root = *lib_path;
  return model_list::list_models(provider, key, root, force.value_or(false), os::now_secs(), cache_file);
}

// Takes the outcome and returns nothing, so a failure here cannot turn a finished save or clear
// into an error.
void warn_on_binding_clear_failure(const Result<void, CodedError>& outcome) {
  if (!outcome)
    log::warn(kLogTarget, "[ai::commands] 清 endpoint 绑定失败，下次调用可能被旧绑定拦下：" + outcome.error().text());
}

// The task captures its arguments by reference; that holds because run_ai_blocking hands back the
// task's result and so returns after it has ended.
Result<void, AppError> ai_set_key(const Provider& provider, const std::string& text, runtime::Runtime* rt) {
  return run_ai_blocking("保存 AI key", [&]() -> Result<void, AppError> {
    // A failed save returns here, before the binding is touched.
    TRY(as_command(key::set_key(provider, text)));
    warn_on_binding_clear_failure(key::clear_endpoint_binding(provider));
    return {};
  }, rt);
}

Result<void, AppError> ai_clear_key(const Provider& provider, runtime::Runtime* rt) {
  return run_ai_blocking("清除 AI key", [&]() -> Result<void, AppError> {
    // Same order as in ai_set_key: the binding is dropped only when the keys are gone.
    TRY(as_command(key::clear_key(provider)));
    warn_on_binding_clear_failure(key::clear_endpoint_binding(provider));
    return {};
  }, rt);
}

// Reads the token, lets the guard compare the endpoint with the token's binding, and probes only
// if the guard agrees. Each failure on the way is put into the result's error_kind and error.
ollama::DetectResult ai_detect_lmstudio(std::optional<std::string> endpoint, std::optional<bool> force) {
  if (endpoint && endpoint->empty()) endpoint.reset();
  const Provider lm_studio = Provider::of(Provider::Kind::LmStudio);
  std::optional<std::string> token;
  // Remembered for later, because an unreadable token matters only if the server turns out to ask
  // for one.
  bool token_unreadable = false;
  if (auto stored = key::peek_key(lm_studio)) {
    token = std::move(*stored);
  } else {
    log::warn(kLogTarget, "[ai::commands] 读 LM Studio Token 失败，按未配置探测：" + stored.error().text());
    token_unreadable = true;
  }

  ollama::DetectResult result;
  // On a refusal no probe runs, so the result is filled in by hand. An unreadable binding is
  // blamed on the keychain, any other refusal on a changed endpoint.
  if (auto guarded = lmstudio::guard_token_endpoint(endpoint, token); !guarded) {
    result.endpoint = ollama::address_of(endpoint, lmstudio::kDefaultEndpoint);
    result.error_kind = guarded.error().kind == endpoint_binding::Refusal::Kind::BindingUnreadable
                            ? ollama::DetectErrorKind::KeychainUnavailable
                            : ollama::DetectErrorKind::EndpointChanged;
    result.error = std::move(guarded).error().text;
  } else {
    // Forcing means dropping the cached result of this endpoint, so that detect has to probe
    // again.
    if (force.value_or(false)) lmstudio::clear_detect_cache(endpoint);
    result = lmstudio::detect(endpoint, token);
  }
  // The server wants a token and there may well be one stored, so the message asks to unlock the
  // keychain instead of reporting a missing token.
  if (token_unreadable && result.error_kind == ollama::DetectErrorKind::AuthRequired) {
    result.error_kind = ollama::DetectErrorKind::KeychainUnavailable;
    result.error = "无法读取已保存的 LM Studio Token（系统钥匙串不可用或已锁定），请解锁后重新探测";
  }
  return result;
}

ollama::DetectResult ai_detect_ollama(std::optional<std::string> endpoint, std::optional<bool> force) {
  // An empty endpoint from the panel means the default address, the same as none.
  if (endpoint && endpoint->empty()) endpoint.reset();
  return force.value_or(false) ? ollama::detect_force(endpoint) : ollama::detect(endpoint);
}

}  // namespace lorvix::ai::commands

namespace lorvix::commands {

// The names in braces stand in the order of the handler's parameters and must be changed together
// with them. The save and clear handlers are lambdas because they also need the runtime from the
// app's states; the others are registered directly.
void register_key_commands(Registry& registry) {
  namespace ai_commands = ai::commands;
  using ai::types::Provider;
  registry.add("ai_set_key", Mode::Async, {"provider", "key"},
               [](AppHandle& app, const Provider& provider, const std::string& key) {
                 return ai_commands::ai_set_key(provider, key, app.states.find<runtime::Runtime>());
               });
  registry.add("ai_clear_key", Mode::Async, {"provider"}, [](AppHandle& app, const Provider& provider) {
    return ai_commands::ai_clear_key(provider, app.states.find<runtime::Runtime>());
  });
  registry.add("ai_ping_key", Mode::Async, {"lib_path", "provider", "inline_key"}, ai_commands::ai_ping_key);
  registry.add("ai_ping_key_pool", Mode::Async, {"lib_path", "provider", "inline_keys"}, ai_commands::ai_ping_key_pool);
  registry.add("ai_list_models", Mode::Async, {"lib_path", "provider", "force"}, ai_commands::ai_list_models);
  registry.add("ai_detect_lmstudio", Mode::Async, {"endpoint", "force"}, ai_commands::ai_detect_lmstudio);
  registry.add("ai_detect_ollama", Mode::Async, {"endpoint", "force"}, ai_commands::ai_detect_ollama);
}

}  // namespace lorvix::commands
