// The MCP call log of one library, `.index/mcp-call-log.db`: one row per tool
// call (and per refusal the HTTP server logs). A server value opens it at its
// first logged call through a shared handle and keeps the connection.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/base/sqlite.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::mcp::log {

struct CallLogSlot;
using SharedCallLog = std::shared_ptr<CallLogSlot>;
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

// The shared handle of one holder (a server value, the HTTP refusal log):
// the log, empty until the first successful open, whose lock serialises
// open and insert; and the writes waiting for it. One writer task at a time
// works through them, so however far logging falls behind it never holds
// more than one pool thread and never delays a tool call queued after it.
struct CallLogSlot {
  PoisonMutex<std::optional<McpCallLog>> log;
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;  // guarded by queue_mutex
  bool writer_running = false;              // guarded by queue_mutex
};

}  // namespace lorvix::mcp::log
