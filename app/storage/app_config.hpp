// The application configuration directory shared by the desktop application
// and the command-line tool: set once at start-up, then read by the settings
// files that live in it (MCP and REST API settings, consent, ...).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::app_config {

// A settings file that could not be read or written, or a directory that was
// never set: which step failed and the system's words for it.
struct Error : WordedError<Error> {
  enum class Kind : std::uint8_t {
    unset,       // "app config 目录未初始化"
    read,        // "读取 <name> 失败：<system text>"
    create_dir,  // "创建 app config 目录失败：<system text>"
    write,       // "原子写设置失败：<system text>"
  };
  Kind kind = Kind::unset;
  std::string name;    // the settings file, for `read`
  std::string detail;  // the system's text

  std::string text() const;
  bool operator==(const Error&) const = default;
};

// E-CMD-IO with the text.
AppError to_app_error(Error e);
// The plain text, for callers whose failures carry a code and a form.
CodedError coded(Error e);

// The application identifier; the configuration folder is named after it so
// that both programs share one folder.
inline constexpr std::string_view kIdentifier = "app.lorvix.local";

// Records the directory for the rest of the process; a second call is ignored.
void set_dir(std::filesystem::path dir);

// The directory, or `unset` while it has not been set.
Result<std::filesystem::path, Error> dir();

// `name` inside the directory, or the same error.
Result<std::filesystem::path, Error> file(std::string_view name);

// A settings file of the directory as UTF-8 text; none when it does not exist.
Result<std::optional<std::string>, Error> read_settings(std::string_view name);
// Replaces the settings file whole, creating the directory when missing.
Result<void, Error> write_settings(std::string_view name, std::string_view bytes, mode_t mode = 0666);

}  // namespace lorvix::app_config
