// Libraries opened at run time: a function bound and called, and the errors
// that name what was missing.
#include "app/base/os/shared_library.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scratch.hpp"

namespace lorvix::os {
namespace {

using ::testing::HasSubstr;

TEST(SharedLibrary, BindsAFunctionAndNamesWhatIsMissing) {
  auto zlib = SharedLibrary::open("libz.so.1");
  ASSERT_TRUE(zlib) << zlib.error().text();
  const char* (*version)() = nullptr;
  ASSERT_TRUE(zlib->bind(version, "zlibVersion"));
  // Just the major version is compared, so a newer 1.x library passes as well.
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");

  const char* (*absent)() = nullptr;
  auto unbound = zlib->bind(absent, "no_such_function");
  ASSERT_FALSE(unbound);
  // bind() returns before its assignment when find() fails, so the slot keeps the null it had.
  EXPECT_EQ(absent, nullptr);
  EXPECT_THAT(unbound.error().text(), HasSubstr("cannot load libz.so.1: "));
  EXPECT_THAT(unbound.error().detail, HasSubstr("no_such_function"));

  test_support::TempDir dir;
  test_support::write_bytes(dir / "not-a-library.so", "text");
  // Two failures of different kinds: a name the loader's search does not find, and a file that
  // exists but holds plain text.
  for (const std::string& name : {std::string("libno-such-library.so.9"), (dir / "not-a-library.so").string()}) {
    auto missing = SharedLibrary::open(name);
    ASSERT_FALSE(missing) << name;
    // The error repeats the name as it was given to open(), for the second case the full path.
    EXPECT_EQ(missing.error().library, name);
    EXPECT_FALSE(missing.error().detail.empty()) << name;
  }
}

}  // namespace
}  // namespace lorvix::os
