// The keychain service of OCR credentials. Under it, account "<ident>" holds
// a provider's API key and "<ident>.endpoint" the address the key was first
// used with (the endpoint binding). Keys are per user, shared by every library.
#pragma once

#include <string>

#include "app/base/error.hpp"
#include "app/ocr_model/types.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::key {

// The application identifier followed by ".ocr-key".
std::string key_service();

// "<ident>.endpoint".
std::string binding_account(const types::OcrProvider& provider);

// Deletes the provider's endpoint binding; a missing one is success.
Result<void, CodedError> clear_endpoint_binding(const types::OcrProvider& provider);

}  // namespace lorvix::ocr::key

namespace lorvix::ocr::testing {

// While it lives, key::key_service() answers `service`, so that test
// processes sharing one test keyring do not meet in the same entries.
class ScopedKeyService {
 public:
  explicit ScopedKeyService(std::string service);
  ~ScopedKeyService();
  ScopedKeyService(const ScopedKeyService&) = delete;
  ScopedKeyService& operator=(const ScopedKeyService&) = delete;
};

}  // namespace lorvix::ocr::testing
