#include "app/cloud_sync/bearer.hpp"

#include <fmt/format.h>

#include "app/cloud_sync/api.hpp"
#include "app/cloud_sync/sync_error.hpp"

namespace lorvix::cloud_sync::api {

std::string bearer_value(std::string_view token) { return fmt::format("Bearer {}", token); }

AppError unauthorized(std::string detail) { return sync_ext_err(kSyncUnauthorized, std::nullopt, false, std::move(detail)); }

AppError grant_failure(std::string_view resource, const oauth::LogtoError& error) {
  std::string text = error.display_zh();
  if (text.find("invalid_target") != std::string::npos)
    return sync_ext_err(kSyncResourceUnregistered, 400, false,
                        fmt::format("Logto 未注册 resource {}，需在 Logto Console 添加该 API resource 后重试：{}",
                                    resource, text));
  return sync_ext_err(kSyncUnauthorized, 401, false, std::move(text));
}

// Every step of the exchange stands on the account layer (the session epoch,
// the refresh lock, the epoch-guarded token store and the refresh grant),
// which is not part of this build yet: no account can be signed in, so the
// credential fails as for a signed-out account and nothing is sent.
Result<std::string, AppError> HttpSyncApi::bearer_for() { return fail(unauthorized(std::string(kNoRefreshToken))); }

}  // namespace lorvix::cloud_sync::api
