// Keychain and file failures reach the interface as E-CMD-IO with their
// text: none of these texts begins with an error code.
#include "app/ocr/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/ai/endpoint_binding.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/commands/registry.hpp"
#include "app/logging/log.hpp"
#include "app/ocr/key.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ocr::commands {

namespace {

constexpr std::string_view kLogTarget = "lorvix::ocr::commands";

using types::OcrProvider;

// Gives the results of settings, custom_provider and the keychain the one error type that commands
// return, so that TRY can pass a failure straight on.
template <class T, class E>
Result<T, AppError> as_command(Result<T, E> r) {
  if (!r) return fail(AppError::from(std::move(r).error()));
  // A void result has no value to move out, so the branch has to be chosen at compile time.
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

}  // namespace

Result<settings::OcrSettings, AppError> ocr_settings_set_active_provider(const std::string& lib_path,
                                                                         OcrProvider provider) {
  // TRY returns here when the file does not read, so the save below cannot overwrite settings that
  // were not understood.
  settings::OcrSettings current = TRY(as_command(settings::load(lib_path)));
  current.active_provider = std::move(provider);
  TRY(as_command(settings::save(lib_path, current)));
  return current;
}

// Only reads: a missing file is not created and a broken one stays as it is, so the warning comes
// back on each call until the file reads again.
settings::OcrSettings ocr_settings_get(const std::string& lib_path) {
  auto loaded = settings::load(lib_path);
  if (loaded) return std::move(*loaded);
  log::warn(kLogTarget, "[ocr::settings] 读设置失败，UI 层用默认渲染：" + loaded.error().text());
  return {};
}

Result<bool, AppError> ocr_key_get_masked(const OcrProvider& provider) {
  auto stored = TRY(as_command(keyring_backend::get_password(key::key_service(), provider.ident())));
  // The key itself is dropped here and only its presence goes out. A keychain failure has already
  // returned as an error, so false means that no key is stored.
  return stored.has_value();
}

void warn_on_binding_clear_failure(const Result<void, CodedError>& outcome) {
  if (!outcome)
    log::warn(kLogTarget, "[ocr::commands] 清 endpoint 绑定失败，下次调用可能被旧绑定拦下：" + outcome.error().text());
}

Result<void, AppError> ocr_key_set(const OcrProvider& provider, const std::string& key) {
  const std::string_view trimmed = utf8::trim(key);
  const std::string service = key::key_service();
  // "  app:key \n" is stored as "app:key", while "   " trims to nothing and takes the delete
  // branch.
  if (trimmed.empty()) TRY(as_command(keyring_backend::delete_password(service, provider.ident())));
  else TRY(as_command(keyring_backend::set_password(service, provider.ident(), trimmed)));
  // Comes after the key change, so a refused change leaves the old key with its old binding. By
  // now the new state stands, and a failed clear must not make the command look failed.
  warn_on_binding_clear_failure(key::clear_endpoint_binding(provider));
  return {};
}

Result<void, AppError> ocr_key_clear(const OcrProvider& provider) {
  TRY(as_command(keyring_backend::delete_password(key::key_service(), provider.ident())));
  warn_on_binding_clear_failure(key::clear_endpoint_binding(provider));
  return {};
}

Result<OcrCustomProviderConfig, AppError> ocr_custom_upsert(const std::string& lib_path, OcrCustomProviderConfig config) {
  // Cleaning comes before the checks, so that a name of blanks or a URL of " /// " counts as
  // empty.
  config.name = std::string(utf8::trim(config.name));
  config.base_url = endpoint_binding::normalize(config.base_url);
  if (config.name.empty()) return fail(AppError::io("OCR custom provider name 不能为空"));
  if (config.base_url.empty()) return fail(AppError::io("OCR custom provider baseURL 不能为空"));
  if (!config.base_url.starts_with("http://") && !config.base_url.starts_with("https://"))
    return fail(AppError::io("OCR custom provider baseURL 必须以 http:// 或 https:// 开头"));
  config.ident = OcrProvider::custom(config.name).ident();
  // Compared by ident instead of by name, so " CUSTOM " is refused as well. The custom preset
  // already uses this ident.
  if (config.ident == OcrProvider::custom("Custom").ident())
    return fail(AppError::io("OCR custom provider name `Custom` 是保留名称"));

  // Read only once the config has passed its own checks; a list that does not parse returns here
  // and is not replaced.
  auto providers = TRY(as_command(custom_provider::list(lib_path)));
  auto same = std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.ident == config.ident; });
  // Different names can give one ident: "lab box" and "Lab Box" both become "custom:lab-box". The
  // ident is also the keychain account, so two such entries would share a key.
  if (same != providers.end() && same->name != config.name)
    return fail(AppError::io(fmt::format("OCR custom provider ident={} 已被 `{}` 使用", config.ident, same->name)));
  // Assigning through the iterator keeps the entry's position in the list.
  if (same != providers.end()) *same = config;
  else providers.push_back(config);
  TRY(as_command(custom_provider::write_all(lib_path, providers)));
  return config;
}

Result<void, AppError> ocr_custom_delete(const std::string& lib_path, const std::string& ident) {
  auto providers = TRY(as_command(custom_provider::list(lib_path)));
  auto found = std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.ident == ident; });
  if (found == providers.end()) return fail(AppError::io(fmt::format("未找到 ident={} 的 OCR custom provider", ident)));
  // Taken from the stored name before erase_if, which invalidates `found`; the binding is cleared
  // by provider, not by ident.
  const OcrProvider removed = OcrProvider::custom(found->name);
  std::erase_if(providers, [&](const auto& p) { return p.ident == ident; });
  // The list is written first: if that fails, the key and the binding are still in place. Once it
  // is written the entry is gone, so later keychain failures only warn.
  TRY(as_command(custom_provider::write_all(lib_path, providers)));
  custom_provider::warn_on_clear_failure("API key",
                                         read_coded(keyring_backend::delete_password(key::key_service(), ident)));
  custom_provider::warn_on_clear_failure("endpoint 绑定", key::clear_endpoint_binding(removed));
  return {};
}

Result<std::vector<OcrCustomProviderConfig>, AppError> ocr_custom_list(const std::string& lib_path) {
  return as_command(custom_provider::list(lib_path));
}

std::vector<types::OcrPreset> ocr_list_presets() { return types::presets(); }

}  // namespace lorvix::ocr::commands

namespace lorvix::commands {

void register_ocr_settings_commands(Registry& registry) {
  namespace ocr = lorvix::ocr::commands;
  // The names in braces follow the order of the function's parameters, so both have to change
  // together.
  registry.add("ocr_settings_set_active_provider", Mode::Sync, {"lib_path", "provider"},
               ocr::ocr_settings_set_active_provider);
  registry.add("ocr_settings_get", Mode::Sync, {"lib_path"}, ocr::ocr_settings_get);
  registry.add("ocr_key_clear", Mode::Sync, {"provider"}, ocr::ocr_key_clear);
  registry.add("ocr_key_get_masked", Mode::Sync, {"provider"}, ocr::ocr_key_get_masked);
  registry.add("ocr_key_set", Mode::Sync, {"provider", "key"}, ocr::ocr_key_set);
  registry.add("ocr_custom_delete", Mode::Sync, {"lib_path", "ident"}, ocr::ocr_custom_delete);
  registry.add("ocr_custom_upsert", Mode::Sync, {"lib_path", "config"}, ocr::ocr_custom_upsert);
  registry.add("ocr_custom_list", Mode::Sync, {"lib_path"}, ocr::ocr_custom_list);
  registry.add("ocr_list_presets", Mode::Sync, {}, ocr::ocr_list_presets);
}

}  // namespace lorvix::commands
