// The keychain service of AI credentials: key pools, older single keys and
// the endpoint bindings that protect them, one account family per provider ident.
#pragma once

#include <string>

#include "app/storage/app_config.hpp"

namespace lorvix::ai {

inline std::string key_service() { return std::string(app_config::kIdentifier) + ".ai-key"; }

}  // namespace lorvix::ai
