#include "app/render/tex_engine.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/os/xdg.hpp"
#include "app/storage/app_config.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::render {
namespace {

bool is_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool tool_path_is_allowed(const fs::path& tool) {
  std::error_code ec;
  fs::path resolved = fs::canonical(tool, ec);
  if (ec) resolved = tool.lexically_normal();
  if (!resolved.is_absolute()) return false;
  for (std::string_view root : kTrustedToolRoots) {
    if (is_below(resolved, fs::path(root))) return true;
  }
  return false;
}

Result<void, std::string> check_sandbox_path(const fs::path& path) {
  const std::string& s = path.native();
  if (!utf8::is_valid(s)) return fail("富块工作目录不是有效 UTF-8 路径");
  for (std::size_t i = 0; i < s.size();) {
    const auto d = utf8::decode(s, i);
    if (is_control(d.scalar)) return fail("富块工作目录含 SBPL 不支持的控制字符");
    i += d.length;
  }
  return {};
}

std::optional<fs::path> tex_cache_dir() {
  const auto base = os::xdg::cache_home();
  if (!base) return std::nullopt;
  fs::path dir = *base / app_config::kIdentifier / "tex";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec) || !check_sandbox_path(dir)) return std::nullopt;
  return dir;
}

Result<sandbox::Command, std::string> sandboxed_command(const fs::path& tool, std::vector<std::string> args,
                                                        const fs::path& cwd, std::vector<sandbox::Mount> mounts,
                                                        sandbox::Env env, bool dev_null) {
  if (auto cache = tex_cache_dir()) mounts.push_back({*cache, fs::path(kSandboxCache), true});
  for (const auto& m : mounts) TRY(check_sandbox_path(m.host));
  return sandbox::platform().wrap(
      sandbox::Request{tool, std::move(args), cwd, std::move(mounts), std::move(env), dev_null});
}

Result<void, std::string> XeLaTeXEngine::prepare_input(const fs::path& path, std::string_view text) const {
  if (auto r = os::atomic_write(path, text); !r) {
    return fail(fmt::format("写入 TeX 输入 {} 失败: {}", path.string(), r.error().message));
  }
  return {};
}

Result<ProcessOutput, ToolError> run_sandboxed(const fs::path& tool, const TexInvocation& inv) {
  if (!tool_path_is_allowed(tool)) {
    return fail(
        ToolError::sandbox_unavailable(fmt::format("工具路径不在受信任的 TeX 或系统运行时目录内：{}", tool.string())));
  }
  const sandbox::Sandbox& box = sandbox::platform();
  auto command = sandboxed_command(tool, inv.args, inv.cwd, inv.mounts, inv.env, inv.dev_null);
  if (!command) return fail(ToolError::failed(std::move(command).error()));
  // The program started is the launcher: when it cannot start, no sandbox can be had.
  auto run = run_command_with_timeout(*command, box.launcher().string(), inv.cwd, inv.timeout);
  if (!run) {
    if (run.error().kind == ToolError::Kind::cannot_start) return fail(ToolError::sandbox_unavailable(run.error().text()));
    return run;
  }
  // The launcher refused to set the sandbox up: the tool never ran.
  if (!run->success() && box.launcher_failed(run->stderr_bytes)) {
    return fail(ToolError::sandbox_unavailable(std::string(utf8::trim(diag_tail(run->stderr_bytes)))));
  }
  return run;
}

Result<ProcessOutput, ToolError> XeLaTeXEngine::invoke(const fs::path& tool, const TexInvocation& inv) const {
  return run_sandboxed(tool, inv);
}

TexCompileOutput XeLaTeXEngine::collect(ProcessOutput output, const fs::path& pdf_path,
                                        const fs::path& log_path) const {
  auto log = os::read_text(log_path);
  return TexCompileOutput{std::move(output), pdf_path, log ? std::move(*log) : std::string("(log 不可读)")};
}

}  // namespace lorvix::render
