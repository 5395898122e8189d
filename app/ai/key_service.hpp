// The keychain service of AI credentials: key pools, older single keys and
// the endpoint bindings that protect them, one account family per provider ident.
#pragma once

#include <string>

namespace lorvix::ai {

// The application identifier followed by ".ai-key".
std::string key_service();

namespace testing {

// While it lives, key_service() answers `service`, so that test processes
// sharing one test keyring do not meet in the same entries.
class ScopedKeyService {
 public:
  explicit ScopedKeyService(std::string service);
  ~ScopedKeyService();
  ScopedKeyService(const ScopedKeyService&) = delete;
  ScopedKeyService& operator=(const ScopedKeyService&) = delete;
};

}  // namespace testing

}  // namespace lorvix::ai
