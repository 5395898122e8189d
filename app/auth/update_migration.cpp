/*
 * Signs the account out before an update unless the platform reports reachable credentials; a
 * failed inspection also leads to the sign-out.
 */
#include "app/auth/update_migration.hpp"

#include "app/auth/token_store.hpp"

namespace lorvix::update_migration {

Result<bool, AppError> prepare_for_update(Platform& platform) {
  if (platform.inspect_running_build() == Signature::credentials_reachable) return false;
  TRY(as_app_error(as_plain(auth::clear_all())));  // the store's own words: E-CMD-IO
  return true;
}

}  // namespace lorvix::update_migration
