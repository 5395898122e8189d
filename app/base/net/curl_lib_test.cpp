// The process's libcurl table, and what a library that is not libcurl answers.
#include "app/base/net/curl_lib.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lorvix::curl_lib {
namespace {

using ::testing::HasSubstr;

TEST(CurlLib, LoadsOnceAndRefusesALibraryWithoutCurlsFunctions) {
  auto first = load();
  ASSERT_TRUE(first) << first.error().text();
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(&api(), *first);

  auto zlib = os::SharedLibrary::open("libz.so.1");
  ASSERT_TRUE(zlib);
  auto refused = resolve(*zlib);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("libz.so.1"));
  EXPECT_THAT(refused.error().detail, HasSubstr("curl_global_init"));
}

}  // namespace
}  // namespace lorvix::curl_lib
