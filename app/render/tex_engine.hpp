// One sandboxed run of a TeX tool: the tool must live in a trusted
// installation folder, it sees the system read-only plus the files and
// folders it is given, at fixed paths inside, writes only where a mount says
// so, and is killed at its time limit.
// Rich blocks, whole papers and handouts all run xelatex through here.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/sandbox.hpp"
#include "app/render/tool_runner.hpp"
#include "core/base/result.hpp"

namespace lorvix::render {

namespace fs = std::filesystem;

// Where a tool may live (after its links are resolved).
inline constexpr std::string_view kTrustedToolRoots[] = {
    "/System",          "/usr/bin",          "/bin",           "/sbin",           "/Library/TeX",
    "/usr/local/texlive", "/usr/local/bin",  "/usr/local/Cellar", "/usr/local/opt", "/usr/local/lib",
    "/usr/local/share", "/opt/homebrew/bin", "/opt/homebrew/Cellar", "/opt/homebrew/opt", "/opt/homebrew/lib",
    "/opt/homebrew/share", "/opt/local/bin", "/opt/local/lib", "/opt/local/share",
    // Debian keeps script tools such as pdfcrop here, linked from /usr/bin.
    "/usr/share/texlive",
};

// Whether the tool (links resolved; unresolved when that fails) lies at or
// below a trusted root, comparing whole path components.
bool tool_path_is_allowed(const fs::path& tool);

// A folder handed to the sandbox must be UTF-8 without control characters.
Result<void, std::string> check_sandbox_path(const fs::path& path);

// Where TeX's and fontconfig's caches are kept between runs: "tex" in the
// application's cache folder, made when missing; none without a home folder,
// when it cannot be made or when the sandbox would refuse its name.
std::optional<fs::path> tex_cache_dir();

// Where that folder is seen inside the sandbox.
inline constexpr std::string_view kSandboxCache = "/lorvix/cache";

// The sandboxed command for `tool` in `cwd` (inside): the mounts, then the
// TeX cache folder writable at kSandboxCache; the first host path the
// sandbox refuses fails it.
Result<sandbox::Command, std::string> sandboxed_command(const fs::path& tool, std::vector<std::string> args,
                                                        const fs::path& cwd, std::vector<sandbox::Mount> mounts,
                                                        sandbox::Env env, bool dev_null = false);

struct TexInvocation {
  std::vector<std::string> args;
  fs::path cwd;                        // inside the sandbox
  std::vector<sandbox::Mount> mounts;  // what the tool sees besides the system and the TeX cache
  sandbox::Env env;                    // the child's whole environment
  std::chrono::nanoseconds timeout{0};
  bool dev_null = false;               // a /dev/null inside, for a tool that writes there
};

struct TexCompileOutput {
  ProcessOutput output;
  fs::path pdf_path;
  std::string log;  // "(log 不可读)" when the log cannot be read as UTF-8
};

// Runs `tool` in the sandbox as the invocation says: refused before anything
// starts when the tool lies outside the trusted roots; a launcher that does
// not start or refuses to set the sandbox up is `sandbox_unavailable`.
Result<ProcessOutput, ToolError> run_sandboxed(const fs::path& tool, const TexInvocation& invocation);

class TexEngine {
 public:
  virtual ~TexEngine() = default;
  // Writes the document text to `path` (created or truncated).
  virtual Result<void, std::string> prepare_input(const fs::path& path, std::string_view text) const = 0;
  // Runs the tool in the sandbox; any exit status is a finished run.
  virtual Result<ProcessOutput, ToolError> invoke(const fs::path& tool, const TexInvocation& invocation) const = 0;
  // Reads the log beside the output; never fails.
  virtual TexCompileOutput collect(ProcessOutput output, const fs::path& pdf_path,
                                   const fs::path& log_path) const = 0;
};

class XeLaTeXEngine final : public TexEngine {
 public:
  Result<void, std::string> prepare_input(const fs::path& path, std::string_view text) const override;
  Result<ProcessOutput, ToolError> invoke(const fs::path& tool, const TexInvocation& invocation) const override;
  TexCompileOutput collect(ProcessOutput output, const fs::path& pdf_path, const fs::path& log_path) const override;
};

}  // namespace lorvix::render
