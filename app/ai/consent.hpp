// The AI configuration as one merged record: per library the settings file
// ".index/ai-settings.json" (provider, local-server endpoints, models), per
// user in the consent directory "ai-consent.json" (consent and its first
// time) and "ai-fallback-models.json" (the fallback chain). Start-up sets the
// consent directory once; until then every per-user read fails with
// "AI 同意目录未初始化". Failures are coded values around Chinese message texts.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::consent {

namespace fs = std::filesystem;
using types::Provider;

struct FallbackModel {
  Provider provider;
  std::string model;
  bool operator==(const FallbackModel&) const = default;
};

struct AiSettings {
  bool consented = false;
  Provider default_provider = Provider::of(Provider::Kind::OpenAi);
  std::string ollama_endpoint;
  std::string lmstudio_endpoint;
  std::string milm_endpoint;
  std::optional<std::string> consented_at;
  std::optional<std::string> selected_model;
  std::optional<std::string> embedding_model;
  std::vector<FallbackModel> fallback_models;
};

// The six keys of ai-settings.json.
struct LibrarySettings {
  Provider default_provider = Provider::of(Provider::Kind::OpenAi);
  std::string ollama_endpoint;
  std::string lmstudio_endpoint;
  std::string milm_endpoint;
  std::optional<std::string> selected_model;
  std::optional<std::string> embedding_model;

  static LibrarySettings from(const AiSettings& settings);
};

struct ConsentRecord {
  bool consented = false;
  std::optional<std::string> consented_at;  // UTC, 2025-03-07T09:05:01Z; set once
};

void to_json(nlohmann::ordered_json& j, const FallbackModel& m);
void to_json(nlohmann::ordered_json& j, const AiSettings& s);
void to_json(nlohmann::ordered_json& j, const LibrarySettings& s);
void to_json(nlohmann::ordered_json& j, const ConsentRecord& r);
json_strict::ReadResult<> read_value(const json_strict::Value& v, FallbackModel& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, LibrarySettings& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ConsentRecord& out);

inline constexpr std::string_view kSettingsFile = "ai-settings.json";
inline constexpr std::string_view kConsentFile = "ai-consent.json";
inline constexpr std::string_view kFallbackFile = "ai-fallback-models.json";

// Records the consent directory for the rest of the process; a second call is ignored.
void set_dir(fs::path dir);

// The consent directory, or "AI 同意目录未初始化" while it has not been set.
Result<fs::path, CodedError> dir();

// The lock of the user's fallback file: each load (with its migration) and
// each save is exclusive within the process.
std::mutex& fallback_lock();

// A missing file reads as the defaults.
Result<LibrarySettings, CodedError> read_library(const fs::path& root);
// A missing file reads as not consented.
Result<ConsentRecord, CodedError> read_consent();
// The user's list as stored. Without the user's file the library's older
// list is migrated (local servers only) and written as the user's file.
// An unset consent directory gives an empty list.
Result<std::vector<FallbackModel>, CodedError> load_fallback_models(const fs::path& root);
// Callers hold fallback_lock().
Result<void, CodedError> write_fallback_models(const std::vector<FallbackModel>& models);
// Model id trimmed and not empty; a custom provider's name not blank.
Result<FallbackModel, CodedError> normalize_fallback_model(FallbackModel model);
// Every entry normalised first ("第 N 条：…"), then written under the lock.
Result<std::vector<FallbackModel>, CodedError> save_fallback_models(std::vector<FallbackModel> models);

Result<AiSettings, CodedError> load(const fs::path& root);
// The defaults, with a warning, when load fails.
AiSettings load_or_default(const fs::path& root);

// The bodies of ai_set_consent and ai_update_settings.
Result<AiSettings, CodedError> set_consent(const fs::path& root, bool consented);
struct SettingsChange {
  std::optional<Provider> default_provider;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> lmstudio_endpoint;
  std::optional<std::string> milm_endpoint;
  std::optional<std::string> selected_model;
};
Result<AiSettings, CodedError> update_settings(const fs::path& root, const SettingsChange& change);

// Two-space indented JSON, no final line break.
std::string file_text(const nlohmann::ordered_json& doc);

namespace testing {

// While it lives, dir() answers `dir` (none: unset) whatever start-up set.
class ScopedDir {
 public:
  explicit ScopedDir(std::optional<fs::path> dir);
  ~ScopedDir();
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
};

}  // namespace testing

}  // namespace lorvix::ai::consent

namespace lorvix::commands {
class Registry;
// ai_set_consent, ai_update_settings, ai_get_fallback_models, ai_set_fallback_models.
void register_consent_commands(Registry& registry);
}  // namespace lorvix::commands
