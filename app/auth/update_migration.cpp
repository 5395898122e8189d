#include "app/auth/update_migration.hpp"

#include "app/auth/token_store.hpp"

namespace lorvix::update_migration {

Result<bool, AppError> prepare_for_update(Platform& platform) {
  if (platform.inspect_running_build() == Signature::credentials_reachable) return false;
  if (auto cleared = auth::clear_all(); !cleared) return fail(AppError::from(cleared.error()));
  return true;
}

}  // namespace lorvix::update_migration
