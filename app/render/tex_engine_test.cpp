#include "app/render/tex_engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "app/base/os/unique_fd.hpp"
#include "app/render/rich_tex.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::render {
namespace {

using namespace std::chrono_literals;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

const sandbox::Env kEnv = {{"PATH", "/usr/bin:/bin"}};

// A shell script in `dir`, which it sees where the host has it.
TexInvocation shell(const fs::path& dir, std::string script) {
  return TexInvocation{
      .args = {"-c", std::move(script)}, .cwd = dir, .mounts = {{dir, dir, true}}, .env = kEnv, .timeout = 20s};
}

TEST(TexEngine, TrustedToolLocations) {
  TempDir dir;
  fs::create_symlink("/usr/bin/true", dir / "link-to-true");
  write_bytes(dir / "own-tool", "#!/bin/sh\n");
  fs::permissions(dir / "own-tool", fs::perms::owner_all);
  struct Case {
    fs::path tool;
    bool allowed;
  };
  const Case cases[] = {
      {"/usr/bin/true", true},
      {"/usr/bin/pdfcrop", true},  // a link into /usr/share/texlive
      {dir / "link-to-true", true},
      {dir / "own-tool", false},
      {"/usr/binx/tool", false},  // whole components, not a text prefix
      {"/usr/bin/../../tmp/tool", false},
      {"xelatex", false},
      {fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root") / ".TinyTeX/bin/x86_64-linux/xelatex", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_path_is_allowed(c.tool), c.allowed) << c.tool;
}

TEST(TexEngine, AnUntrustedToolStartsNothing) {
  TempDir dir;
  const fs::path tool = dir / "tool";
  write_bytes(tool, "#!/bin/sh\ntouch " + (dir / "ran").string() + "\n");
  fs::permissions(tool, fs::perms::owner_all);
  for (const fs::path& t : {tool, fs::path("xelatex")}) {
    auto run = XeLaTeXEngine().invoke(t, shell(dir.path(), ""));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "E-CMD-RENDER-SANDBOX-UNAVAILABLE: 工具路径不在受信任的 TeX 或系统运行时目录内：" + t.string());
  }
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(TexEngine, ThereIsNoNetworkInside) {
  os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port)) + " && echo connected";

  TempDir dir;
  // The same connection works outside the sandbox, so the refusal below is the sandbox's.
  auto outside = run_command_with_timeout(sandbox::Command{"/bin/bash", {"-c", script}, dir.path(), kEnv},
                                          "/bin/bash", dir.path(), 20s);
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(outside->stdout_bytes, "connected\n");

  auto inside = XeLaTeXEngine().invoke("/bin/bash", shell(dir.path(), script));
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_FALSE(inside->success());
  EXPECT_EQ(inside->stdout_bytes, "");
}

TEST(TexEngine, OnlyTheMountsAreThereAndOnlyTheWritableOnesWritable) {
  TempDir root;
  const fs::path work = root / "work", readable = root / "readable", sibling = root / "sibling";
  for (const auto& d : {work, readable, sibling}) fs::create_directories(d);
  write_bytes(readable / "in.txt", "from outside");
  write_bytes(sibling / "in.txt", "not for the tool");
  auto inv = shell(work, "cp /in/in.txt copied.txt; "
                         "for p in /x /usr/x /etc/x /var/x /in/x /lorvix/x; do touch $p 2>/dev/null && echo wrote $p; done; "
                         "cat " + (sibling / "in.txt").string() + " 2>/dev/null; "
                         "touch /tmp/private && echo private tmp; ls / | tr '\\n' ' '; echo; env");
  inv.cwd = "/lorvix/work";
  inv.mounts = {{work, "/lorvix/work", true}, {readable, "/in", false}};
  auto run = XeLaTeXEngine().invoke("/bin/sh", inv);
  ASSERT_TRUE(run) << run.error();
  // /tmp inside is the sandbox's own; there is no /proc, no /dev, and no
  // host folder but the system's.
  std::string top;
  for (const char* name : {"bin", "etc", "in", "lib", "lib32", "lib64", "libx32", "lorvix", "sbin", "tmp", "usr", "var"})
    if (std::string_view(name) == "in" || std::string_view(name) == "lorvix" || std::string_view(name) == "tmp" ||
        fs::exists(fs::symlink_status(fs::path("/") / name)))
      top += std::string(name) + " ";
  EXPECT_EQ(run->stdout_bytes, "private tmp\n" + top + "\nPATH=/usr/bin:/bin\nPWD=/lorvix/work\n");
  EXPECT_EQ(read_bytes(work / "copied.txt"), "from outside");
  for (const auto& p : {readable / "x", sibling / "x", fs::path("/tmp/private")}) EXPECT_FALSE(fs::exists(p)) << p;
}

// Only pdfcrop asks for the null device; nothing else of /dev is there.
TEST(TexEngine, TheNullDeviceOnlyWhenAsked) {
  TempDir dir;
  auto inv = shell(dir.path(), "echo x > /dev/null && echo null; ls /dev");
  auto without = XeLaTeXEngine().invoke("/bin/sh", inv);
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->stdout_bytes, "");
  inv.dev_null = true;
  auto with = XeLaTeXEngine().invoke("/bin/sh", inv);
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->stdout_bytes, "null\nnull\n");
}

TEST(TexEngine, OfEtcOnlyWhatTheToolsReadIsThere) {
  TempDir dir;
  auto run = XeLaTeXEngine().invoke(
      "/bin/sh", shell(dir.path(), "ls -A /etc; head -c 5 /etc/fonts/fonts.conf; echo; cat /etc/hostname /etc/passwd"));
  ASSERT_TRUE(run) << run.error();
  std::string expected;
  for (const char* name : {"fonts", "ld.so.cache", "localtime", "texmf"})
    if (fs::exists(fs::symlink_status(fs::path("/etc") / name))) expected += std::string(name) + "\n";
  EXPECT_EQ(run->stdout_bytes, expected + "<?xml\n");
  EXPECT_FALSE(run->success());  // the host's name and accounts are not there to read
}

TEST(TexEngine, TexCachesLandInTheProgramsCacheFolder) {
  TempDir dir, caches;
  const test_support::ScopedEnv cache_home("XDG_CACHE_HOME", caches.path().string());
  auto inv = shell(dir.path(), "mkdir -p \"$XDG_CACHE_HOME/fontconfig\" && touch \"$XDG_CACHE_HOME/fontconfig/c\" "
                               "\"$HOME/h\" \"$TEXMFVAR/v\" && echo $HOME");
  inv.env = rich_render_env(dir.path());
  auto run = XeLaTeXEngine().invoke("/bin/sh", inv);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->success()) << run->stderr_bytes;
  const fs::path kept = caches / "app.lorvix.local" / "tex";
  for (const char* f : {"fontconfig/c", "h", "v"}) EXPECT_TRUE(fs::exists(kept / f)) << f;
  EXPECT_EQ(run->stdout_bytes, std::string(kSandboxCache) + "\n");  // not where the host keeps it
  EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing beside the document
}

TEST(TexEngine, SandboxFailuresCarryTheSandboxCode) {
  TempDir dir;
  auto missing_write = shell(dir.path(), "true");
  missing_write.mounts.push_back({dir / "missing", "/out", true});
  auto run = XeLaTeXEngine().invoke("/bin/sh", missing_write);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().text().starts_with("E-CMD-RENDER-SANDBOX-UNAVAILABLE: bwrap: ")) << run.error();
  EXPECT_EQ(run.error().kind, ToolError::Kind::sandbox_unavailable);
}


TEST(TexEngine, FolderNamesTheSandboxRefuses) {
  TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"with \"quote\" and \\ backslash", std::nullopt},
      {"line\nfeed", "富块工作目录含 SBPL 不支持的控制字符"},
      {"c1 \xC2\x85 control", "富块工作目录含 SBPL 不支持的控制字符"},
      {"not utf8 \xFF", "富块工作目录不是有效 UTF-8 路径"},
  };
  for (const auto& c : cases) {
    const fs::path work = dir / c.name;
    fs::create_directories(work);
    auto run = XeLaTeXEngine().invoke("/bin/sh", shell(work, "touch ok"));
    if (!c.error) {
      ASSERT_TRUE(run) << run.error();
      EXPECT_TRUE(fs::exists(work / "ok"));
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), *c.error);
    }
  }
}

TEST(TexEngine, PrepareAndCollect) {
  TempDir dir;
  const XeLaTeXEngine engine;
  ASSERT_TRUE(engine.prepare_input(dir / "main.tex", "old text that is longer"));
  ASSERT_TRUE(engine.prepare_input(dir / "main.tex", "new"));
  EXPECT_EQ(read_bytes(dir / "main.tex"), "new");
  auto bad = engine.prepare_input(dir / "missing" / "main.tex", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("写入 TeX 输入 " + (dir / "missing" / "main.tex").string() + " 失败: "))
      << bad.error();

  write_bytes(dir / "good.log", "! Oops.\n");
  write_bytes(dir / "bad.log", "caf\xE9\n");
  EXPECT_EQ(engine.collect({}, dir / "main.pdf", dir / "good.log").log, "! Oops.\n");
  EXPECT_EQ(engine.collect({}, dir / "main.pdf", dir / "bad.log").log, "(log 不可读)");
  EXPECT_EQ(engine.collect({}, dir / "main.pdf", dir / "none.log").log, "(log 不可读)");
}

}  // namespace
}  // namespace lorvix::render
