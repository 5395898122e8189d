// The key pages are the providers' own pages for creating or finding a key.
#include "app/ai/commands.hpp"

#include <array>
#include <utility>

#include "app/ai/consent.hpp"
#include "app/ai/custom_provider.hpp"
#include "app/ai/key_commands.hpp"
#include "app/ai/settings_view.hpp"

namespace lorvix::ai::commands {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kKeyPages{{
    {"openai", "https://platform.openai.com/api-keys"},
    {"anthropic", "https://console.anthropic.com/settings/keys"},
    {"gemini", "https://aistudio.google.com/app/apikey"},
    {"deepseek", "https://platform.deepseek.com/api_keys"},
    {"qwen", "https://help.aliyun.com/zh/model-studio/get-api-key"},
    {"zhipu", "https://open.bigmodel.cn/usercenter/apikeys"},
    {"kimi_cn", "https://platform.moonshot.cn/console/api-keys"},
    {"kimi_intl", "https://platform.moonshot.ai/console/api-keys"},
    {"milm", "https://platform.xiaomimimo.com/"},
    {"mathpix", "https://console.mathpix.com/"},
    {"mineru_saas", "https://mineru.net/apiManage/token"},
}};

constexpr std::string_view kCode = "E-CMD-PROVIDER-KEY-URL";
constexpr std::string_view kMessageKey = "errors.cmd.io";

}  // namespace

std::optional<std::string_view> key_page_url(std::string_view provider) {
  for (const auto& [ident, url] : kKeyPages)
    if (ident == provider) return url;
  return std::nullopt;
}

Result<void, AppError> open_provider_key_url(const std::string& provider, url_opener::State& opener) {
  auto url = key_page_url(provider);
  if (!url) return fail(AppError::command(kCode, kMessageKey, "未知 provider key 引导链接 action：" + provider));
  if (!opener.opener) return fail(AppError::command(kCode, kMessageKey, "打开 provider key 页面失败：没有可用的打开方式"));
  if (auto opened = opener.opener->open(*url); !opened)
    return fail(AppError::command(kCode, kMessageKey, "打开 provider key 页面失败：" + opened.error()));
  return {};
}

}  // namespace lorvix::ai::commands

namespace lorvix::commands {

void register_ai_commands(Registry& registry) {
  // Off the window's thread: the opener waits for its verdict.
  registry.add("open_provider_key_url", Mode::Async, {"provider", "opener"}, ai::commands::open_provider_key_url);
  register_consent_commands(registry);
  register_custom_provider_commands(registry);
  register_key_commands(registry);
  register_settings_view_commands(registry);
}

}  // namespace lorvix::commands
