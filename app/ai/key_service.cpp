// The AI key service name, with the test override.
#include "app/ai/key_service.hpp"

#include <mutex>
#include <optional>

#include "app/storage/app_config.hpp"

namespace lorvix::ai {

namespace {
std::mutex g_mu;                        // guards g_override
std::optional<std::string> g_override;  // set by tests only
}  // namespace

std::string key_service() {
  {
    std::lock_guard lock(g_mu);
    if (g_override) return *g_override;
  }
  return std::string(app_config::kIdentifier) + ".ai-key";
}

namespace testing {

ScopedKeyService::ScopedKeyService(std::string service) {
  std::lock_guard lock(g_mu);
  g_override = std::move(service);
}

ScopedKeyService::~ScopedKeyService() {
  std::lock_guard lock(g_mu);
  g_override.reset();
}

}  // namespace testing

}  // namespace lorvix::ai
