// The errors of the sync service and of the media transfers: external errors
// of provider "sync", one code per way the service or the object store can
// fail, with a retryable flag for the caller's decision to try again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.hpp"

namespace lorvix::cloud_sync {

inline constexpr std::string_view kSyncHttp = "E-EXT-SYNC-HTTP";
inline constexpr std::string_view kSyncUnauthorized = "E-EXT-SYNC-UNAUTHORIZED";
inline constexpr std::string_view kSyncLibraryTaken = "E-EXT-SYNC-LIBRARY-TAKEN";
inline constexpr std::string_view kSyncClientTooOld = "E-EXT-SYNC-CLIENT-TOO-OLD";
inline constexpr std::string_view kSyncResourceUnregistered = "E-EXT-SYNC-RESOURCE-UNREGISTERED";

inline constexpr std::string_view kExternalMessageKey = "errors.cloudSync.external";
inline constexpr std::string_view kCommandMessageKey = "errors.cloudSync.command";

AppError sync_ext_err(std::string_view code, std::optional<std::uint16_t> status, bool retryable, std::string detail);

}  // namespace lorvix::cloud_sync
