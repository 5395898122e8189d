// The xdg-open opener against a stand-in program on PATH that records its
// arguments: the address arrives as one argument, untouched by any shell.
#include "app/base/url_opener.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The opener's verdict is waited for: a failing xdg-open is an error at
// once; one that keeps running (a browser in the foreground) has started.
TEST(XdgOpen, SaysWhetherTheOpenerStarted) {
  test_support::TempDir dir;
  const fs::path pid_file = dir / "pid";
  struct Case {
    std::string script;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"exit 0", std::nullopt},
      {"echo 'xdg-open: no method available for opening' >&2; exit 3", "xdg-open 以退出码 3 结束"},
      {"kill -KILL $$", "xdg-open 以退出码 137 结束"},
      {"echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() + ".tmp' '" + pid_file.string() +
           "'; exec sleep 60",
       std::nullopt},
  };
  ScopedPath path(dir.path().string() + ":/usr/bin:/bin");
  for (const auto& c : cases) {
    test_support::write_bytes(dir / "xdg-open", "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    auto opened = XdgOpen(std::chrono::milliseconds(500)).open("https://example.test/sign-in");
    if (c.error) {
      ASSERT_FALSE(opened) << c.script;
      EXPECT_EQ(opened.error(), *c.error) << c.script;
    } else {
      EXPECT_TRUE(opened) << c.script << ": " << opened.error();
    }
  }
  // The opener that stayed is still running, on its own.
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t stayed = std::stoi(test_support::read_bytes(pid_file));
  EXPECT_EQ(::kill(stayed, 0), 0);
  ::kill(stayed, SIGTERM);
}

}  // namespace
}  // namespace lorvix::url_opener
