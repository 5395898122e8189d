// The entry of lorvix-local: one decision from the command line, then either
// the headless MCP server on standard input and output or the desktop
// application with its window.
#pragma once

#include <string>
#include <vector>

namespace lorvix::desktop {

// Whether any argument, the program path included, is exactly "--mcp".
bool is_mcp_mode(const std::vector<std::string>& args);

// The MCP stdio mode; its result is the exit code. Touches no window, D-Bus,
// instance lock, logging or analytics.
int run_mcp_mode();

// The desktop start-up sequence; returns the event loop's exit code (0 for a
// later launch that handed over to the running copy).
int run(std::vector<std::string> args);

}  // namespace lorvix::desktop
