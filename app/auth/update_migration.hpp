// Preparing the stored credentials for an update of the application. Where
// the keychain binds an entry to the code signature of the program that
// wrote it, a build signed without a team identifier cannot reach its
// entries after an update, so they are cleared beforehand. The question
// sits behind a small platform interface; on Linux the Secret Service binds
// nothing to a signature and the credentials stay reachable.
#pragma once

#include <cstdint>
#include <memory>

#include "app/base/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::update_migration {

// What the platform finds out about the running build.
enum class Signature : std::uint8_t {
  credentials_reachable,  // signed with a team identifier, or no signature binding at all
  no_team_identifier,
  tool_not_runnable,      // the signature could not be inspected
  executable_unknown,     // the running program could not be found
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual Signature inspect_running_build() = 0;
};

class LinuxPlatform final : public Platform {
 public:
  Signature inspect_running_build() override { return Signature::credentials_reachable; }
};

// Managed state: the platform the command asks.
struct State {
  std::shared_ptr<Platform> platform = std::make_shared<LinuxPlatform>();
};

// The blocking step: signs the account out (auth::clear_all) unless the
// credentials stay reachable; whether it did.
Result<bool, AppError> prepare_for_update(Platform& platform);

}  // namespace lorvix::update_migration
