/*
 * Resolves a provider choice into an adapter, a key and an endpoint check, with the Custom kind
 * taking a separate path in the first and last. Built-in kinds use presets, while Custom ones are
 * looked up in the library's configuration list. The value of ident() ties the steps together: it
 * selects the configuration, the keyring entry, the address binding and the providers still
 * untried. No state is kept here between calls.
 */
#include "app/ocr_pipeline/provider.hpp"

#include <algorithm>
#include <vector>

#include "app/ai/endpoint_binding.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/ocr/custom_provider.hpp"
#include "app/ocr/key.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ocr::pipeline::provider {

namespace {

using error::OcrError;
using types::OcrProvider;
using Kind = OcrProvider::Kind;

// Serves both as the name to look for among the configurations and as the name of the candidate
// offered, so the two uses cannot drift apart.
constexpr std::string_view kLocalMineru = "本地 MinerU";

OcrError provider_error(std::string detail) { return OcrError::of(OcrError::Kind::Provider, std::move(detail)); }

}  // namespace

Result<providers::OcrAdapter, OcrError> build_adapter(const fs::path& root, const OcrProvider& provider) {
  if (provider.kind != Kind::Custom) {
    auto adapter = providers::adapter_for(provider);
    if (!adapter) return fail(provider_error("未知 OCR provider: " + provider.debug_text()));
    return std::move(*adapter);
  }
  // Matching goes by identifier rather than by display name; if two configurations shared one, the
  // first in the list would win.
  const std::string ident = provider.ident();
  auto configs = custom_provider::list(root);
  if (!configs) return fail(provider_error(configs.error().text()));
  auto found = std::find_if(configs->begin(), configs->end(), [&](const auto& c) { return c.ident == ident; });
  if (found == configs->end()) return fail(provider_error("自定义 OCR provider 未找到配置"));
  return providers::OcrAdapter{.ident = ident,
                               .base_url = found->base_url,
                               .api_format = found->api_format,
                               .execution = types::OcrExecution::Custom};
}

std::optional<std::string> resolve_ocr_key(const OcrProvider& provider, std::optional<std::string> explicit_key) {
  if (explicit_key) return explicit_key;
  auto stored = keyring_backend::get_password(key::key_service(), provider.ident());
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

Result<void, endpoint_binding::Refusal> guard_custom_endpoint(const OcrProvider& provider,
                                                              const providers::OcrAdapter& adapter,
                                                              std::optional<std::string_view> key) {
  // Without a base URL there is no address to bind the key to, so even a Custom provider passes.
  if (provider.kind != Kind::Custom || !adapter.base_url) return {};
  return endpoint_binding::guard(key::key_service(), provider.ident(), *adapter.base_url, key);
}

Result<OcrProvider, OcrError> auto_pick_ocr_provider(const fs::path& root, std::span<const OcrProvider> tried,
                                                     std::string_view fallback_ident) {
  // The order here is the order of preference.
  std::vector<OcrProvider> candidates{OcrProvider{Kind::MineruSaas, {}}, OcrProvider{Kind::Mathpix, {}}};
  // A list that cannot be read only drops the local candidate, whereas build_adapter reports the
  // same failure as an error.
  if (auto configs = custom_provider::list(root);
      configs && std::any_of(configs->begin(), configs->end(), [](const auto& c) { return utf8::trim(c.name) == kLocalMineru; }))
    candidates.push_back(OcrProvider::custom(std::string(kLocalMineru)));

  std::vector<std::string> tried_idents;
  for (const auto& p : tried) tried_idents.push_back(p.ident());
  // An empty fallback matches no candidate, so the first one is picked; "mineru_saas" leads to
  // Mathpix instead.
  if (tried_idents.empty()) tried_idents.emplace_back(fallback_ident);
  for (auto& candidate : candidates)
    if (std::find(tried_idents.begin(), tried_idents.end(), candidate.ident()) == tried_idents.end())
      return std::move(candidate);
  return fail(provider_error("已尝试所有可用 OCR provider，请直接编辑或改用重新拆分"));
}

}  // namespace lorvix::ocr::pipeline::provider
