// The xdg-open opener against a stand-in program on PATH that records its
// arguments: the address arrives as one argument, untouched by any shell.
#include "app/base/url_opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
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

// Our standard output and error, caught in a pipe while a piece of work runs.
std::string streams_during(const std::function<void()>& work) {
  int caught[2];
  EXPECT_EQ(::pipe2(caught, O_CLOEXEC | O_NONBLOCK), 0);
  std::fflush(nullptr);
  const int out = ::dup(STDOUT_FILENO), err = ::dup(STDERR_FILENO);
  ::dup2(caught[1], STDOUT_FILENO);
  ::dup2(caught[1], STDERR_FILENO);
  ::close(caught[1]);
  work();
  std::fflush(nullptr);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::close(out);
  ::close(err);
  std::string seen;
  char buffer[4096];
  for (ssize_t n; (n = ::read(caught[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
  ::close(caught[0]);
  return seen;
}

// What the opener writes never reaches our own streams (a caller's reply
// may be our standard output): what it said by its verdict goes to the log,
// and what it or a browser it left running writes later is dropped without
// blocking or ending that one.
TEST(XdgOpen, ItsOutputGoesToTheLogNotToOurStreams) {
  test_support::TempDir dir;
  const fs::path go = dir / "go", done = dir / "done";
  test_support::write_bytes(dir / "xdg-open", "#!/bin/sh\necho \"opening $1\"\necho 'no method available' >&2\n"
                                              "( while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n"
                                              "  head -c 1000000 /dev/zero; echo later\n"
                                              "  echo done > '" + done.string() + ".tmp' && mv '" + done.string() +
                                              ".tmp' '" + done.string() + "' ) &\n");
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  ScopedPath path(dir.path().string() + ":/usr/bin:/bin");
  std::vector<std::string> logged;
  XdgOpen opener(std::chrono::milliseconds(500), [&](std::string_view said) { logged.emplace_back(said); });
  Result<void> opened;
  const std::string ours = streams_during([&] { opened = opener.open("https://example.test/help"); });
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(ours, "");
  EXPECT_EQ(logged, (std::vector<std::string>{"opening https://example.test/help\nno method available\n"}));

  // The one left running writes far past any pipe's buffer, and finishes.
  test_support::write_bytes(go, "");
  test_support::wait_until([&] { return fs::exists(done); }, test_support::budget::kProcessExit);
  EXPECT_TRUE(fs::exists(done));
  EXPECT_EQ(logged.size(), 1u);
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
