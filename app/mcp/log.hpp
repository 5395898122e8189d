// The MCP call log of one library, `.index/mcp-call-log.db`: one row per tool
// call (and per refusal the HTTP server logs). The rows of one process reach
// the file through its one writer, in batches, on a connection it keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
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
  static Result<McpCallLog, CodedError> open(const std::filesystem::path& root);

  // Opens the handle's log when it is empty and inserts one row. A failed
  // open leaves the handle empty (the next call tries again); a failed
  // insert is dropped and counts as written.
  static InsertOutcome open_and_insert_shared(const SharedCallLog& handle, const std::filesystem::path& root,
                                              std::string_view tool_name, std::string_view status);

  // Hands the row to this process's writer of the library's call log and
  // returns at once (or once a full queue has room). When the log could be
  // opened, `then` runs after the insert, on the writer's thread.
  static void write_later(runtime::Runtime& runtime, const std::filesystem::path& root, std::string tool_name,
                          std::string status, std::function<void()> then = {});
  // Waits until every row handed to the writer so far is written.
  static void flush_pending(const std::filesystem::path& root);

  Result<void, CodedError> insert(std::string_view tool_name, std::string_view status);
  // Every row: tool calls of every transport and the HTTP refusals.
  Result<std::uint64_t, CodedError> count();

 private:
  explicit McpCallLog(sqlite::Connection conn) : conn_(std::move(conn)) {}
  sqlite::Connection conn_;
};

// The shared handle of one holder: the log, empty until the first
// successful open, whose lock serialises open and insert.
struct CallLogSlot {
  PoisonMutex<std::optional<McpCallLog>> log;
};

}  // namespace lorvix::mcp::log
