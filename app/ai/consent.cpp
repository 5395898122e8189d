// The three AI settings files, the merged load, the migration of the older
// per-library fallback list and the four commands that change them.
#include "app/ai/consent.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/commands/registry.hpp"
#include "app/logging/log.hpp"
#include "core/base/utf8.hpp"
#include "core/time.hpp"

namespace lorvix::ai::consent {

namespace {

// Joins one library's settings file with the user's consent record and fallback list into a single
// AiSettings, and writes changes back to the file that owns them. load reads the three in that
// order and stops at the first failure; load_or_default turns such a failure into defaults.
// set_consent and update_settings read the current state before their own write. Access to the
// fallback list is under a lock, because loading it can also write it when an older per-library
// list is migrated. The commands at the end wrap these functions and convert their errors.
constexpr std::string_view kLogTarget = "lorvix::ai::consent";


fs::path settings_path(const fs::path& root) { return root / ".index" / kSettingsFile; }

// Absence is the one read error that read_library, read_consent and load_fallback_models turn into
// defaults. Others, such as a permission error, are passed on, so an unreadable file is not
// mistaken for a fresh one.
bool missing(const os::IoError& e) { return e.code == std::errc::no_such_file_or_directory; }

// The file form; a text that is not UTF-8 cannot be written.
Result<std::string> serialise(const nlohmann::ordered_json& doc) {
  // dump throws on invalid UTF-8 under its default error handler; the catch turns that into an
  // ordinary failure for write_file.
  try {
    return file_text(doc);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<void, CodedError> create_dir(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(CodedError::plain(fmt::format("{}{}", what, os::IoError::from_code(ec).message)));
  return {};
}

// Serialises before touching the disk, so a text that cannot be encoded leaves the old file in
// place. The two prefixes tell which step failed.
Result<void, CodedError> write_file(const fs::path& path, const nlohmann::ordered_json& doc,
                                    std::string_view serialise_what, std::string_view write_what) {
  auto bytes = serialise(doc);
  if (!bytes) return fail(CodedError::plain(fmt::format("{}{}", serialise_what, bytes.error())));
  if (auto written = os::atomic_write(path, *bytes); !written)
    return fail(CodedError::plain(fmt::format("{}{}", write_what, written.error().message)));
  return {};
}

bool is_local(const Provider& p) {
  using Kind = Provider::Kind;
  return p.kind == Kind::MiLm || p.kind == Kind::Ollama || p.kind == Kind::LmStudio;
}

// The older per-library list moved into the user's file; none when the
// library has nothing to migrate.
std::optional<std::vector<FallbackModel>> migrate_legacy(const fs::path& root) {
  // Runs while load_fallback_models holds the lock. The raw JSON is searched because
  // LibrarySettings has no member for this key. A failed read or parse gives none, and the caller
  // goes on to the user's file.
  auto text = os::read_text(settings_path(root));
  if (!text) return std::nullopt;
  auto doc = json_strict::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("fallback_models");
  // An empty array still counts as a list: it returns an empty vector and writes "[]", which stops
  // later migrations.
  if (it == doc->end() || !it->is_array()) return std::nullopt;

  std::vector<FallbackModel> migrated;
  for (const auto& element : *it) {
    auto decoded = json_strict::from_value<FallbackModel>(element);
    auto entry = decoded ? normalize_fallback_model(std::move(*decoded)) : fail(CodedError::plain(decoded.error().text()));
    if (!entry) {
      log::warn(kLogTarget, "[ai::consent] 丢弃题库内无法解析的旧备用模型条目");
      continue;
    }
    // Comes after normalising, so a local entry with a blank model has already been dropped as
    // unparsable.
    if (!is_local(entry->provider)) {
      log::warn(kLogTarget, "[ai::consent] 丢弃题库内旧备用模型（非本地服务商，不迁移到 app config）",
                {{"provider", entry->provider.ident()}});
      continue;
    }
    migrated.push_back(std::move(*entry));
  }
  // Calls the write function directly, since save_fallback_models would lock the same
  // non-recursive mutex again. If the write fails the list is still returned, and the next load
  // that finds no user file tries again.
  if (auto written = write_fallback_models(migrated); !written)
    log::warn(kLogTarget, "[ai::consent] 备用模型迁移落盘失败，本次仅在内存生效，下次重试：" + written.error().text());
  return migrated;
}

}  // namespace

std::string file_text(const nlohmann::ordered_json& doc) { return doc.dump(2); }

void to_json(nlohmann::ordered_json& j, const FallbackModel& m) {
  j = nlohmann::ordered_json::object();
  j["provider"] = m.provider;
  j["model"] = m.model;
}

void to_json(nlohmann::ordered_json& j, const AiSettings& s) {
  j = nlohmann::ordered_json::object();
  j["consented"] = s.consented;
  j["default_provider"] = s.default_provider;
  j["ollama_endpoint"] = s.ollama_endpoint;
  j["lmstudio_endpoint"] = s.lmstudio_endpoint;
  j["milm_endpoint"] = s.milm_endpoint;
  // An unset optional is written as null, so the key is present either way.
  j["consented_at"] = s.consented_at ? nlohmann::ordered_json(*s.consented_at) : nullptr;
  j["selected_model"] = s.selected_model ? nlohmann::ordered_json(*s.selected_model) : nullptr;
  j["embedding_model"] = s.embedding_model ? nlohmann::ordered_json(*s.embedding_model) : nullptr;
  j["fallback_models"] = nlohmann::ordered_json::array();
  for (const auto& m : s.fallback_models) j["fallback_models"].push_back(m);
}

// The order of these lines is the key order in ai-settings.json. Keys not listed here, the older
// fallback_models among them, do not survive a save.
void to_json(nlohmann::ordered_json& j, const LibrarySettings& s) {
  j = nlohmann::ordered_json::object();
  j["default_provider"] = s.default_provider;
  j["ollama_endpoint"] = s.ollama_endpoint;
  j["lmstudio_endpoint"] = s.lmstudio_endpoint;
  j["milm_endpoint"] = s.milm_endpoint;
  j["selected_model"] = s.selected_model ? nlohmann::ordered_json(*s.selected_model) : nullptr;
  j["embedding_model"] = s.embedding_model ? nlohmann::ordered_json(*s.embedding_model) : nullptr;
}

void to_json(nlohmann::ordered_json& j, const ConsentRecord& r) {
  j = nlohmann::ordered_json::object();
  j["consented"] = r.consented;
  j["consented_at"] = r.consented_at ? nlohmann::ordered_json(*r.consented_at) : nullptr;
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, FallbackModel& out) {
  json_strict::ObjectReader r(v, "struct FallbackModel");
  r.required("provider", out.provider);
  r.required("model", out.model);
  return r.finish();
}

// Unknown keys are accepted. The first two keys must be present; the other four may be absent and
// keep their defaults.
json_strict::ReadResult<> read_value(const json_strict::Value& v, LibrarySettings& out) {
  json_strict::ObjectReader r(v, "struct LibrarySettings");
  r.required("default_provider", out.default_provider);
  r.required("ollama_endpoint", out.ollama_endpoint);
  r.optional("lmstudio_endpoint", out.lmstudio_endpoint);
  r.optional("milm_endpoint", out.milm_endpoint);
  r.optional("selected_model", out.selected_model);
  r.optional("embedding_model", out.embedding_model);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ConsentRecord& out) {
  json_strict::ObjectReader r(v, "struct ConsentRecord");
  r.optional("consented", out.consented);
  r.optional("consented_at", out.consented_at);
  return r.finish();
}

// embedding_model is carried along although SettingsChange has no field for it; without it a save
// would reset the stored value to null.
LibrarySettings LibrarySettings::from(const AiSettings& s) {
  return LibrarySettings{.default_provider = s.default_provider,
                         .ollama_endpoint = s.ollama_endpoint,
                         .lmstudio_endpoint = s.lmstudio_endpoint,
                         .milm_endpoint = s.milm_endpoint,
                         .selected_model = s.selected_model,
                         .embedding_model = s.embedding_model};
}

// The static is created on first use, which C++ makes thread-safe. The mutex is not recursive, so
// its holder must not call load_fallback_models or save_fallback_models.
std::mutex& fallback_lock() {
  static std::mutex mu;
  return mu;
}

Result<LibrarySettings, CodedError> read_library(const fs::path& root) {
  auto text = os::read_text(settings_path(root));
  if (!text) {
    if (missing(text.error())) return LibrarySettings{};
    return fail(CodedError::plain("读取 ai-settings.json 失败：" + text.error().message));
  }
  auto parsed = json_strict::read<LibrarySettings>(*text);
  if (!parsed) return fail(CodedError::plain("解析 ai-settings.json 失败：" + parsed.error().text()));
  return std::move(*parsed);
}

// Unlike load_fallback_models, this fails when the consent directory is unset, and load fails with
// it.
Result<ConsentRecord, CodedError> read_consent() {
  const fs::path d = TRY(dir());
  auto text = os::read_text(d / kConsentFile);
  if (!text) {
    if (missing(text.error())) return ConsentRecord{};
    return fail(CodedError::plain(fmt::format("读取 {} 失败：{}", kConsentFile, text.error().message)));
  }
  auto parsed = json_strict::read<ConsentRecord>(*text);
  if (!parsed) return fail(CodedError::plain(fmt::format("解析 {} 失败：{}", kConsentFile, parsed.error())));
  return std::move(*parsed);
}

Result<std::vector<FallbackModel>, CodedError> load_fallback_models(const fs::path& root) {
  // Held from the existence check through the migration's write, so a save from another thread
  // cannot land in between and be overwritten by the older list.
  std::lock_guard lock(fallback_lock());
  auto d = dir();
  if (!d) return std::vector<FallbackModel>{};
  const fs::path file = *d / kFallbackFile;
  struct stat st{};
  // Existence decides, not content: a malformed user file skips the migration and surfaces as a
  // parse error below. Migrated entries are returned directly, because their write may have failed
  // and left no file to read.
  if (::stat(file.c_str(), &st) != 0) {
    if (auto migrated = migrate_legacy(root)) return std::move(*migrated);
  }
  auto text = os::read_text(file);
  if (!text) {
    if (missing(text.error())) return std::vector<FallbackModel>{};
    return fail(CodedError::plain(fmt::format("读取 {} 失败：{}", kFallbackFile, text.error().message)));
  }
  // Entries come back as stored, without normalize_fallback_model, so a blank model edited in by
  // hand is returned unchanged.
  auto parsed = json_strict::read<std::vector<FallbackModel>>(*text);
  if (!parsed) return fail(CodedError::plain(fmt::format("解析 {} 失败：{}", kFallbackFile, parsed.error())));
  return std::move(*parsed);
}

Result<void, CodedError> write_fallback_models(const std::vector<FallbackModel>& models) {
  const fs::path d = TRY(dir());
  TRY(create_dir(d, "创建 app config 目录失败："));
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& m : models) doc.push_back(m);
  return write_file(d / kFallbackFile, doc, "序列化备用模型失败：", "原子写备用模型失败：");
}

// A custom provider's name is tested for blankness but stored as given, while the model is stored
// trimmed: " Mine " stays, " qwen2 " becomes "qwen2".
Result<FallbackModel, CodedError> normalize_fallback_model(FallbackModel model) {
  if (model.provider.kind == Provider::Kind::Custom && utf8::trim(model.provider.name).empty())
    return fail(CodedError::plain("备用模型的自定义服务商名称不能为空"));
  std::string_view id = utf8::trim(model.model);
  if (id.empty()) return fail(CodedError::plain("备用模型的模型名不能为空"));
  // id points into model.model, so a separate string is built before that member is overwritten.
  model.model = std::string(id);
  return model;
}

Result<std::vector<FallbackModel>, CodedError> save_fallback_models(std::vector<FallbackModel> models) {
  // The whole list is checked before the write, so one bad entry refuses it and the file stays as
  // it was. Messages count from 1: index 2 is reported as "第 3 条：".
  for (std::size_t i = 0; i < models.size(); ++i) {
    auto normalised = normalize_fallback_model(std::move(models[i]));
    if (!normalised) return fail(std::move(normalised).error().context(fmt::format("第 {} 条：", i + 1)));
    models[i] = std::move(*normalised);
  }
  std::lock_guard lock(fallback_lock());
  TRY(write_fallback_models(models));
  return models;
}

// The fallback list comes last because loading it may write a migrated file; an error in the first
// two files, or an unset consent directory, ends the load before that.
Result<AiSettings, CodedError> load(const fs::path& root) {
  LibrarySettings library = TRY(read_library(root));
  ConsentRecord consent = TRY(read_consent());
  std::vector<FallbackModel> fallback = TRY(load_fallback_models(root));
  return AiSettings{.consented = consent.consented,
                    .default_provider = std::move(library.default_provider),
                    .ollama_endpoint = std::move(library.ollama_endpoint),
                    .lmstudio_endpoint = std::move(library.lmstudio_endpoint),
                    .milm_endpoint = std::move(library.milm_endpoint),
                    .consented_at = std::move(consent.consented_at),
                    .selected_model = std::move(library.selected_model),
                    .embedding_model = std::move(library.embedding_model),
                    .fallback_models = std::move(fallback)};
}

AiSettings load_or_default(const fs::path& root) {
  auto loaded = load(root);
  if (loaded) return std::move(*loaded);
  log::warn(kLogTarget, "[ai::consent] 读设置失败，UI 层用默认渲染：" + loaded.error().text());
  return AiSettings{};
}

Result<AiSettings, CodedError> set_consent(const fs::path& root, bool consented) {
  // The value is not used. The call makes a malformed library file refuse the command before the
  // consent file is changed.
  TRY(read_library(root));
  ConsentRecord record = TRY(read_consent());
  // Stamped on the first consent and then kept, so withdrawing and consenting again still shows
  // the first time.
  if (consented && !record.consented_at) record.consented_at = time::format_rfc3339_utc(os::now_secs());
  record.consented = consented;
  const fs::path d = TRY(dir());
  TRY(create_dir(d, "创建 app config 目录失败："));
  TRY(write_file(d / kConsentFile, record, "序列化同意记录失败：", "原子写同意记录失败："));
  return load(root);
}

Result<AiSettings, CodedError> update_settings(const fs::path& root, const SettingsChange& change) {
  // Supplies the fields that change leaves out. Its migration also gets to read an older fallback
  // list before the write below replaces the file without that key.
  AiSettings settings = TRY(load(root));
  if (change.default_provider) settings.default_provider = *change.default_provider;
  if (change.ollama_endpoint) settings.ollama_endpoint = *change.ollama_endpoint;
  if (change.lmstudio_endpoint) settings.lmstudio_endpoint = *change.lmstudio_endpoint;
  if (change.milm_endpoint) {
    std::string_view endpoint = utf8::trim(*change.milm_endpoint);
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    if (!endpoint.empty() && !endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
      return fail(CodedError::plain("小米 MiMo endpoint 必须以 http:// 或 https:// 开头"));
    settings.milm_endpoint = std::string(endpoint);
  }
  if (change.selected_model) {
    std::string_view model = utf8::trim(*change.selected_model);
    // Blank clears the model to null; an absent argument never gets here and keeps the stored one.
    settings.selected_model = model.empty() ? std::nullopt : std::optional<std::string>(model);
  }
  TRY(create_dir(root / ".index", "创建 .index 目录失败："));
  TRY(write_file(settings_path(root), LibrarySettings::from(settings), "序列化设置失败：", "原子写设置失败："));
  return settings;
}

}  // namespace lorvix::ai::consent

namespace lorvix::commands {

namespace {

template <class T, class E>
Result<T, AppError> as_command(Result<T, E> r) {
  if (!r) return fail(AppError::from(std::move(r).error()));
  return std::move(*r);
}

}  // namespace

void register_consent_commands(Registry& registry) {
  namespace consent = ai::consent;
  registry.add("ai_set_consent", Mode::Sync, {"lib_path", "consented"},
               [](const std::string& lib_path, bool consented) {
                 return as_command(consent::set_consent(lib_path, consented));
               });
  // Names pair with the lambda's parameters by position. Four of them share one type, so swapping
  // two would still compile and store values under the wrong keys.
  registry.add("ai_update_settings", Mode::Sync,
               {"lib_path", "default_provider", "ollama_endpoint", "lmstudio_endpoint", "milm_endpoint",
                "selected_model"},
               [](const std::string& lib_path, std::optional<ai::types::Provider> default_provider,
                  std::optional<std::string> ollama_endpoint, std::optional<std::string> lmstudio_endpoint,
                  std::optional<std::string> milm_endpoint, std::optional<std::string> selected_model) {
                 return as_command(consent::update_settings(
                     lib_path, consent::SettingsChange{.default_provider = std::move(default_provider),
                                                       .ollama_endpoint = std::move(ollama_endpoint),
                                                       .lmstudio_endpoint = std::move(lmstudio_endpoint),
                                                       .milm_endpoint = std::move(milm_endpoint),
                                                       .selected_model = std::move(selected_model)}));
               });
  // lib_path serves the migration alone; the list itself belongs to the user.
  registry.add("ai_get_fallback_models", Mode::Sync, {"lib_path"}, [](const std::string& lib_path) {
    return as_command(consent::load_fallback_models(lib_path));
  });
  registry.add("ai_set_fallback_models", Mode::Sync, {"models"}, [](std::vector<consent::FallbackModel> models) {
    return as_command(consent::save_fallback_models(std::move(models)));
  });
}

}  // namespace lorvix::commands
