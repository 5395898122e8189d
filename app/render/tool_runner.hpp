// Running one external program to its end or its time limit, with both
// output pipes drained on threads of their own so a chatty tool never stalls
// on a full pipe, and the cutting of diagnostics out of what it wrote.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/sandbox.hpp"
#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::render {

namespace fs = std::filesystem;

// The "E-CMD-RENDER-SANDBOX-UNAVAILABLE: " prefix that the command layer
// turns into its own error.
inline constexpr std::string_view kSandboxUnavailable = "E-CMD-RENDER-SANDBOX-UNAVAILABLE: ";

// A run that did not finish: the program never started, the sandbox could
// not be set up, or anything else on the way (its output unreadable, its
// time limit passed).
struct ToolError : WordedError<ToolError> {
  enum class Kind : std::uint8_t {
    cannot_start,         // "无法启动 <label>: <system text>"
    sandbox_unavailable,  // kSandboxUnavailable + detail
    failed,               // the detail alone
  };
  Kind kind = Kind::failed;
  std::string detail;  // cannot_start: the system's text
  std::string label;   // cannot_start: the program as the caller named it

  static ToolError failed(std::string detail) { return ToolError{{}, Kind::failed, std::move(detail), {}}; }
  static ToolError sandbox_unavailable(std::string detail) {
    return ToolError{{}, Kind::sandbox_unavailable, std::move(detail), {}};
  }

  std::string text() const;
  bool operator==(const ToolError&) const = default;
};

// A finished run: a non-zero exit or a signal is still a finished run.
struct ProcessOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool success() const;
  // "退出码 1", "信号 9".
  std::string status_text() const;
};

// Starts `command` with standard input from the null device and waits until
// it ends or `limit` passes; at the limit the program is killed. `label`
// names the program and `message_dir` the folder in error texts.
Result<ProcessOutput, ToolError> run_command_with_timeout(const sandbox::Command& command, std::string_view label,
                                                          const fs::path& message_dir, std::chrono::nanoseconds limit);

// The last 1500 bytes as text (invalid UTF-8 replaced), never splitting a
// character.
std::string diag_tail(std::string_view bytes);

// The tail of standard error when it holds more than white space, else the
// tail of standard output.
std::string diag_from_output(const ProcessOutput& output);

// The lines of `text` that begin with "!" (TeX's error lines), at most `max`.
std::vector<std::string_view> tex_error_lines(std::string_view text, std::size_t max);

// The files TeX's paranoid setting refused to open or write, as its
// "Not reading from <file> (openin_any = p)." lines on standard error name
// them, in order, each once as the document named it: the same name under
// the extensions TeX tried after it goes with it. Packages probe such files
// on every run (a font of another system), so most of them say nothing
// about a failure.
std::vector<std::string> refused_opens(std::string_view stderr_text);

// The text without those lines.
std::string without_refused_opens(std::string_view stderr_text);

}  // namespace lorvix::render
