// Codes, retry flags and Chinese texts of the sign-in error kinds.
#include "app/auth/oauth_error.hpp"

#include <fmt/format.h>

namespace lorvix::oauth {

// The views point at string literals and so outlive the error object.
std::string_view LogtoError::code() const {
  switch (kind) {
    case Kind::Unauthorized: return "E-EXT-LOGTO-401";
    case Kind::Network: return "E-EXT-LOGTO-NETWORK";
    case Kind::Timeout: return "E-EXT-LOGTO-TIMEOUT";
    case Kind::Server: return "E-EXT-LOGTO-500";
    case Kind::State: return "E-EXT-LOGTO-STATE";
    case Kind::Cancelled: return "E-EXT-LOGTO-CANCELLED";
    case Kind::Callback: return "E-EXT-LOGTO-CALLBACK";
    case Kind::Parse: return "E-EXT-LOGTO-PARSE";
    case Kind::Signature: return "E-EXT-LOGTO-SIG";
    case Kind::Jwks: return "E-EXT-LOGTO-JWKS";
    case Kind::Unknown: return "E-EXT-LOGTO-UNKNOWN";
  }
  // Reached only by a value outside the enumerators; it is then treated like Unknown.
  return "E-EXT-LOGTO-UNKNOWN";
}

// Unknown is not retryable, so a 429 from the token endpoint, which maps to Unknown, is not
// offered for retry.
bool LogtoError::retryable() const {
  return kind == Kind::Network || kind == Kind::Timeout || kind == Kind::Server || kind == Kind::Jwks;
}

// For Unauthorized with "invalid_target" the result is the kind's text followed by
// "（error=invalid_target）"; without a code the text stands alone.
std::string LogtoError::display_zh() const {
  std::string text = text_zh();
  if (!oauth_error.empty()) text += "（error=" + oauth_error + "）";
  return text;
}

// Kinds whose text ends in a colon append `detail`; the others ignore it, so a detail given to
// Timeout, for example, is not shown.
std::string LogtoError::text_zh() const {
  switch (kind) {
    case Kind::Unauthorized: return "登录凭证无效或已过期，请重新登录";
    case Kind::Network: return "网络异常：" + detail;
    case Kind::Timeout: return "登录请求超时，请检查网络后重试";
    case Kind::Server: return "登录服务异常，请稍后重试";
    case Kind::State: return "登录回调校验失败，请重新发起登录";
    case Kind::Cancelled: return "已取消登录";
    case Kind::Callback: return "登录回调数据异常：" + detail;
    case Kind::Parse: return "登录数据解析失败：" + detail;
    case Kind::Signature: return "登录凭证签名/发行方校验失败：" + detail;
    case Kind::Jwks: return "登录凭证信任链暂不可用：" + detail;
    case Kind::Unknown: return "未知登录错误：" + detail;
  }
  return "未知登录错误：" + detail;
}

std::string LogtoError::to_string() const { return fmt::format("[{}] {}", code(), display_zh()); }

AppError to_app_error(LogtoError e) {
  // One code feeds both the error and its message key, so the translations must follow a change to
  // code().
  std::string_view code = e.code();
  return AppError::external(error::Provider::Logto, code, "errors.logto." + error::code_slug(code), e.retryable(),
                            e.display_zh());
}

}  // namespace lorvix::oauth
