// The OCR key service name, with the test override, and the binding's account.
#include "app/ocr/key.hpp"

#include <mutex>
#include <optional>

#include "app/base/keyring_backend.hpp"
#include "app/storage/app_config.hpp"

namespace lorvix::ocr {

namespace {
std::mutex g_mu;                        // guards g_override
std::optional<std::string> g_override;  // set by tests only
}  // namespace

std::string key::key_service() {
  {
    std::lock_guard lock(g_mu);
    if (g_override) return *g_override;
  }
  return std::string(app_config::kIdentifier) + ".ocr-key";
}

std::string key::binding_account(const types::OcrProvider& provider) { return provider.ident() + ".endpoint"; }

Result<void> key::clear_endpoint_binding(const types::OcrProvider& provider) {
  return keyring_backend::delete_password(key_service(), binding_account(provider));
}

testing::ScopedKeyService::ScopedKeyService(std::string service) {
  std::lock_guard lock(g_mu);
  g_override = std::move(service);
}

testing::ScopedKeyService::~ScopedKeyService() {
  std::lock_guard lock(g_mu);
  g_override.reset();
}

}  // namespace lorvix::ocr
