// Rich-render failures as command errors.
#include "app/render/error.hpp"

#include <gtest/gtest.h>

namespace lorvix::error {
namespace {

using nlohmann::json;

TEST(Conversions, Render) {
  using render::RichRenderError;
  // The code before the colon selects the message key, and only the text after it remains as the
  // detail.
  json plain = AppError::from(RichRenderError{RichRenderError::Message{"E-CMD-RENDER-SANDBOX-UNAVAILABLE: 无沙箱"}})
                   .to_json();
  EXPECT_EQ(plain["messageKey"], "errors.cmd.renderSandboxUnavailable");
  EXPECT_EQ(plain["detail"], "无沙箱");

  json compile = AppError::from(RichRenderError{RichRenderError::Compile{
                                    "编译失败", {{"未定义的命令", 3}, {"缺少 }", 0}}}})
                     .to_json();
  // Comparing the whole object also catches an extra key, so this pins that `timed_out` stays out
  // of the JSON. The diagnostic without a known line keeps its 0 instead of being dropped.
  EXPECT_EQ(compile, (json{{"kind", "command"}, {"code", "E-CMD-RENDER-FAILED"},
                           {"messageKey", "errors.cmd.renderFailed"}, {"detail", "编译失败"},
                           {"context", {{"diagnostics", json::array({{{"line", 3}, {"message", "未定义的命令"}},
                                                                      {{"line", 0}, {"message", "缺少 }"}}})}}}}));

  json unsupported =
      AppError::from(RichRenderError{RichRenderError::TypstUnsupported{"不支持 \\foo", "unsupported_macro"}})
          .to_json();
  EXPECT_EQ(unsupported["code"], "E-CMD-RENDER-FAILED");
  // Indexing a non-const json object by a missing key yields null, so this holds whether the
  // context is absent or null.
  EXPECT_TRUE(unsupported["context"].is_null());
  EXPECT_EQ(unsupported["detail"], "Typst 引擎暂不支持该片段（不支持 \\foo），应回退 XeLaTeX 渲染");
}

}  // namespace
}  // namespace lorvix::error
