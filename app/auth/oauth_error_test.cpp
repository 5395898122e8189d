// The sign-in error kinds as command errors.
#include "app/auth/oauth_error.hpp"

#include <gtest/gtest.h>

namespace lorvix::error {
namespace {

using nlohmann::json;

// Pins code, text and retry flag for each kind. A new kind needs a row here, since nothing in the
// loop notices a missing one.
TEST(Conversions, Logto) {
  using oauth::LogtoError;
  using K = LogtoError::Kind;
  struct Case { K kind; const char* code; const char* shown; bool retry; };
  const Case cases[] = {
      {K::Unauthorized, "E-EXT-LOGTO-401", "登录凭证无效或已过期，请重新登录", false},
      {K::Network, "E-EXT-LOGTO-NETWORK", "网络异常：d", true},
      {K::Timeout, "E-EXT-LOGTO-TIMEOUT", "登录请求超时，请检查网络后重试", true},
      {K::Server, "E-EXT-LOGTO-500", "登录服务异常，请稍后重试", true},
      {K::State, "E-EXT-LOGTO-STATE", "登录回调校验失败，请重新发起登录", false},
      {K::Cancelled, "E-EXT-LOGTO-CANCELLED", "已取消登录", false},
      {K::Callback, "E-EXT-LOGTO-CALLBACK", "登录回调数据异常：d", false},
      {K::Parse, "E-EXT-LOGTO-PARSE", "登录数据解析失败：d", false},
      {K::Signature, "E-EXT-LOGTO-SIG", "登录凭证签名/发行方校验失败：d", false},
      {K::Jwks, "E-EXT-LOGTO-JWKS", "登录凭证信任链暂不可用：d", true},
      {K::Unknown, "E-EXT-LOGTO-UNKNOWN", "未知登录错误：d", false},
  };
  for (const auto& c : cases) {
    // An expected text ending in "：d" marks a kind that shows its detail; the others are built
    // with an empty one.
    bool has_detail = std::string(c.shown).ends_with("：d");
    json j = AppError::from(LogtoError::of(c.kind, has_detail ? "d" : "")).to_json();
    // Compares whole objects, so an added or missing member fails too. "status" is null even for
    // the 401 and 500 kinds, whose numbers appear in the code text alone.
    EXPECT_EQ(j, (json{{"kind", "external"}, {"provider", "logto"}, {"status", nullptr}, {"code", c.code},
                       {"messageKey", "errors.logto." + code_slug(c.code)}, {"retryable", c.retry},
                       {"detail", c.shown}}));
  }
  // Cancelled has neither detail nor OAuth code, so this shows the bare "[code] text" form.
  EXPECT_EQ(LogtoError::of(K::Cancelled).to_string(), "[E-EXT-LOGTO-CANCELLED] 已取消登录");
}

}  // namespace
}  // namespace lorvix::error
