// The sync access token behind every request: the account's refresh token
// traded, under the account's refresh lock and session epoch, for a token of
// the sync service, kept only in the process-wide cache for 3540 s. These
// are the texts and the pieces of that exchange that stand on their own.
#pragma once

#include <string>
#include <string_view>

#include "app/auth/oauth_error.hpp"
#include "app/base/error.hpp"

namespace lorvix::cloud_sync::api {

inline constexpr std::string_view kNoRefreshToken = "未登录或缺少 refresh token，请先登录后再同步";
inline constexpr std::string_view kSessionChanged = "登录会话已变化，本次同步凭据已丢弃";

// "Bearer <token>".
std::string bearer_value(std::string_view token);

// E-EXT-SYNC-UNAUTHORIZED without status, not retryable: the signed-out,
// unreadable-token and changed-session failures.
AppError unauthorized(std::string detail);

// A refused refresh grant for `resource`: a text naming "invalid_target"
// (the identity service does not know the sync resource) gives
// E-EXT-SYNC-RESOURCE-UNREGISTERED with status 400, anything else
// E-EXT-SYNC-UNAUTHORIZED with status 401 and the text.
AppError grant_failure(std::string_view resource, const oauth::LogtoError& error);

}  // namespace lorvix::cloud_sync::api
