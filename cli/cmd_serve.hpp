// `lorvix serve`: the MCP server without the desktop application, over
// standard input and output (--mcp), over streamable HTTP with a bearer
// token (--http), or both (--all).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::cmd_serve {

// Printed for -h and --help, and for no mode or more than one.
inline constexpr std::string_view kUsage =
    "用法：lorvix serve --mcp | lorvix serve --http [--port P] [--bind ADDR] [--token T] | "
    "lorvix serve --all [--lib <路径>] [--port P] [--bind ADDR] [--token T]";

// The confirmation a non-loopback bind needs.
inline constexpr std::string_view kConfirmPhrase = "我理解风险";

struct HttpFlags {
  std::string bind = "127.0.0.1";
  std::optional<std::uint16_t> port;
  std::optional<std::string> lib;
  std::optional<std::string> token;
  std::optional<std::string> confirm;
};

// The arguments after `serve`; the exit status. `--http` never returns.
int run(std::span<const std::string> args);
// Serves MCP on stdin/stdout for LORVIX_LIBRARY; the exit status.
int run_mcp();
cli::CliResult<HttpFlags> parse_http_flags(std::span<const std::string> args);

}  // namespace lorvix::cmd_serve
