/*
 * Turns the provider file into a list of configs and back. Loading reads the text, parses it
 * strictly, leaves out legacy entries, converts the rest and then derives each ident again from
 * its name. Saving builds one JSON array through to_json and replaces the file. The two paths meet
 * when a legacy entry was found, since loading then saves the shortened list before returning it.
 */
#include "app/ocr/custom_provider.hpp"

#include <fmt/format.h>

#include "app/logging/log.hpp"
#include "app/ocr/index_file.hpp"

namespace lorvix::ocr::custom_provider {

namespace {

constexpr std::string_view kLogTarget = "lorvix::ocr::custom_provider";
constexpr std::string_view kLegacyFormat = "aliyun_duguang";

// Looks at api_format alone, because a legacy entry may lack other keys. Anything that is not an
// object answers false and so goes on to read_value, which reports it as an error.
bool is_legacy(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  auto format = entry.find("api_format");
  return format != entry.end() && format->is_string() && format->get_ref<const std::string&>() == kLegacyFormat;
}

CodedError parse_error(std::string_view why) {
  return CodedError::plain(fmt::format("解析 OCR custom provider 失败：{}", why));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OcrCustomProviderConfig& c) {
  // The ordered type keeps insertion order, so these assignments fix the order of the keys in the
  // file.
  j = nlohmann::ordered_json::object();
  j["name"] = c.name;
  j["ident"] = c.ident;
  j["base_url"] = c.base_url;
  j["api_format"] = types::json_value(c.api_format);
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, OcrCustomProviderConfig& out) {
  json_strict::ObjectReader r(v, "struct OcrCustomProviderConfig");
  r.required("name", out.name);
  r.required("ident", out.ident);
  r.required("base_url", out.base_url);
  r.required("api_format", out.api_format);
  return r.finish();
}

Result<std::vector<OcrCustomProviderConfig>, CodedError> list(const fs::path& root) {
  auto text = index_file::read(root, kFileName);
  if (!text) return fail(std::move(text).error().context("读取 OCR custom provider 失败："));
  // Only a missing file counts as empty. A file of zero bytes goes on to the parser and fails
  // there.
  if (!*text) return std::vector<OcrCustomProviderConfig>{};
  auto parsed = json_strict::Document::parse(**text);
  if (!parsed) return fail(parse_error(parsed.error().text()));
  const json_strict::Value array = parsed->root();
  if (!array.get().is_array()) return fail(parse_error(array.invalid_type("a sequence").text()));

  std::vector<OcrCustomProviderConfig> providers;
  bool dropped = false;
  for (const json_strict::Value& entry : array.items()) {
    // Must come before read_value, which would refuse the legacy format name and fail the list.
    if (is_legacy(entry.get())) {
      dropped = true;
      continue;
    }
    OcrCustomProviderConfig config;
    // One bad entry ends the load before any rewrite, so the file stays as it was.
    if (auto read = read_value(entry, config); !read) return fail(parse_error(read.error().text()));
    providers.push_back(std::move(config));
  }
  for (auto& config : providers) {
    // For example, the name "本地 MinerU" with ident "custom:old" gives "custom:mineru" here, and
    // that value replaces the old one in memory.
    std::string derived = types::OcrProvider::custom(config.name).ident();
    if (derived == config.ident) continue;
    log::warn(kLogTarget, fmt::format("[ocr::custom_provider] 配置里 ident 与 name 不一致（{} vs 由 name 推出的 {}），以 name 为准",
                                      config.ident, derived));
    config.ident = std::move(derived);
  }
  // Runs after the repair, so a rewrite also stores repaired idents. Without a dropped entry the
  // mismatch stays on disk and is warned about on the next load too. If the rewrite fails, the
  // load fails with it.
  if (dropped) TRY(write_all(root, providers));
  return providers;
}

Result<void, CodedError> write_all(const fs::path& root, const std::vector<OcrCustomProviderConfig>& providers) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& p : providers) doc.push_back(p);
  return index_file::write(root, kFileName, doc,
                           {.folder = "建 .index 目录失败：",
                            .serialise = "序列化 OCR custom provider 失败：",
                            .write = "原子写 OCR custom provider 失败："});
}

void warn_on_clear_failure(std::string_view what, const Result<void, CodedError>& outcome) {
  if (!outcome)
    log::warn(kLogTarget, fmt::format("[ocr::custom_provider] 清 {} 失败：{}", what, outcome.error().text()));
}

}  // namespace lorvix::ocr::custom_provider
