#include "app/base/os/io_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace lorvix::os {
namespace {

TEST(IoError, InASentenceTheSystemsErrorReadsAsTheInterfaceSaysIt) {
  EXPECT_EQ(IoError::from_errno(ENOTDIR).message, "Not a directory（系统错误 20）");
  EXPECT_EQ(errno_text(EROFS), "Read-only file system（系统错误 30）");
  EXPECT_EQ(IoError::from_errno(ENOTDIR).parenthesized(), "（系统错误 20：Not a directory）");
  EXPECT_EQ(IoError::from_code(std::make_error_code(std::errc::no_such_file_or_directory)).parenthesized(),
            "（系统错误 2：No such file or directory）");
  // A text of the program's own has no system error to name.
  EXPECT_EQ(IoError::invalid_input("名称含控制字符").parenthesized(), "（名称含控制字符）");
}

}  // namespace
}  // namespace lorvix::os
