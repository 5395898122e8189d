// The OCR key service name, with the test override, and the binding's account.
#include "app/ocr/key.hpp"

#include "app/base/keyring_backend.hpp"
#include "app/storage/app_config.hpp"

namespace lorvix::ocr {

namespace {
// Built on first use and then shared by the whole process. It returns a reference so that an
// override set through ScopedKeyService is what key_service reads afterwards.
keyring_backend::ServiceName& service() {
  static keyring_backend::ServiceName name(std::string(app_config::kIdentifier) + ".ocr-key");
  return name;
}
}  // namespace

std::string key::key_service() { return service().get(); }

std::string key::binding_account(const types::OcrProvider& provider) { return provider.ident() + ".endpoint"; }

Result<void, CodedError> key::clear_endpoint_binding(const types::OcrProvider& provider) {
  return read_coded(keyring_backend::delete_password(key_service(), binding_account(provider)));
}

testing::ScopedKeyService::ScopedKeyService(std::string name) { service().override_with(std::move(name)); }

// Clears the override instead of bringing back an earlier one, so these scopes must not be nested.
testing::ScopedKeyService::~ScopedKeyService() { service().override_with(std::nullopt); }

}  // namespace lorvix::ocr
