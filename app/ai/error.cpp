// Codes, retry flags and Chinese texts of the AI error kinds.
#include "app/ai/error.hpp"

namespace lorvix::ai::error {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new Kind. The return after it serves values outside the enumeration. Each code is a string
// literal, so the view outlives the AiError.
std::string_view AiError::code() const {
  switch (kind) {
    case Kind::Unauthorized: return "E-EXT-AI-401";
    case Kind::RateLimited: return "E-EXT-AI-429";
    case Kind::ServerError: return "E-EXT-AI-500";
    case Kind::Timeout: return "E-EXT-AI-TIMEOUT";
    case Kind::QuotaExhausted: return "E-EXT-AI-QUOTA";
    case Kind::ContentFiltered: return "E-EXT-AI-CONTENT_FILTER";
    case Kind::EmptyResponse: return "E-EXT-AI-EMPTY_RESPONSE";
    case Kind::OutputTruncated: return "E-EXT-AI-OUTPUT_TRUNCATED";
    case Kind::Network: return "E-EXT-AI-NETWORK";
    case Kind::Disabled: return "E-EXT-AI-DISABLED";
    case Kind::Unimplemented: return "E-EXT-AI-UNIMPLEMENTED";
    case Kind::EndpointChanged: return "E-EXT-AI-ENDPOINT_CHANGED";
    case Kind::Unknown: return "E-EXT-AI-UNKNOWN";
  }
  return "E-EXT-AI-UNKNOWN";
}

// Lists the kinds for which the same call may succeed later; a new kind, like Unknown, is not
// retryable unless added here.
bool AiError::retryable() const {
  return kind == Kind::RateLimited || kind == Kind::ServerError || kind == Kind::Timeout ||
         kind == Kind::Network;
}

// EmptyResponse and EndpointChanged show text as it is, so an empty text gives an empty message;
// Network and Unknown put a prefix before it, and the other kinds ignore it.
std::string AiError::display_zh() const {
  switch (kind) {
    case Kind::Unauthorized: return "API key 无效，请重新填写";
    case Kind::RateLimited: return "provider 速率限制，请稍后重试";
    case Kind::ServerError: return "provider 服务异常，请稍后重试或换 provider";
    case Kind::Timeout: return "调用超时，请检查网络或重试";
    case Kind::QuotaExhausted: return "provider 额度不足，请检查 API 账户余额或切换到 Ollama 本地";
    case Kind::ContentFiltered: return "provider 拒绝处理此内容，建议换 provider";
    case Kind::EmptyResponse: return text;
    case Kind::OutputTruncated:
      return "模型输出已达到本次上限，内容不完整；请缩小导入窗口或提高受控输出预算后重试";
    case Kind::Network: return "网络异常：" + text;
    case Kind::Disabled: return "AI 已在设置中关闭";
    case Kind::Unimplemented: return "该 provider 尚未接入，请等待后续版本";
    case Kind::EndpointChanged: return text;
    case Kind::Unknown: return "未知错误：" + text;
  }
  return "未知错误：" + text;
}

AppError to_app_error(AiError e) {
  std::string_view code = e.code();
  // The slug comes from the code: "E-EXT-AI-CONTENT_FILTER" gives the key
  // "errors.ai.ext_ai_content_filter". Token counts are not passed on.
  return AppError::external(lorvix::error::Provider::Ai, code, "errors.ai." + lorvix::error::code_slug(code),
                            e.retryable(), e.display_zh());
}

}  // namespace lorvix::ai::error
