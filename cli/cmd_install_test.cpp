// `lorvix install` as a running process: the link and its texts, a second
// run replacing the link, what stands in the way, the PATH hint per shell,
// and argument errors.
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/cli_test_fixture.hpp"

namespace lorvix::testing {
namespace {

namespace fs = std::filesystem;

// Runs `lorvix install` with a chosen PATH and SHELL and checks the link it leaves as well as the
// texts on both streams. The install helper builds the environment and the command line; done and
// hint spell out the expected success text and PATH advice. Tests install into folders below
// root_, so the system's own command folders are not touched. Within a test the steps build on
// each other, since what one run leaves in the prefix is what the next one meets.
class InstallCommand : public CliTest {
 protected:
  ProcessResult install(const std::vector<std::string>& args, const std::string& path,
                        const std::string& shell = "/bin/bash") {
    auto env = default_env();
    env.push_back("PATH=" + path);
    env.push_back("SHELL=" + shell);
    std::vector<std::string> all{"install"};
    all.insert(all.end(), args.begin(), args.end());
    return lorvix_with_env(all, env);
  }
  static std::string done(const fs::path& link) {
    return "✅ 已安装 lorvix → " + link.string() + "\n\n现在可以在任意终端执行：\n  lorvix --help\n  lorvix serve --mcp\n\n";
  }
  static std::string hint(const std::string& prefix, const std::string& rc) {
    return "⚠️  " + prefix + " 不在 PATH 中。请将其加入 PATH：\n  echo 'export PATH=\"" + prefix + ":$PATH\"' >> " + rc +
           "\n";
  }
  // The command links to the canonical path of the running program, so the expected path is
  // resolved too. front_of leaves that path alone unless the program lies in libexec/lorvix.
  const fs::path real_exe = fs::canonical(LORVIX_BIN);
};

TEST_F(InstallCommand, LinksTheRealExecutableAndASecondRunReplacesIt) {
  const fs::path prefix = root_ / "bin/deeper";
  auto first = install({"--prefix", prefix.string()}, "/usr/bin:" + prefix.string());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, done(prefix / "lorvix"));
  EXPECT_EQ(first.err, "") << "the prefix is on PATH";
  EXPECT_EQ(fs::read_symlink(prefix / "lorvix"), real_exe);

  // Run through the link it made: the new link still names the real file.
  auto again = run_process(prefix / "lorvix", {"install", "--prefix", prefix.string()},
                           {"PATH=/usr/bin", "SHELL=/usr/bin/zsh"}, root_ / "work");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, done(prefix / "lorvix"));
  // The prefix is absent from this PATH and SHELL ends in zsh, so the hint appears and names the
  // zsh file.
  EXPECT_EQ(again.err, hint(prefix.string(), "~/.zshrc"));
  EXPECT_EQ(fs::read_symlink(prefix / "lorvix"), real_exe);
}

TEST_F(InstallCommand, WhatStandsInTheWay) {
  const fs::path prefix = root_ / "bin";
  write_file(prefix / "lorvix", "an old copy");
  auto over_file = install({"--prefix", prefix.string()}, "/usr/bin");
  EXPECT_EQ(over_file.status, 0) << over_file.err;
  EXPECT_EQ(over_file.err, hint(prefix.string(), "~/.bashrc"));
  EXPECT_EQ(fs::read_symlink(prefix / "lorvix"), real_exe);

  fs::remove(prefix / "lorvix");
  // The link's target does not exist, so fs::exists says no and the separate symlink check has to
  // find it. Left in place, it would make create_symlink fail.
  fs::create_symlink(root_ / "gone", prefix / "lorvix");
  EXPECT_EQ(install({"--prefix", prefix.string()}, prefix.string()).status, 0) << "a dangling link is replaced";
  EXPECT_EQ(fs::read_symlink(prefix / "lorvix"), real_exe);

  fs::remove(prefix / "lorvix");
  // unlink cannot remove a folder, so the run stops before a new link is made and the folder keeps
  // its content.
  fs::create_directories(prefix / "lorvix/inside");
  auto folder = install({"--prefix", prefix.string()}, prefix.string());
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.out, "");
  EXPECT_EQ(folder.err, "安装失败：移除旧链接 " + (prefix / "lorvix").string() + " 失败：Is a directory\n");
  EXPECT_TRUE(fs::is_directory(prefix / "lorvix/inside"));

  write_file(root_ / "plain", "a file where the prefix should be");
  auto not_folder = install({"--prefix", (root_ / "plain").string()}, "");
  EXPECT_EQ(not_folder.status, 1);
  // The end of the message is the system's own wording, so just the start is compared.
  EXPECT_TRUE(not_folder.err.starts_with("安装失败：创建目标目录 " + (root_ / "plain").string() + " 失败："))
      << not_folder.err;

  // PATH entries are compared as text: a trailing "/" is another folder.
  const std::string slashed = prefix.string() + "/";
  // The folder from the earlier step would make this install fail before the PATH hint is reached.
  fs::remove_all(prefix / "lorvix");
  auto trailing = install({"--prefix", slashed}, prefix.string());
  EXPECT_EQ(trailing.status, 0) << trailing.err;
  EXPECT_EQ(trailing.err, hint(slashed, "~/.bashrc"));
}

TEST_F(InstallCommand, ArgumentErrorsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Arguments are read in pairs. In the last case the first pair takes a as the prefix, then extra
  // stands where a flag is expected. The run ends there, before installing starts, so the folder a
  // must not exist afterwards.
  const Case cases[] = {
      {{"foo"}, "未知参数：foo\n"},
      {{"--prefix"}, "--prefix 缺少值\n"},
      {{"--prefix", "--json"}, "--prefix 缺少值（得到 --json）\n"},
      {{"--prefix", (root_ / "a").string(), "extra"}, "未知参数：extra\n"},
  };
  for (const auto& c : cases) {
    auto r = install(c.args, "/usr/bin");
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

}  // namespace
}  // namespace lorvix::testing
