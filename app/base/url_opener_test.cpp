// The xdg-open opener against a stand-in program on PATH that records its
// arguments: the address arrives as one argument, untouched by any shell.
#include "app/base/url_opener.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/budgets.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::url_opener {
namespace {

namespace fs = std::filesystem;

class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    if (const char* old = ::getenv("PATH")) saved_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(XdgOpen, HandsTheAddressOverAsOneArgument) {
  test_support::TempDir dir;
  const fs::path seen = dir / "seen";
  test_support::write_bytes(dir / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + seen.string() +
                                                  ".tmp' && mv '" + seen.string() + ".tmp' '" + seen.string() + "'\n");
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const std::string url = "https://example.test/keys?a=1&b=$(touch " + (dir / "pwned").string() + ");echo 'x' \"y\"";
  {
    ScopedPath path(dir.path().string() + ":/usr/bin:/bin");
    auto opened = XdgOpen().open(url);
    ASSERT_TRUE(opened) << opened.error();
  }
  // The opener is detached: wait for it to write what it was given.
  test_support::wait_until([&] { return fs::exists(seen); }, test_support::budget::kProcessExit);
  EXPECT_EQ(test_support::read_bytes(seen), "1|" + url);
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  fs::remove(dir / "xdg-open");
  ScopedPath path(dir.path().string());
  auto missing = XdgOpen().open("https://example.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "未找到 xdg-open");
}

}  // namespace
}  // namespace lorvix::url_opener
