// The AI key service name, with the test override.
#include "app/ai/key_service.hpp"

#include "app/base/keyring_backend.hpp"
#include "app/storage/app_config.hpp"

namespace lorvix::ai {

namespace {
keyring_backend::ServiceName& service() {
  static keyring_backend::ServiceName name(std::string(app_config::kIdentifier) + ".ai-key");
  return name;
}
}  // namespace

std::string key_service() { return service().get(); }

namespace testing {

ScopedKeyService::ScopedKeyService(std::string name) { service().override_with(std::move(name)); }

ScopedKeyService::~ScopedKeyService() { service().override_with(std::nullopt); }

}  // namespace testing

}  // namespace lorvix::ai
