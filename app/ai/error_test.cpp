// The AI error kinds as command errors.
#include "app/ai/error.hpp"

#include <gtest/gtest.h>

namespace lorvix::error {
namespace {

using nlohmann::json;

// Runs one row per kind through AppError::from and compares the whole JSON object, so an extra or
// missing field fails as well. A new Kind needs its own row to be covered.
TEST(Conversions, Ai) {
  using ai::error::AiError;
  using K = AiError::Kind;
  struct Case { K kind; const char* text; const char* code; const char* shown; bool retry; };
  const Case cases[] = {
      {K::Unauthorized, "", "E-EXT-AI-401", "API key 无效，请重新填写", false},
      {K::RateLimited, "", "E-EXT-AI-429", "provider 速率限制，请稍后重试", true},
      {K::ServerError, "", "E-EXT-AI-500", "provider 服务异常，请稍后重试或换 provider", true},
      {K::Timeout, "", "E-EXT-AI-TIMEOUT", "调用超时，请检查网络或重试", true},
      {K::QuotaExhausted, "", "E-EXT-AI-QUOTA", "provider 额度不足，请检查 API 账户余额或切换到 Ollama 本地", false},
      {K::ContentFiltered, "", "E-EXT-AI-CONTENT_FILTER", "provider 拒绝处理此内容，建议换 provider", false},
      {K::EmptyResponse, "", "E-EXT-AI-EMPTY_RESPONSE", "", false},
      {K::OutputTruncated, "", "E-EXT-AI-OUTPUT_TRUNCATED",
       "模型输出已达到本次上限，内容不完整；请缩小导入窗口或提高受控输出预算后重试", false},
      {K::Network, "", "E-EXT-AI-NETWORK", "网络异常：", true},
      {K::Disabled, "", "E-EXT-AI-DISABLED", "AI 已在设置中关闭", false},
      {K::Unimplemented, "", "E-EXT-AI-UNIMPLEMENTED", "该 provider 尚未接入，请等待后续版本", false},
      {K::EndpointChanged, "端点变了", "E-EXT-AI-ENDPOINT_CHANGED", "端点变了", false},
      {K::Unknown, "HTTP 404", "E-EXT-AI-UNKNOWN", "未知错误：HTTP 404", false},
  };
  for (const auto& c : cases) {
    json j = AppError::from(AiError::of(c.kind, c.text)).to_json();
    // The status stays null even for kinds tied to an HTTP status, such as RateLimited; there the
    // 429 is carried by the code alone.
    EXPECT_EQ(j, (json{{"kind", "external"}, {"provider", "ai"}, {"status", nullptr}, {"code", c.code},
                       {"messageKey", "errors.ai." + code_slug(c.code)}, {"retryable", c.retry},
                       {"detail", c.shown}}));
  }
  // Spells one message key out in full, because the loop builds its expected keys with code_slug
  // and would follow any change in it.
  EXPECT_EQ(AppError::from(AiError::of(K::ContentFiltered)).to_json()["messageKey"],
            "errors.ai.ext_ai_content_filter");
}

}  // namespace
}  // namespace lorvix::error
