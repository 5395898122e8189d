// The MCP call log of one library, `.index/mcp-call-log.db`: one row per tool
// call (and per refusal the HTTP server logs). A server value opens it at its
// first logged call through a shared handle and keeps the connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/base/sqlite.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::mcp::log {

class McpCallLog;

// Empty until the first successful open; shared by a server value and its
// logging tasks. Its lock serialises open and insert for one holder.
using SharedCallLog = std::shared_ptr<PoisonMutex<std::optional<McpCallLog>>>;
SharedCallLog new_shared_call_log();

enum class InsertOutcome { not_opened, opened_and_written, written };

class McpCallLog {
 public:
  static Result<McpCallLog> open(const std::filesystem::path& root);

  // Opens the handle's log when it is empty and inserts one row. A failed
  // open leaves the handle empty (the next call tries again); a failed
  // insert is dropped and counts as written.
  static InsertOutcome open_and_insert_shared(const SharedCallLog& handle, const std::filesystem::path& root,
                                              std::string_view tool_name, std::string_view status);

  Result<void> insert(std::string_view tool_name, std::string_view status);
  // Every row: tool calls of every transport and the HTTP refusals.
  Result<std::uint64_t> count();

 private:
  explicit McpCallLog(sqlite::Connection conn) : conn_(std::move(conn)) {}
  sqlite::Connection conn_;
};

}  // namespace lorvix::mcp::log
