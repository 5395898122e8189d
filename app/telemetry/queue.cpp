/*
 * Maintains the table of events waiting to be sent. Rows are addressed by id: mark_sent deletes
 * the ones given, while increment_retry counts a failure on them and then drops exhausted rows.
 * Both build an IN list with placeholders and pass it to run_with_ids, which binds the ids in
 * order.
 */
#include "app/telemetry/queue.hpp"

#include <fmt/format.h>

#include "app/telemetry/stores.hpp"

namespace lorvix::telemetry::queue {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS telemetry_events (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  event_json TEXT NOT NULL,\n"
    "  attempts INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "PRAGMA journal_mode=DELETE;\n"
    "PRAGMA busy_timeout=5000;";

// "?,?,?" for an IN list of `n` ids; such statements vary in length, so they
// are prepared uncached.
std::string placeholders(std::size_t n) {
  // For n = 0 this is an empty string; both callers return before that case.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The number of ? marks in sql must equal ids.size(). SQLite limits the parameters of one
// statement, so a list beyond that limit comes back as an error.
sqlite::SqlResult<void> run_with_ids(sqlite::Connection& conn, const std::string& sql,
                                     std::span<const std::int64_t> ids) {
  auto stmt = conn.prepare_uncached(sql);
  if (!stmt) return fail(std::move(stmt).error());
  // SQLite numbers parameters from 1, hence i + 1.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto b = stmt->bind(static_cast<int>(i + 1), ids[i]); !b) return fail(std::move(b).error());
  if (auto r = stmt->run(); !r) return fail(std::move(r).error());
  return {};
}

}  // namespace

sqlite::SqlResult<Queue> Queue::init(sqlite::Connection conn) {
  if (auto r = conn.exec(kSchema); !r) return fail(std::move(r).error());
  return Queue(std::move(conn));
}

sqlite::SqlResult<Queue> Queue::open_in_memory() { return stores::open_memory<Queue>(); }

sqlite::SqlResult<void> Queue::increment_retry(std::span<const std::int64_t> ids) {
  // An empty list skips the DELETE below as well.
  if (ids.empty()) return {};
  TRY(run_with_ids(conn_, fmt::format("UPDATE telemetry_events SET attempts = attempts + 1 WHERE id IN ({})",
                                      placeholders(ids.size())),
                   ids));
  // A row with two earlier failures reaches 3 in the UPDATE above and is deleted here in the same
  // call.
  if (auto r = conn_.exec("DELETE FROM telemetry_events WHERE attempts >= 3"); !r)
    return fail(std::move(r).error());
  return {};
}

sqlite::SqlResult<void> Queue::mark_sent(std::span<const std::int64_t> ids) {
  // Nothing sent counts as success and runs no SQL.
  if (ids.empty()) return {};
  return run_with_ids(conn_, fmt::format("DELETE FROM telemetry_events WHERE id IN ({})", placeholders(ids.size())),
                      ids);
}

sqlite::SqlResult<void> Queue::clear_all() {
  if (auto r = conn_.exec("DELETE FROM telemetry_events"); !r) return fail(std::move(r).error());
  return {};
}

}  // namespace lorvix::telemetry::queue
