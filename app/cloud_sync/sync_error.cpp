/*
 * Builds external errors for the sync provider under one shared message key, leaving code, status
 * and retryability to the caller.
 */
#include "app/cloud_sync/sync_error.hpp"

namespace lorvix::cloud_sync {

AppError sync_ext_err(std::string_view code, std::optional<std::uint16_t> status, bool retryable, std::string detail) {
  return AppError::external(error::Provider::Sync, code, std::string(kExternalMessageKey), retryable, std::move(detail),
                            status);
}

}  // namespace lorvix::cloud_sync
