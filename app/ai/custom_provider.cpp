// The custom-provider file, its commands and the chat call of a custom provider.
#include "app/ai/custom_provider.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/ai/endpoint_binding.hpp"
#include "app/ai/key.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/providers/openai_compatible.hpp"
#include "app/base/os/file.hpp"
#include "app/commands/registry.hpp"
#include "app/logging/log.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::custom_provider {

namespace {

// Keeps a library's providers as one JSON array and builds each operation on a fresh read of it.
// read_list loads the array and repairs idents; list turns its failure into a logged empty list,
// while list_for_change hands it back as an error. upsert and remove take the second path, edit
// the vector in memory and give the whole of it to write_all; invoke_custom takes the first and
// then calls the service. Entries are matched by the ident derived from the name, not by the name.
// The commands at the end pass arguments through and convert errors.
constexpr std::string_view kLogTarget = "lorvix::ai::custom_provider";

using Provider = types::Provider;
using error::AiError;

fs::path file_path(const fs::path& root) { return root / ".index" / kFileName; }

// Different names can give one ident: "My GPT" and "my gpt" both become "custom:my-gpt" and so
// count as the same provider.
std::string ident_of(std::string_view name) { return Provider::custom(std::string(name)).ident(); }

// These spellings must stay equal to those in format_text; otherwise a file saved by write_all
// would fail its next read.
json_strict::ReadResult<> read_format(const json_strict::Value& v, ApiFormat& out) {
  return json_strict::read_enum(v, out,
                                {{"openai_compatible", ApiFormat::OpenaiCompatible},
                                 {"anthropic_compatible", ApiFormat::AnthropicCompatible},
                                 {"raw_http", ApiFormat::RawHttp}});
}

std::string_view format_text(ApiFormat f) {
  switch (f) {
    case ApiFormat::OpenaiCompatible: return "openai_compatible";
    case ApiFormat::AnthropicCompatible: return "anthropic_compatible";
    case ApiFormat::RawHttp: return "raw_http";
  }
  // Reached only by a value outside the enum, since the switch returns for each enumerator.
  return "openai_compatible";
}

// The file's list, or why it cannot be had (with the log text's words).
enum class Fault : std::uint8_t { Read, Parse };
// Holds the bare reason; failure_text adds the wording chosen by fault, so the log line of list
// and the error of list_for_change read alike.
struct ListFailure {
  Fault fault;
  std::string text;
};

Result<std::vector<CustomProviderConfig>, ListFailure> read_list(const fs::path& root) {
  auto text = os::read_text(file_path(root));
  if (!text) {
    // A library without the file simply has no providers yet, which lets the first upsert start
    // from an empty list. Other read errors stay errors.
    if (text.error().code == std::errc::no_such_file_or_directory) return std::vector<CustomProviderConfig>{};
    return fail(ListFailure{Fault::Read, text.error().message});
  }
  // The array is read as a whole: one entry without "model" fails the entire list, not just that
  // entry.
  auto parsed = json_strict::read<std::vector<CustomProviderConfig>>(*text);
  if (!parsed) return fail(ListFailure{Fault::Parse, parsed.error().text()});
  for (auto& entry : *parsed) {
    // The name wins over the stored ident. The repair is made in memory only; the file keeps the
    // old ident until the next write_all.
    std::string derived = ident_of(entry.name);
    if (derived == entry.ident) continue;
    log::warn(kLogTarget, fmt::format("[ai::custom_provider] 配置里 ident 与 name 不一致（{} vs 由 name 推出的 {}），以 name 为准",
                                      entry.ident, derived));
    // Moved only after the warning has used it.
    entry.ident = std::move(derived);
  }
  return std::move(*parsed);
}

std::string failure_text(const ListFailure& f) {
  return f.fault == Fault::Read ? fmt::format("读 {} 失败：{}", kFileName, f.text)
                                : fmt::format("{} 解析失败：{}", kFileName, f.text);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file and in command replies. The JSON library finds this function by argument type when
// write_all calls push_back.
void to_json(nlohmann::ordered_json& j, const CustomProviderConfig& c) {
  j = nlohmann::ordered_json::object();
  j["name"] = c.name;
  j["ident"] = c.ident;
  j["base_url"] = c.base_url;
  j["model"] = c.model;
  j["api_format"] = format_text(c.api_format);
}

// ident must be present even though its value is recomputed later. Unknown extra fields are
// accepted, but an unknown format word such as "grpc" fails the read.
json_strict::ReadResult<> read_value(const json_strict::Value& v, CustomProviderConfig& out) {
  json_strict::ObjectReader r(v, "struct CustomProviderConfig");
  r.required("name", out.name);
  r.required("ident", out.ident);
  r.required("base_url", out.base_url);
  r.required("model", out.model);
  r.required("api_format", out.api_format, read_format);
  return r.finish();
}

std::vector<CustomProviderConfig> list(const fs::path& root) {
  auto providers = read_list(root);
  if (providers) return std::move(*providers);
  log::warn(kLogTarget, "[ai::custom_provider] " + failure_text(providers.error()));
  return {};
}

Result<std::vector<CustomProviderConfig>, CodedError> list_for_change(const fs::path& root) {
  auto providers = read_list(root);
  if (!providers) return fail(CodedError::plain(failure_text(providers.error())));
  return std::move(*providers);
}

Result<void, CodedError> write_all(const fs::path& root, const std::vector<CustomProviderConfig>& providers) {
  std::error_code ec;
  // An existing directory is not an error here, so this can run before every write.
  fs::create_directories(root / ".index", ec);
  if (ec) return fail(CodedError::plain("建 .index 目录失败：" + os::IoError::from_code(ec).message));
  std::string bytes;
  // dump throws on a string that is not valid UTF-8. All bytes are produced before the file is
  // touched, so such a failure leaves the old file as it was.
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const auto& p : providers) doc.push_back(p);
    bytes = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(CodedError::plain(fmt::format("序列化 custom 失败：{}", e.what())));
  }
  if (auto written = os::atomic_write(file_path(root), bytes); !written)
    return fail(CodedError::plain("原子写 custom 失败：" + written.error().message));
  return {};
}

Result<CustomProviderConfig, CodedError> upsert(const fs::path& root, CustomProviderConfig config) {
  // Cleaning comes before the checks, so a name of blanks or a URL of " /// " counts as empty. The
  // order of the checks decides which message an input with several faults gets.
  config.name = std::string(utf8::trim(config.name));
  config.model = std::string(utf8::trim(config.model));
  config.base_url = endpoint_binding::normalize(config.base_url);
  if (config.name.empty()) return fail(CodedError::plain("Custom provider name 不能为空"));
  if (config.base_url.empty()) return fail(CodedError::plain("Custom provider baseURL 不能为空"));
  if (!config.base_url.starts_with("http://") && !config.base_url.starts_with("https://"))
    return fail(CodedError::plain("Custom provider baseURL 必须以 http:// 或 https:// 开头"));
  if (config.model.empty()) return fail(CodedError::plain("Custom provider model 不能为空"));
  // Overwrites whatever ident the caller sent.
  config.ident = ident_of(config.name);

  auto providers = TRY(list_for_change(root));
  auto same = std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.ident == config.ident; });
  // Assigning in place keeps the entry's position in the list. config is copied, not moved,
  // because it is returned below in its stored form.
  if (same != providers.end()) *same = config;
  else providers.push_back(config);
  TRY(write_all(root, providers));
  return config;
}

Result<void, CodedError> remove(const fs::path& root, std::string_view ident) {
  auto providers = TRY(list_for_change(root));
  auto found = std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.ident == ident; });
  if (found == providers.end()) return fail(CodedError::plain(fmt::format("未找到 ident={} 的 Custom provider", ident)));
  // Built before the erase, which invalidates the iterator found.
  const Provider provider = Provider::custom(found->name);
  std::erase_if(providers, [&](const auto& p) { return p.ident == ident; });
  // The file comes first: if this write fails, the function returns with the keys untouched, so a
  // provider that is still listed keeps its key.
  TRY(write_all(root, providers));
  // Neither outcome changes the result, and a failure here does not stop the next step.
  warn_on_clear_failure("API key", key::clear_key(provider));
  warn_on_clear_failure("endpoint 绑定", key::clear_endpoint_binding(provider));
  return {};
}

void warn_on_clear_failure(std::string_view what, const Result<void, CodedError>& outcome) {
  if (!outcome) log::warn(kLogTarget, fmt::format("[ai::custom_provider] 清 {} 失败：{}", what, outcome.error().text()));
}

Result<types::CallResponse, AiError> invoke_custom(const fs::path& root, const types::CallRequest& request,
                                                   std::optional<std::string_view> api_key) {
  if (request.provider.kind != Provider::Kind::Custom)
    return fail(AiError::of(AiError::Kind::Unknown, "invoke_custom 只处理 Custom 变体"));
  const std::string ident = request.provider.ident();
  // An unreadable file ends as "not found" below; the real reason is only in the log.
  auto providers = list(root);
  auto found = std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.ident == ident; });
  if (found == providers.end())
    return fail(AiError::of(AiError::Kind::Unknown, "未找到 Custom provider: " + request.provider.name));
  // Runs before any request, so a changed base URL is refused before the key is sent. It also
  // precedes the format check, so a call in another format can still store a binding.
  if (auto guarded = endpoint_binding::guard(key_service(), ident, found->base_url, api_key); !guarded)
    return fail(AiError::of(AiError::Kind::EndpointChanged, std::move(guarded).error().text));
  // The request is const, so the default model goes into a copy. A model that is not blank is
  // passed on unchanged.
  types::CallRequest copy = request;
  if (utf8::trim(copy.model).empty()) copy.model = found->model;
  if (found->api_format != ApiFormat::OpenaiCompatible) return fail(AiError::of(AiError::Kind::Unimplemented));
  return providers::openai_compatible::invoke(copy, api_key, found->base_url);
}

}  // namespace lorvix::ai::custom_provider

namespace lorvix::commands {

void register_custom_provider_commands(Registry& registry) {
  namespace custom = ai::custom_provider;
  // list cannot fail, so this command returns the plain vector and has no error to convert.
  registry.add("ai_custom_list", Mode::Sync, {"lib_path"},
               [](const std::string& lib_path) { return custom::list(lib_path); });
  registry.add("ai_custom_upsert", Mode::Sync, {"lib_path", "config"},
               [](const std::string& lib_path, custom::CustomProviderConfig config) -> Result<custom::CustomProviderConfig, AppError> {
                 auto saved = custom::upsert(lib_path, std::move(config));
                 if (!saved) return fail(AppError::from(saved.error()));
                 return std::move(*saved);
               });
  registry.add("ai_custom_delete", Mode::Sync, {"lib_path", "ident"},
               [](const std::string& lib_path, const std::string& ident) -> Result<void, AppError> {
                 auto removed = custom::remove(lib_path, ident);
                 if (!removed) return fail(AppError::from(removed.error()));
                 return {};
               });
}

}  // namespace lorvix::commands
