#include "app/mcp/server.hpp"

#include "app/storage/app_config.hpp"

namespace lorvix::mcp::server {

Result<void> check_consent() {
  TRY(app_config::dir());
  return fail(std::string(kNotEnabled));
}

Result<void> run_stdio_server(const std::string&) { return fail("启动 MCP server 失败：MCP server 尚未构建"); }

}  // namespace lorvix::mcp::server
