/*
 * Exercises the folder expansion, the executable check, the search order, the cache and the
 * registered command against real files. Some tests change process-wide state, the environment or
 * the working directory, and put it back themselves. The cache of tool answers has no reset, so
 * its test uses names of its own, and the last test depends on the tools installed on the machine.
 */
#include "app/render/tool_discovery.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "app/commands/registry.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::render {
namespace {

using test_support::TempDir;
using test_support::write_bytes;

void make_executable(const fs::path& p) {
  write_bytes(p, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
}

TEST(ToolDiscovery, CandidateFoldersInOrderOnceAndOnlyExisting) {
  TempDir t;
  for (const char* d : {"fixed-a", "fixed-b", "texlive/2023/bin/x86_64-linux", "texlive/2024/bin/aarch64",
                        "platform-target", "home/.TinyTeX/bin/x86_64-linux"}) {
    fs::create_directories(t / d);
  }
  // A year folder that is a plain file is skipped; a platform folder that is
  // a link to a folder counts.
  write_bytes(t / "texlive/2022", "not a folder");
  fs::create_directories(t / "texlive/2024/bin");
  fs::create_directory_symlink(t / "platform-target", t / "texlive/2024/bin/linked");

  CandidateSources sources{
      .fixed = {t / "fixed-a", t / "missing", t / "fixed-b", t / "fixed-a",
                // The target of a link found below: links are not resolved
                // when duplicates are dropped.
                t / "platform-target"},
      .texlive_root = t / "texlive",
      .home = t / "home",
  };
  const auto dirs = compute_candidate_dirs(sources);
  // Three fixed folders remain of five entries, since one is missing and one is repeated; three
  // come from TeX Live and one from the home folder.
  ASSERT_EQ(dirs.size(), 7u);
  EXPECT_EQ(dirs[0], t / "fixed-a");
  EXPECT_EQ(dirs[1], t / "fixed-b");
  EXPECT_EQ(dirs[2], t / "platform-target");
  // The TeX Live years follow in listing order, whatever it is.
  std::set<fs::path> texlive(dirs.begin() + 3, dirs.begin() + 6);
  EXPECT_EQ(texlive, (std::set<fs::path>{t / "texlive/2023/bin/x86_64-linux", t / "texlive/2024/bin/aarch64",
                                         t / "texlive/2024/bin/linked"}));
  EXPECT_EQ(dirs[6], t / "home/.TinyTeX/bin/x86_64-linux");

  // Only the TinyTeX folder depends on the home, so seven becomes six.
  sources.home.reset();
  EXPECT_EQ(compute_candidate_dirs(sources).size(), 6u);
}

TEST(ToolDiscovery, HomeFallsBackToUserProfile) {
  const char* home = std::getenv("HOME");
  // Copied, because the pointer from getenv may no longer be valid once the variable is changed.
  const std::string saved = home ? home : "";
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/profile", 1);
  const auto sources = default_candidate_sources();
  // Restored before the assertions, as a failing ASSERT_TRUE leaves the test at once.
  if (home) ::setenv("HOME", saved.c_str(), 1);
  ::unsetenv("USERPROFILE");
  ASSERT_TRUE(sources.home);
  EXPECT_EQ(*sources.home, "/profile");
}

TEST(ToolDiscovery, IsExecutable) {
  TempDir t;
  make_executable(t / "tool");
  write_bytes(t / "plain", "x");
  // The mode is set outright so that the result does not depend on the mode the file was created
  // with.
  fs::permissions(t / "plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(t / "dir");
  fs::create_symlink(t / "tool", t / "link");
  fs::create_symlink(t / "gone", t / "dangling");
  const std::pair<fs::path, bool> cases[] = {
      {t / "tool", true},  {t / "plain", false},   {t / "dir", true},
      {t / "link", true},  {t / "dangling", false}, {t / "missing", false},
  };
  for (const auto& [p, expected] : cases) EXPECT_EQ(is_executable(p), expected) << p;
}

TEST(ToolDiscovery, SearchOrderAndRelativePathEntries) {
  TempDir t;
  for (const char* d : {"a", "b", "c"}) fs::create_directories(t / d);
  make_executable(t / "b/tool");
  make_executable(t / "c/tool");
  // Both b and c hold the tool; the folder list is searched before the PATH text, so b wins.
  EXPECT_EQ(search_tool("tool", {t / "a", t / "b"}, (t / "c").string()), t / "b/tool");
  EXPECT_EQ(search_tool("tool", {t / "a"}, ":" + (t / "c").string()), t / "c/tool");

  // From inside the scratch folder the entries "c" and "b" would both lead to a real tool, so the
  // next check fails if relative entries are ever used.
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  EXPECT_EQ(search_tool("tool", {}, "c:b"), "tool");  // relative entries are never searched
  EXPECT_EQ(search_tool("tool", {t / "a"}, std::nullopt), "tool");
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(ToolDiscovery, AnswersAreKeptForTheLifeOfTheProcess) {
  TempDir t;
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (saved_path + ":" + t.path().string()).c_str(), 1);
  // The process id makes a clash with an installed tool unlikely.
  const std::string late = "lorvix-late-tool-" + std::to_string(::getpid());
  const std::string early = "lorvix-early-tool-" + std::to_string(::getpid());
  make_executable(t / early);

  // This lookup has to come before the file is created: it stores the bare name as the answer,
  // which the second lookup below must still return.
  EXPECT_EQ(find_tool(late), late);
  EXPECT_EQ(find_tool(early), t / early);
  make_executable(t / late);
  fs::remove(t / early);
  EXPECT_EQ(find_tool(late), late);
  EXPECT_EQ(find_tool(early), t / early);
  ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(ToolDiscovery, CheckToolchainReportsThisMachine) {
  commands::Registry registry;
  commands::register_toolchain_commands(registry);
  commands::StateRegistry states;
  commands::AppHandle app{states, nullptr};
  auto reply = registry.invoke("check_toolchain", nlohmann::json::object(), app);
  ASSERT_TRUE(reply);
  // The packages of scripts/setup put every tool in /usr/bin.
  EXPECT_EQ(reply->dump(),
            R"({"xelatex":true,"pdf2img":true,"sandbox":true,"ok":true,"detail":{"xelatex":"/usr/bin/xelatex",)"
            R"("pdftoppm":"/usr/bin/pdftoppm","pdftocairo":"/usr/bin/pdftocairo","pdfcrop":"/usr/bin/pdfcrop",)"
            R"("gs":"/usr/bin/gs"}})");

}

}  // namespace
}  // namespace lorvix::render
