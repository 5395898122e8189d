// The conversions of an index failure: a database another connection holds
// is the file event "locked" whatever code and form the caller gives, any
// other failure keeps the caller's code in the caller's form.
#include "app/index/error.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace lorvix::index {
namespace {

using Form = CodedError::Form;

TEST(IndexError, ABusyIndexIsLockedWhateverTheCallersCode) {
  struct Case {
    int sqlite_code;
    std::string_view code;
    Form form;
    std::string text;  // as the caller writes it
    std::string app_code;
  };
  const Case cases[] = {
      {SQLITE_BUSY, "E-CMD-IO", Form::bracket, "E-FILE-LOCKED: 打开题库索引失败: database is locked", "E-FILE-LOCKED"},
      {SQLITE_LOCKED, "E-MCP-IO", Form::colon, "E-FILE-LOCKED: 打开题库索引失败: database is locked", "E-FILE-LOCKED"},
      {SQLITE_BUSY, "", Form::colon, "E-FILE-LOCKED: 打开题库索引失败: database is locked", "E-FILE-LOCKED"},
      {SQLITE_CANTOPEN, "E-CMD-IO", Form::bracket, "[E_CMD_IO] 打开题库索引失败: database is locked", "E-CMD-IO"},
      {SQLITE_IOERR, "E-MCP-IO", Form::colon, "E-MCP-IO: 打开题库索引失败: database is locked", "E-CMD-IO"},
      {0, "", Form::colon, "打开题库索引失败: database is locked", "E-CMD-IO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = Error{"database is locked", c.sqlite_code}.context("打开题库索引失败: ");
    const CodedError made = coded(e, c.code, c.form);
    EXPECT_EQ(made.text(), c.text);
    EXPECT_EQ(to_app_error(made).code(), c.app_code);
    const bool busy = e.busy();
    EXPECT_EQ(to_app_error(std::move(e)).code(), busy ? "E-FILE-LOCKED" : "E-CMD-IO");
  }
}

}  // namespace
}  // namespace lorvix::index
