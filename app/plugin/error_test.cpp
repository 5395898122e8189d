/*
 * Checks that turning an Error directly into an AppError gives the same JSON as parsing the
 * Error's text, for the plugin kinds and for passed-on causes in plain, bracket and colon form.
 */
#include "app/plugin/error.hpp"

#include <gtest/gtest.h>

namespace lorvix::plugin {
namespace {

// The command error of each failure is the one its text always made.
TEST(PluginError, BecomesTheCommandErrorItsTextStandsFor) {
  // The trap detail begins with a space, so both routes must treat leading blanks alike.
  const Error cases[] = {
      Error::manifest("插件 p 无 backend 声明"),
      Error::io("写 registry.json 失败：disk full"),
      Error::not_found("插件 p 未安装"),
      Error::perm_denied("kv_get 需要 kv.readwrite 权限"),
      Error::timeout("插件 p 调用 f 超时（超过 5s）：timeout"),
      Error::trap(" 插件返回值缺少 content 字段"),
      Error::kv("写入失败：x"),
      Error::net("请求 u 失败：y"),
      Error::plain("非法 id（仅允许小写字母/数字/连字符）：A"),
      Error::passed(CodedError::bracket("E-FILE-MISSINGID", "新内容的 META id 是 `other`")),
      Error::passed(CodedError::colon("E-FILE-LOCKED", "busy")),
      Error::lock(AppError::command("E-CMD-LOCK", "errors.cmd.lock", "题库锁已被污染：poisoned")),
  };
  for (const Error& e : cases) {
    EXPECT_EQ(to_app_error(e).to_json(), AppError::from(e.text()).to_json()) << e;
    EXPECT_EQ(e.coded().text(), e.text());
  }
  // The loop only compares two routes with each other; these literals pin the actual prefix and
  // separator.
  EXPECT_EQ(Error::not_found("插件 p 未安装").text(), "E-PLUGIN-NOT-FOUND: 插件 p 未安装");
  EXPECT_EQ(Error::lock(AppError::command("E-CMD-LOCK", "errors.cmd.lock", "d")).text(), "E-CMD-LOCK: d");
}

}  // namespace
}  // namespace lorvix::plugin
