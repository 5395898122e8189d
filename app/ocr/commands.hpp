// The OCR settings commands of the settings screen: the library's active
// provider, its user-defined providers and the OCR keys. They are thin over
// settings, custom_provider and the keychain; no reply ever holds a key.
#pragma once

#include <string>
#include <vector>

#include "app/base/error.hpp"
#include "app/ocr/custom_provider.hpp"
#include "app/ocr/settings.hpp"
#include "app/ocr_model/types.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::commands {

using custom_provider::OcrCustomProviderConfig;

// Load (reporting a dropped kind in the reply), set, save.
Result<settings::OcrSettings, AppError> ocr_settings_set_active_provider(const std::string& lib_path,
                                                                         types::OcrProvider provider);
// Never fails: an unreadable file is logged and answered with the defaults.
settings::OcrSettings ocr_settings_get(const std::string& lib_path);

// Whether a key is stored; the key stays in the keychain.
Result<bool, AppError> ocr_key_get_masked(const types::OcrProvider& provider);
// Stores the trimmed key (a blank one deletes the entry), then clears the
// endpoint binding so that the key binds afresh on its next use.
Result<void, AppError> ocr_key_set(const types::OcrProvider& provider, const std::string& key);
Result<void, AppError> ocr_key_clear(const types::OcrProvider& provider);

// Trimmed and normalised, validated, the ident derived from the name (the
// sent one is ignored); replaces the entry of the same name in place or
// appends. Key and binding stay as they are.
Result<OcrCustomProviderConfig, AppError> ocr_custom_upsert(const std::string& lib_path, OcrCustomProviderConfig config);
// Removes every entry of the ident, then its key and binding (those failures
// are only logged).
Result<void, AppError> ocr_custom_delete(const std::string& lib_path, const std::string& ident);
Result<std::vector<OcrCustomProviderConfig>, AppError> ocr_custom_list(const std::string& lib_path);
std::vector<types::OcrPreset> ocr_list_presets();

// Logs a binding that could not be cleared; the caller goes on.
void warn_on_binding_clear_failure(const Result<void, CodedError>& outcome);

}  // namespace lorvix::ocr::commands

namespace lorvix::commands {
class Registry;
// The nine OCR settings commands.
void register_ocr_settings_commands(Registry& registry);
}  // namespace lorvix::commands
