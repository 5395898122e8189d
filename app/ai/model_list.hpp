// Which chat models a cloud provider offers to a key: one request, the
// provider's reply mapped to RemoteModel, models that are not for chat
// dropped, and the answer kept 24 hours per (provider, endpoint, key) in
// memory and in "ai-model-list-cache.json" (the 64 newest lists). Never
// fails: errors travel in the result, with the earlier list when one exists.
// The cache key holds a fingerprint of the key, never the key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/error.hpp"
#include "app/ai/types.hpp"

namespace lorvix::ai::model_list {

namespace fs = std::filesystem;

inline constexpr std::string_view kCacheFileName = "ai-model-list-cache.json";
inline constexpr std::uint64_t kFreshSecs = 86'400;
inline constexpr std::size_t kFileEntries = 64;

enum class ModelListErrorKind : std::uint8_t { InvalidKey, EndpointNotSupported, RateLimited, Network, EndpointChanged };

struct ModelListResult {
  std::vector<types::RemoteModel> models;
  std::uint64_t fetched_at = 0;
  bool from_cache = false;
  std::optional<ModelListErrorKind> error_kind;
  std::optional<std::string> error;  // display_zh of the error
};

void to_json(nlohmann::ordered_json& j, const ModelListResult& r);

struct CachedList {
  std::string provider;  // ident
  std::string base_url;  // empty for fixed endpoints
  std::vector<types::RemoteModel> models;
  std::uint64_t fetched_at = 0;
};

// SipHash-1-3 (zero keys) of ident, 0xFF, endpoint, 0xFF, the key flag as
// eight little-endian bytes and, with a key, its fingerprint likewise.
std::uint64_t cache_key(std::string_view ident, std::string_view endpoint, std::optional<std::string_view> api_key);

ModelListResult list_models(const types::Provider& provider, std::optional<std::string_view> api_key,
                            const std::optional<fs::path>& lib_path, bool force, std::uint64_t now,
                            const std::optional<fs::path>& cache_file);

// No models, not from the cache, the error classed for the interface.
ModelListResult error_result(error::AiError e, std::uint64_t fetched_at);

// Writes the newest kFileEntries lists of `cache` (the caller holds the cache lock).
Result<void, CodedError> persist_disk_cache(const std::map<std::uint64_t, CachedList>& cache,
                                            const fs::path& cache_file);

namespace testing {
// Forgets the memory cache, so that the next call fills it from its file again.
void reset_memory_cache();
}  // namespace testing

}  // namespace lorvix::ai::model_list
