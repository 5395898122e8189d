// The binding check: read, bind when unbound, compare normal forms byte by byte.
#include "app/ai/endpoint_binding.hpp"

#include <fmt/format.h>

#include "app/logging/log.hpp"
#include "app/base/keyring_backend.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::endpoint_binding {

namespace {
constexpr std::string_view kLogTarget = "lorvix::endpoint_binding";
}

std::string normalize(std::string_view endpoint) {
  std::string_view s = utf8::trim(endpoint);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Result<void, Refusal> guard(std::string_view service, std::string_view ident, std::string_view endpoint,
                   std::optional<std::string_view> key) {
  if (!key || utf8::trim(*key).empty()) return {};
  const std::string account = std::string(ident) + ".endpoint";
  auto stored = keyring_backend::get_password(service, account);
  // A Result without a value is a failed read, an empty optional inside it a missing entry. Mixing
  // them up would bind the key to the current address whenever the keychain fails.
  if (!stored)
    return fail(Refusal{Refusal::Kind::BindingUnreadable,
                        fmt::format("无法校验 API key 绑定的服务地址（读 keychain 失败：{}）；出于安全考虑本次调用已中止",
                                    stored.error())});
  const std::string current = normalize(endpoint);
  if (!*stored) {
    if (auto written = keyring_backend::set_password(service, account, current); !written)
      log::warn(kLogTarget, fmt::format("[endpoint_binding] 写入 {} 的 endpoint 绑定失败，本次放行但绑定未生效：{}",
                                        ident, written.error()));
    return {};
  }
  // The stored value is normalized too, so an entry with blanks or a closing slash still matches.
  // Comparison is by bytes, so a change of letter case alone is refused.
  const std::string bound = normalize(**stored);
  if (bound == current) return {};
  return fail(Refusal{
      Refusal::Kind::AddressChanged,
      fmt::format("该 provider 的服务地址已变更，为避免 API key 被发往非预期的服务器，本次调用已中止。配置 key 时绑定的地址：{}"
                  "；当前配置的地址：{}。如果这是你自己改的，请到设置里重新保存一次该 provider 的 API key 以确认新地址。",
                  bound, current)});
}

}  // namespace lorvix::endpoint_binding
