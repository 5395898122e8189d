/*
 * Loads and saves a library's choice of OCR provider as strict JSON, and gives the settings their
 * interface form. load parses the text, takes out a provider of an unknown kind, and only then
 * reads the fields, because the field reader would reject that provider. If one was taken out,
 * load saves the cleaned settings before it attaches the notice to its result. save builds its own
 * copy without the notice, so the notice lives in that one result only.
 */
#include "app/ocr/settings.hpp"

#include "app/ocr/index_file.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::ocr::settings {

namespace {

using types::OcrProvider;

json_strict::ReadResult<> read_active(const json_strict::Value& v, std::optional<OcrProvider>& out) {
  if (v.get().is_null()) {
    out.reset();
    return {};
  }
  auto provider = types::read_provider(v.get());
  if (!provider) return fail(json_strict::Error::custom(std::move(provider).error()));
  out = std::move(*provider);
  return {};
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, OcrSettings& out) {
  std::optional<std::string> stored_notice;  // read like any field, then ignored
  json_strict::ObjectReader r(v, "struct OcrSettings");
  r.optional("active_provider", out.active_provider, read_active);
  // Reading it into a local still checks its type: a number here fails the whole load, while a
  // string is dropped.
  r.optional("removed_provider_notice", stored_notice);
  return r.finish();
}

// Has to list every kind that read_provider accepts. An entry of a listed kind that does not read,
// such as "custom" without a name, is then a load error; an unlisted kind would be erased from the
// file as removed.
bool known_kind(std::string_view kind) { return kind == "mineru_saas" || kind == "mathpix" || kind == "custom"; }

// The kind of a stored provider that the system no longer offers, taken out
// of the document (its value becomes null); none in every other case.
std::optional<std::string> take_removed_kind(nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto active = doc.find("active_provider");
  if (active == doc.end() || types::read_provider(*active) || !active->is_object()) return std::nullopt;
  auto kind = active->find("kind");
  if (kind == active->end() || !kind->is_string() || known_kind(kind->get_ref<const std::string&>())) return std::nullopt;
  // Copied first, since kind points into the value that the next line overwrites.
  std::string removed = kind->get<std::string>();
  *active = nullptr;
  return removed;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OcrSettings& s) {
  j = nlohmann::ordered_json::object();
  // The key is written even without a provider, as null.
  j["active_provider"] = s.active_provider ? nlohmann::ordered_json(*s.active_provider) : nlohmann::ordered_json();
  if (s.removed_provider_notice) j["removed_provider_notice"] = *s.removed_provider_notice;
}

Result<OcrSettings, CodedError> load(const fs::path& root) {
  auto text = index_file::read(root, kFileName);
  if (!text) return fail(std::move(text).error().context("读取 ocr-settings.json 失败："));
  // No text means no file. An empty file does have a text, and fails in the parser below.
  if (!*text) return OcrSettings{};
  auto parsed = json_strict::Document::parse(**text);
  if (!parsed) return fail(CodedError::plain("解析 ocr-settings.json 失败：" + parsed.error().text()));
  nlohmann::json doc = std::move(*parsed).take();
  std::optional<std::string> removed = take_removed_kind(doc);

  OcrSettings settings;
  if (auto read = read_value(json_strict::Value(doc), settings); !read)
    return fail(CodedError::plain("解析 ocr-settings.json 失败：" + read.error().text()));
  if (!removed) return settings;
  // If this fails, load returns the error and no notice, so the kind is not reported as dropped
  // while the file may still hold it.
  TRY(save(root, settings));
  settings.removed_provider_notice = std::move(removed);
  return settings;
}

Result<void, CodedError> save(const fs::path& root, const OcrSettings& settings) {
  // Without the notice: it belongs to one reply, not to the file.
  return index_file::write(root, kFileName, OcrSettings{settings.active_provider, std::nullopt},
                           {.folder = "创建 .index 目录失败：", .serialise = "序列化设置失败：", .write = "原子写设置失败："});
}

}  // namespace lorvix::ocr::settings
