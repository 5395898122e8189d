// The MCP server's entry points as the process entry calls them. Until the
// server is built the consent check refuses every library: MCP is never
// enabled, so the stdio server is not reached.
#pragma once

#include <string>

#include "core/base/result.hpp"

namespace lorvix::mcp::server {

inline constexpr std::string_view kNotEnabled = "MCP server 未启用。请在 Lorvix 设置 > MCP 中开启。";

// Succeeds only when MCP is enabled in the application configuration
// directory; else the text to print ("app config 目录未初始化" when no
// directory was recorded).
Result<void> check_consent();

// Serves MCP on standard input and output for the library at `library_path`
// until the peer ends the session.
Result<void> run_stdio_server(const std::string& library_path);

}  // namespace lorvix::mcp::server
