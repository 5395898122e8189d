// lorvix-local: the desktop application, or with --mcp the MCP stdio server.
#include <string>
#include <vector>

#include "desktop/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (lorvix::desktop::is_mcp_mode(args)) return lorvix::desktop::run_mcp_mode();
  return lorvix::desktop::run(std::move(args));
}
