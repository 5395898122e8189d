// The install subcommand.
#include "cli/cmd_install.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "core/base/result.hpp"

namespace lorvix::cmd_install {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The tool a user calls: this program runs in libexec/lorvix/, where the
// `lorvix` on the search path becomes it, so the link goes to that one.
fs::path front_of(const fs::path& exe) {
  const fs::path dir = exe.parent_path();
  if (dir.filename() != "lorvix" || dir.parent_path().filename() != "libexec") return exe;
  std::error_code ec;
  fs::path front = fs::canonical(dir.parent_path().parent_path() / "bin" / "lorvix", ec);
  return ec ? exe : front;
}

// Steps 2 to 5: the prefix folder, the old link, the target and the new link.
Result<fs::path> install_link(const fs::path& prefix) {
  std::error_code ec;
  if (!fs::is_directory(prefix, ec)) {
    fs::create_directories(prefix, ec);
    if (ec) return fail(fmt::format("创建目标目录 {} 失败：{}", prefix.string(), ec.message()));
  }

  const fs::path link = prefix / "lorvix";
  // Whatever stands there goes: a file, a link, a dangling link. unlink
  // refuses a real folder, which is then the failure.
  const bool resolves = fs::exists(link, ec);
  const bool dangling = !resolves && fs::is_symlink(fs::symlink_status(link, ec));
  if ((resolves || dangling) && ::unlink(link.c_str()) != 0)
    return fail(fmt::format("移除旧链接 {} 失败：{}", link.string(), errno_text(errno)));

  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("无法获取当前可执行文件路径：{}", ec.message()));
  const fs::path target = front_of(fs::canonical(exe, ec));
  if (ec) return fail(fmt::format("无法解析可执行文件路径：{}", ec.message()));

  fs::create_symlink(target, link, ec);
  if (ec) return fail(fmt::format("创建 symlink {} → {} 失败：{}", link.string(), target.string(), ec.message()));
  return link;
}

bool on_path(std::string_view prefix) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    if (rest.substr(0, colon) == prefix) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The start-up file of the user's shell: bash reads ~/.bashrc, the rest get
// the zsh one.
std::string_view shell_rc() {
  const char* shell = std::getenv("SHELL");
  return shell && std::string_view(shell).ends_with("bash") ? "~/.bashrc" : "~/.zshrc";
}

}  // namespace

int run(std::span<const std::string> args) {
  std::string prefix = "/usr/local/bin";
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--prefix") {
      console::err_line(fmt::format("未知参数：{}", args[i]));
      return 1;
    }
    if (i + 1 == args.size()) {
      console::err_line("--prefix 缺少值");
      return 1;
    }
    if (args[i + 1].starts_with("--")) {
      console::err_line(fmt::format("--prefix 缺少值（得到 {}）", args[i + 1]));
      return 1;
    }
    prefix = args[i + 1];
  }

  auto link = install_link(prefix);
  if (!link) {
    console::err_line(fmt::format("安装失败：{}", link.error()));
    return 1;
  }
  console::out(fmt::format("✅ 已安装 lorvix → {}\n\n现在可以在任意终端执行：\n  lorvix --help\n  lorvix serve --mcp\n\n",
                           link->string()));
  if (!on_path(prefix)) {
    console::err(fmt::format("⚠️  {} 不在 PATH 中。请将其加入 PATH：\n  echo 'export PATH=\"{}:$PATH\"' >> {}\n", prefix,
                             prefix, shell_rc()));
  }
  return 0;
}

}  // namespace lorvix::cmd_install
