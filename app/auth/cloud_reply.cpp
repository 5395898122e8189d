#include "app/auth/cloud_reply.hpp"

#include "app/auth/cloud_api.hpp"
#include "app/auth/token_store.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::cloud_reply {

std::string join(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

std::string endpoint(std::string_view path) { return join(cloud_api::api_base(), path); }

// Found by the strict reader beside the type.
json_strict::ReadResult<> read_value(const json_strict::Value& v, ErrBody& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ErrBody& out) {
  json_strict::ObjectReader r(v, "struct ErrBody");
  r.required("code", out.code);
  r.required("message", out.message);
  return r.finish();
}

Outcome sort(Result<http_agent::Response, http_agent::Error> exchange) {
  if (!exchange) return Transport{exchange.error().message};
  const std::uint16_t status = exchange->status();
  auto text = std::move(*exchange).into_string();
  if (status < 400) {
    if (!text) return Success{fail(text.error().message)};
    return Success{as_text(json_strict::read<nlohmann::json>(*text))};
  }
  Refused refused{status, std::nullopt};
  if (text) {
    auto body = json_strict::read<ErrBody>(*text);
    if (body) refused.body = std::move(*body);
  }
  return refused;
}

Result<std::string, AppError> access_token(const Family& family) {
  constexpr std::string_view kNoAccessToken = "尚未登录（keychain 无 access token）";
  auto stored = auth::read_token_direct(auth::kAccessAccount);  // none while the cleared mark is set
  if (!stored) return fail(family.error(family.internal, "read access token: " + stored.error()));
  if (!*stored) return fail(family.error(family.not_logged_in, std::string(kNoAccessToken)));
  return std::move(**stored);
}

}  // namespace lorvix::cloud_reply
