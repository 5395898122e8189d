// The session nonce, the event_nonce command and the emitter to the main window.
#include "app/commands/event_auth.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/base/os/random.hpp"
#include "app/logging/log.hpp"

namespace lorvix::event_auth {

namespace {

constexpr std::string_view kLogTarget = "lorvix::event_auth";

// Held while the nonce is being made too, so threads racing for the first call wait and then read
// the same value.
std::mutex nonce_mutex;
std::optional<std::string> nonce_cell;  // guarded by nonce_mutex; set once, never changed

Result<std::string> make_nonce() {
  auto hex = os::random_hex(32);
  if (!hex)
    return fail(fmt::format("OS CSPRNG 不可用，无法生成事件认证 nonce——继续运行会静默关闭事件伪造防线: {}",
                            hex.error().code.message()));
  return std::move(*hex);
}

}  // namespace

Result<std::string> session_nonce() {
  std::lock_guard lock(nonce_mutex);
  // On failure TRY leaves the function before the assignment, so nonce_cell stays empty.
  if (!nonce_cell) nonce_cell = TRY(make_nonce());
  return *nonce_cell;
}

void log_serialise_failure(std::string_view event) {
  log::warn(kLogTarget, fmt::format("[event_auth] 事件 {} payload 序列化失败，不投递", event));
}

void emit_json_to_main(const commands::AppHandle& app, std::string_view event, nlohmann::ordered_json payload) {
  // The nonce travels as a member, so an array, string or number has no place for it.
  if (!payload.is_object()) {
    log::warn(kLogTarget, fmt::format("[event_auth] 事件 {} 的 payload 不是 JSON 对象，无处注入 nonce，不投递", event));
    return;
  }
  auto nonce = session_nonce();
  if (!nonce) {
    // Never send an event without its nonce.
    log::error(kLogTarget, nonce.error());
    return;
  }
  // Assignment replaces a member of that name already in the payload, so a caller's own `__nonce`
  // does not get through; otherwise the member is appended last and the producer's order is kept.
  payload[std::string(NONCE_FIELD)] = std::move(*nonce);
  app.emit(event, std::move(payload));
}

}  // namespace lorvix::event_auth

namespace lorvix::commands {

void register_shell_commands(Registry& registry) {
  // A missing nonce comes back as an error value of the Panic kind; nothing is thrown here.
  registry.add("event_nonce", Mode::Sync, {}, []() -> Result<std::string, AppError> {
    auto nonce = event_auth::session_nonce();
    if (!nonce) return fail(AppError{error::Panic{.message = nonce.error(), .location = {}, .backtrace = {}}});
    return std::move(*nonce);
  });
}

}  // namespace lorvix::commands
