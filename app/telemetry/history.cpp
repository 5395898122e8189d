/*
 * Keeps recorded events in one SQLite table and hands them back as HistoryEntry values. init runs
 * the schema on a connection before it moves that connection into a History, and recent reads rows
 * back through a prepared statement. SQLite failures travel to the caller as error results.
 */
#include "app/telemetry/history.hpp"

#include "app/telemetry/stores.hpp"

namespace lorvix::telemetry::history {
namespace {

// IF NOT EXISTS lets this run on every open without touching stored rows. The index serves the
// ORDER BY in kRecent.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS telemetry_history (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  event TEXT NOT NULL,\n"
    "  properties_json TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_telemetry_history_created_at ON telemetry_history(created_at);\n"
    "PRAGMA journal_mode=DELETE;\n"
    "PRAGMA busy_timeout=5000;";

// Rows that share a created_at have no order set between them.
constexpr const char* kRecent =
    "SELECT id, created_at, event, properties_json FROM telemetry_history\n"
    "ORDER BY created_at DESC LIMIT ?";

}  // namespace

nlohmann::ordered_json to_json_value(const HistoryEntry& entry) {
  return nlohmann::ordered_json{{"id", entry.id},
                                {"created_at", entry.created_at},
                                {"event", entry.event},
                                {"properties", entry.properties}};
}

// nlohmann finds this overload by argument lookup, so a whole vector of entries converts too.
void to_json(nlohmann::ordered_json& j, const HistoryEntry& entry) { j = to_json_value(entry); }

sqlite::SqlResult<History> History::init(sqlite::Connection conn) {
  if (auto r = conn.exec(kSchema); !r) return fail(std::move(r).error());
  return History(std::move(conn));
}

sqlite::SqlResult<History> History::open_in_memory() { return stores::open_memory<History>(); }

sqlite::SqlResult<std::vector<HistoryEntry>> History::recent(std::uint64_t limit) {
  auto stmt = conn_.prepare(kRecent);
  if (!stmt) return fail(std::move(stmt).error());
  // A limit of 0 gives an empty list, not an error.
  if (auto b = stmt->bind(1, limit); !b) return fail(std::move(b).error());
  std::vector<HistoryEntry> out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(std::move(step).error());
    if (*step == sqlite::Step::done) break;
    HistoryEntry e;
    e.id = stmt->column_int64(0);
    e.created_at = stmt->column_int64(1);
    e.event = stmt->column_text(2);
    // With exceptions off, bad text parses to a discarded value. Turning that into null keeps one
    // damaged row from failing the whole read.
    e.properties = nlohmann::json::parse(stmt->column_text(3), nullptr, false);
    if (e.properties.is_discarded()) e.properties = nullptr;
    out.push_back(std::move(e));
  }
  return out;
}

sqlite::SqlResult<void> History::clear_all() {
  // The table is AUTOINCREMENT, so ids of deleted rows are not handed out again.
  if (auto r = conn_.exec("DELETE FROM telemetry_history"); !r) return fail(std::move(r).error());
  return {};
}

}  // namespace lorvix::telemetry::history
