// The library error converts to the same command error its text always
// converted to, and app_config's errors likewise.
#include "app/storage/library_error.hpp"

#include <gtest/gtest.h>

#include "app/storage/app_config.hpp"

namespace lorvix::library {
namespace {

TEST(LibraryError, ConvertsAsItsTextDid) {
  using Code = Error::Code;
  const Error cases[] = {
      Error::io("目录不存在：/x"),
      Error{{}, Code::dir_not_empty, "位置下已存在同名非空文件夹（/x/a.library），继续会把其中内容并入新题库"},
      Error{{}, Code::migrate_failed, "库路径没有父目录"},
      Error{{}, Code::migrate_rollback_failed, "新库换入失败（a），回滚也失败（b）"},
  };
  for (const Error& e : cases) {
    EXPECT_EQ(to_app_error(e).to_json(), AppError::from(e.text()).to_json()) << e.text();
    EXPECT_EQ(coded(e), CodedError::of_text(e.text())) << e.text();
  }
  EXPECT_EQ(cases[1].text(), "E-LIB-DIR-NOT-EMPTY: " + cases[1].detail);
  EXPECT_EQ(cases[0].text(), cases[0].detail);
  EXPECT_EQ(Error::io("b").context("a：").text(), "a：b");
  EXPECT_EQ((Error{{}, Code::migrate_failed, "b"}.context("a：")), (Error{{}, Code::migrate_failed, "a：b"}));
}

TEST(AppConfigError, ConvertsAsItsTextDid) {
  using Kind = app_config::Error::Kind;
  const app_config::Error cases[] = {
      {.kind = Kind::unset},
      {.kind = Kind::read, .name = "mcp-settings.json", .detail = "Permission denied（系统错误 13）"},
      {.kind = Kind::create_dir, .detail = "No space left on device（系统错误 28）"},
      {.kind = Kind::write, .detail = "Read-only file system（系统错误 30）"},
  };
  EXPECT_EQ(cases[0].text(), "app config 目录未初始化");
  EXPECT_EQ(cases[1].text(), "读取 mcp-settings.json 失败：Permission denied（系统错误 13）");
  for (const auto& e : cases) EXPECT_EQ(to_app_error(e).to_json(), AppError::from(e.text()).to_json()) << e.text();
}

}  // namespace
}  // namespace lorvix::library
