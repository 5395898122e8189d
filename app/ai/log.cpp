/*
 * Stores AI calls as rows of a SQLite table and lists, counts, exports and deletes them. Reading
 * and deleting both start with AiLogDb::open, which creates or upgrades the table, and then turn
 * the filter into a WHERE clause whose values are bound as parameters. The column order of
 * kColumns ties the code together: append binds in it, the SELECT names it and decode_row reads by
 * position, so these three must change together. SQLite errors are turned into CodedError values
 * with a text for the failed step.
 */
#include "app/ai/log.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/base/os/atomic_file.hpp"
#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "core/base/number_text.hpp"

namespace lorvix::ai::log {

namespace {

// Both settings belong to the connection, so every open sets them again. The timeout makes a
// connection wait up to 5000 ms for another's lock instead of failing at once. With WAL, NORMAL
// does not sync on each commit: a power cut may lose the latest rows but does not damage the
// database.
constexpr std::string_view kPragmas = "PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;";

// Runs at every open and leaves an existing table as it is, so a new column needs an entry in
// kMigrations as well. An index on such a column must not stand here: this text runs before the
// migrations and would fail on an old table. AUTOINCREMENT keeps the ids of purged rows from being
// used again.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS ai_log ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts INTEGER NOT NULL, "
    "provider TEXT NOT NULL, "
    "model TEXT NOT NULL, "
    "purpose TEXT NOT NULL, "
    "qid_hash TEXT NOT NULL DEFAULT '', "
    "input TEXT NOT NULL, "
    "output TEXT NOT NULL, "
    "input_tokens INTEGER NOT NULL DEFAULT 0, "
    "output_tokens INTEGER NOT NULL DEFAULT 0, "
    "cost_cny REAL NOT NULL DEFAULT 0, "
    "pricing_known INTEGER NOT NULL DEFAULT 1, "
    "status TEXT NOT NULL, "
    "error_code TEXT NOT NULL DEFAULT '', "
    "candidate_qid_hashes TEXT NOT NULL DEFAULT '[]'); "
    "CREATE INDEX IF NOT EXISTS idx_ai_log_ts ON ai_log(ts DESC); "
    "CREATE INDEX IF NOT EXISTS idx_ai_log_provider ON ai_log(provider); "
    "CREATE INDEX IF NOT EXISTS idx_ai_log_purpose ON ai_log(purpose); "
    "CREATE INDEX IF NOT EXISTS idx_ai_log_status ON ai_log(status); "
    "CREATE INDEX IF NOT EXISTS idx_ai_log_cost ON ai_log(cost_cny);";

// The fourteen columns of a row, in table order (all but id).
constexpr std::string_view kColumns =
    "ts, provider, model, purpose, qid_hash, input, output, input_tokens, output_tokens, cost_cny, "
    "pricing_known, status, error_code, candidate_qid_hashes";

// Not the table's order: the long texts input and output come after error_code, and pricing_known
// is last. csv_line has to follow this order.
constexpr std::string_view kCsvHeader =
    "ts,provider,model,purpose,qid_hash,input_tokens,output_tokens,cost_cny,status,error_code,input,output,"
    "candidate_qid_hashes,pricing_known\n";

// A column that older tables may lack and the statement that adds it.
struct Migration {
  std::string_view column;
  std::string_view alter;
};
// SQLite adds a NOT NULL column only with a default, and that default is what old rows then show:
// no candidates, and priced. Array order decides the place in an upgraded table, which may differ
// from a new one; that does no harm because columns are selected by name.
constexpr Migration kMigrations[] = {
    {"candidate_qid_hashes", "ALTER TABLE ai_log ADD COLUMN candidate_qid_hashes TEXT NOT NULL DEFAULT '[]'"},
    {"pricing_known", "ALTER TABLE ai_log ADD COLUMN pricing_known INTEGER NOT NULL DEFAULT 1"},
};

// Puts the step in front of SQLite's message; the numeric codes are not passed on.
CodedError step_error(std::string_view step, const sqlite::Error& e) {
  return CodedError::plain(fmt::format("{}：{}", step, e.message));
}

sqlite::SqlResult<bool> has_column(sqlite::Connection& conn, std::string_view column) {
  // table_info gives one row per column with the name at index 1. For a table that does not exist
  // it gives no rows, which reads as false.
  auto stmt = TRY(conn.prepare_uncached("PRAGMA table_info(ai_log)"));
  while (TRY(stmt.step()) == sqlite::Step::row)
    if (stmt.column_text(1) == column) return true;
  return false;
}

std::string hashes_text(const std::vector<std::string>& hashes) {
  // dump() throws on text that is not UTF-8. Falling back to an empty list lets the row be logged
  // without its candidates instead of losing the whole entry.
  try {
    return nlohmann::json(hashes).dump();
  } catch (const std::exception&) {  // a text that is not UTF-8
    return "[]";
  }
}

std::vector<std::string> parse_hashes(const std::string& text) {
  // Strict reading accepts nothing but a list of strings; other content gives an empty list, so
  // one bad cell does not fail a whole query.
  auto parsed = json_strict::read<std::vector<std::string>>(text);
  return parsed ? std::move(*parsed) : std::vector<std::string>{};
}

// The sort text is compared with fixed words and never put into the SQL. A missing or unknown
// value, such as "bogus", means newest first.
std::string_view order_by(const LogFilter& filter) {
  std::string_view sort = filter.sort ? std::string_view(*filter.sort) : std::string_view();
  if (sort == "cost_desc") return "ORDER BY cost_cny DESC";
  if (sort == "cost_asc") return "ORDER BY cost_cny ASC";
  if (sort == "ts_asc") return "ORDER BY ts ASC";
  return "ORDER BY ts DESC";
}

// Shared by query and export_csv. Paging is left out on purpose of the shared part: query appends
// LIMIT and OFFSET itself, while an export takes every match.
std::string select_sql(const WhereClause& where, const LogFilter& filter) {
  std::string sql = fmt::format("SELECT {} FROM ai_log", kColumns);
  if (!where.sql.empty()) sql += " " + where.sql;
  sql += " ";
  sql += order_by(filter);
  return sql;
}

// Tells purge whether the filter narrows anything; limit, offset and sort do not count. The
// members must be ones that build_where turns into conditions: if one were listed here alone,
// purge would accept it and delete with no WHERE at all.
bool has_condition(const LogFilter& f) { return f.provider || f.purpose || f.status || f.from_ts || f.to_ts; }

std::string csv_line(const AiLogEntry& e) {
  // Fourteen values in the order of kCsvHeader. The numbers skip csv_field, which would put an
  // apostrophe before a minus sign. format_plain avoids exponents, so 1e-7 is written as
  // 0.0000001. The candidates go out as JSON text, whose quotes make csv_field quote the field.
  std::string line = fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", e.ts, csv_field(e.provider),
                                 csv_field(e.model), csv_field(e.purpose), csv_field(e.qid_hash), e.input_tokens,
                                 e.output_tokens, number_text::format_plain(e.cost_cny), csv_field(e.status),
                                 csv_field(e.error_code), csv_field(e.input), csv_field(e.output),
                                 csv_field(hashes_text(e.candidate_qid_hashes)), e.pricing_known ? 1 : 0);
  return line;
}

// 65536 bytes: an export collects lines up to this size before it writes, instead of writing once
// per row.
constexpr std::size_t kCsvFlushBytes = 64 * 1024;

// Steps through the rows of a bound statement, one entry at a time.
template <class F>
Result<void, CodedError> for_each_entry(sqlite::Statement& stmt, F&& on_entry) {
  // Ends at the last row or at the first failure, whether from stepping, decoding or the callback,
  // whose error is passed on unchanged. Entries already handed over stay with the caller, who
  // decides whether to drop them.
  while (true) {
    auto step = stmt.step();
    if (!step) return fail(step_error("解析行失败", step.error()));
    if (*step == sqlite::Step::done) return {};
    auto entry = decode_row(stmt);
    if (!entry) return fail(step_error("解析行失败", entry.error()));
    TRY(on_entry(std::move(*entry)));
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AiLogEntry& e) {
  j = nlohmann::ordered_json{
      {"ts", e.ts},
      {"provider", e.provider},
      {"model", e.model},
      {"purpose", e.purpose},
      {"qid_hash", e.qid_hash},
      {"input", e.input},
      {"output", e.output},
      {"input_tokens", e.input_tokens},
      {"output_tokens", e.output_tokens},
      {"cost_cny", e.cost_cny},
      {"pricing_known", e.pricing_known},
      {"status", e.status},
      {"error_code", e.error_code},
      {"candidate_qid_hashes", e.candidate_qid_hashes},
  };
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, LogFilter& out) {
  // Members that are absent leave their optionals empty. A value that does not fit its type, such
  // as a limit of -1, is an error here, whereas a limit of 0 or 5000 gets through and is clamped
  // by query.
  json_strict::ObjectReader r(v, "struct LogFilter");
  r.optional("provider", out.provider);
  r.optional("purpose", out.purpose);
  r.optional("from_ts", out.from_ts);
  r.optional("to_ts", out.to_ts);
  r.optional("status", out.status);
  r.optional("limit", out.limit);
  r.optional("offset", out.offset);
  r.optional("sort", out.sort);
  return r.finish();
}

WhereClause build_where(const LogFilter& filter) {
  WhereClause out;
  std::vector<std::string_view> conditions;
  // Adds the condition and its value together, so the nth "?" belongs to the nth parameter. For
  // example provider "openai" with from_ts 103 gives "WHERE provider = ? AND ts >= ?" and the
  // parameters "openai", 103.
  auto add = [&](std::string_view condition, SqlParam value) {
    conditions.push_back(condition);
    out.params.push_back(std::move(value));
  };
  // Presence decides, not content: an empty provider is still a condition and matches rows whose
  // provider is empty.
  if (filter.provider) add("provider = ?", *filter.provider);
  if (filter.purpose) add("purpose = ?", *filter.purpose);
  if (filter.status) add("status = ?", *filter.status);
  // Both ends are inclusive, so from_ts = to_ts = 103 selects exactly that second.
  if (filter.from_ts) add("ts >= ?", *filter.from_ts);
  if (filter.to_ts) add("ts <= ?", *filter.to_ts);
  if (!conditions.empty()) out.sql = fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  return out;
}

sqlite::SqlResult<void> as_sql_params(sqlite::Statement& stmt, std::span<const SqlParam> params) {
  int index = 0;
  // SQLite numbers placeholders from 1, hence the increment before use. visit picks the bind for
  // text or integer, and the first failure ends the loop. An empty list binds nothing and
  // succeeds.
  for (const auto& p : params) TRY(std::visit([&](const auto& v) { return stmt.bind(++index, v); }, p));
  return {};
}

sqlite::SqlResult<AiLogEntry> decode_row(const sqlite::Statement& row) {
  // The reads below go by position, so a statement with another column list is turned away here
  // before its values could land in the wrong members.
  if (row.column_count() != 14)
    return fail(sqlite::Error{.code = 25, .extended_code = 25, .message = "expected 14 columns"});  // SQLITE_RANGE
  // Integers are stored with 64 bits; the token counts are cast back to the 32 bits that append
  // was given. Any value other than 0 in pricing_known reads as true.
  return AiLogEntry{
      .ts = row.column_int64(0),
      .provider = row.column_text(1),
      .model = row.column_text(2),
      .purpose = row.column_text(3),
      .qid_hash = row.column_text(4),
      .input = row.column_text(5),
      .output = row.column_text(6),
      .input_tokens = static_cast<std::uint32_t>(row.column_int64(7)),
      .output_tokens = static_cast<std::uint32_t>(row.column_int64(8)),
      .cost_cny = row.column_double(9),
      .pricing_known = row.column_int64(10) != 0,
      .status = row.column_text(11),
      .error_code = row.column_text(12),
      .candidate_qid_hashes = parse_hashes(row.column_text(13)),
  };
}

std::string csv_field(std::string_view text) {
  // front() needs at least one character; an empty text becomes an empty field without quotes.
  if (text.empty()) return {};
  std::string field;
  const char first = text.front();
  // The apostrophe is added before the quoting test, so it ends up inside the quotes: -a, line
  // feed, b first becomes '-a, line feed, b and is then quoted because of the line feed.
  if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r') field = "'";
  field += text;
  if (field.find_first_of("\",\n\r") == std::string::npos) return field;
  std::string quoted = "\"";
  // A quote inside a quoted field is doubled: say "hi" becomes "say ""hi""".
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

fs::path db_path(const fs::path& library_root) { return library_root / ".index" / "ai-log.db"; }

Result<AiLogDb, CodedError> AiLogDb::open(const fs::path& library_root) {
  std::error_code ec;
  // A directory that already exists is no error, so this can run at every open.
  fs::create_directories(library_root / ".index", ec);
  if (ec) return fail(CodedError::plain(fmt::format("创建 .index 目录失败：{}", ec.message())));
  auto conn = sqlite::Connection::open(db_path(library_root).string());
  if (!conn) return fail(step_error("打开 ai-log.db 失败", conn.error()));
  if (auto r = conn->enable_wal(); !r) return fail(step_error("设置 PRAGMA 失败", r.error()));
  // Comes before the schema, so that processes opening at the same moment wait for each other's
  // lock while creating the table.
  if (auto r = conn->exec(kPragmas); !r) return fail(step_error("设置 PRAGMA 失败", r.error()));
  if (auto r = conn->exec(kSchema); !r) return fail(step_error("初始化 schema 失败", r.error()));
  // A table just created from kSchema has both columns already, so the loop does nothing but look;
  // an old table gets the missing ones in array order.
  for (const auto& m : kMigrations) {
    auto present = has_column(*conn, m.column);
    if (!present) return fail(step_error("检查 ai_log 列失败", present.error()));
    if (*present) continue;
    // Two first opens may race to add the column: the loser's error is harmless.
    if (auto r = conn->exec(m.alter); !r && r.error().message.find("duplicate column name") == std::string::npos)
      return fail(step_error("迁移 ai_log 加列失败", r.error()));
  }
  return AiLogDb(std::move(*conn));
}

Result<std::int64_t, CodedError> AiLogDb::append(AiLogEntry entry) {
  // `entry` is a copy, so the caller's value keeps its 0. It also means that a row cannot be
  // stored with the time 0 itself.
  if (entry.ts == 0) entry.ts = static_cast<std::int64_t>(os::now_secs());
  // Called on the spot: TRY returns from the lambda with the plain SQLite error, and the line
  // after it gives all of these errors one step text.
  auto inserted = [&]() -> sqlite::SqlResult<std::int64_t> {
    auto stmt = TRY(conn_.prepare(fmt::format("INSERT INTO ai_log ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                                              "?10, ?11, ?12, ?13, ?14)",
                                              kColumns)));
    // The order must match kColumns, from which the statement above takes its column names; the
    // candidates are stored as JSON text.
    TRY(stmt.bind_all(entry.ts, entry.provider, entry.model, entry.purpose, entry.qid_hash, entry.input,
                      entry.output, entry.input_tokens, entry.output_tokens, entry.cost_cny,
                      entry.pricing_known ? 1 : 0, entry.status, entry.error_code,
                      hashes_text(entry.candidate_qid_hashes)));
    TRY(stmt.run());
    // SQLite keeps this id per connection, so rows that other connections insert at the same time
    // do not change it.
    return conn_.last_insert_rowid();
  }();
  if (!inserted) return fail(step_error("写日志失败", inserted.error()));
  return *inserted;
}

Result<std::vector<AiLogEntry>, CodedError> query(const fs::path& root, const LogFilter& filter) {
  auto db = TRY(AiLogDb::open(root));
  const WhereClause where = build_where(filter);
  // No limit gives 100, 0 gives 1 and 5000 gives 1000, so a page holds between 1 and 1000 rows at
  // most. Both numbers are unsigned integers, so formatting them into the SQL below adds nothing
  // but digits.
  std::uint32_t limit = filter.limit.value_or(100);
  limit = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 1000);
  const std::string sql =
      fmt::format("{} LIMIT {} OFFSET {}", select_sql(where, filter), limit, filter.offset.value_or(0));
  auto stmt = db.connection().prepare_uncached(sql);
  if (!stmt) return fail(step_error("prepare 查询失败", stmt.error()));
  if (auto bound = as_sql_params(*stmt, where.params); !bound) return fail(step_error("query_map 失败", bound.error()));
  std::vector<AiLogEntry> out;
  // If a row fails, the error is returned and the entries collected so far are dropped; there is
  // no partial page.
  TRY(for_each_entry(*stmt, [&](AiLogEntry entry) -> Result<void, CodedError> {
    out.push_back(std::move(entry));
    return {};
  }));
  return out;
}

// Ignores limit, offset and sort, so the number is the total of all matches, which a pager can set
// against a single page.
Result<std::uint64_t, CodedError> count(const fs::path& root, const LogFilter& filter) {
  auto db = TRY(AiLogDb::open(root));
  const WhereClause where = build_where(filter);
  auto counted = [&]() -> sqlite::SqlResult<std::uint64_t> {
    auto stmt = TRY(db.connection().prepare_uncached("SELECT COUNT(*) FROM ai_log " + where.sql));
    TRY(as_sql_params(stmt, where.params));
    // COUNT(*) yields one row even when nothing matches, so column 0 can be read right after this
    // step.
    TRY(stmt.step());
    return static_cast<std::uint64_t>(stmt.column_int64(0));
  }();
  if (!counted) return fail(step_error("count 失败", counted.error()));
  return *counted;
}

Result<std::uint64_t, CodedError> export_csv(const fs::path& root, const LogFilter& filter, const fs::path& dest) {
  auto db = TRY(AiLogDb::open(root));
  // A bare file name has an empty parent and stands for the current directory. The temporary file
  // has to be in the directory of `dest`, because a rename does not work across file systems.
  const fs::path dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  auto file = os::AtomicFile::create_as(os::unique_tmp(dir, dest.filename().string()), dest);
  if (!file) return fail(CodedError::plain(fmt::format("创建 CSV 失败：{}", file.error().message)));
  if (auto w = file->write(kCsvHeader); !w)
    return fail(CodedError::plain(fmt::format("写 header 失败：{}", w.error().message)));

  const WhereClause where = build_where(filter);
  auto stmt = db.connection().prepare_uncached(select_sql(where, filter));
  if (!stmt) return fail(step_error("prepare 导出失败", stmt.error()));
  if (auto bound = as_sql_params(*stmt, where.params); !bound) return fail(step_error("query_map 失败", bound.error()));
  // Counts entries, without the header line; this is the number returned.
  std::uint64_t rows = 0;
  std::string pending;
  // Writes the collected lines and empties the buffer, keeping its memory for the next block.
  auto flush = [&]() -> Result<void, CodedError> {
    if (auto w = file->write(pending); !w)
      return fail(CodedError::plain(fmt::format("写行失败：{}", w.error().message)));
    pending.clear();
    return {};
  };
  TRY(for_each_entry(*stmt, [&](AiLogEntry entry) -> Result<void, CodedError> {
    pending += csv_line(entry);
    ++rows;
    if (pending.size() >= kCsvFlushBytes) return flush();
    return {};
  }));
  // Writes what remains below 64 KiB. This has to come before commit, or the last rows would be
  // missing from the finished file.
  TRY(flush());
  // Until this succeeds `dest` is untouched; every earlier return gives up the temporary file
  // instead.
  if (auto done = file->commit(); !done)
    return fail(CodedError::plain(fmt::format("写行失败：{}", done.error().message)));
  return rows;
}

Result<std::uint64_t, CodedError> purge(const fs::path& root, const LogFilter& filter,
                                        std::optional<std::int64_t> before_ts) {
  // An empty filter, or one with just a limit or a sort, would match every row. Since one
  // condition is certain from here on, the WHERE text of the DELETE cannot be empty.
  if (!has_condition(filter) && !before_ts)
    return fail(CodedError::plain("拒绝全表清除：请指定 filter 或 before_ts（如需完全重置请手工删除 .index/ai-log.db）"));
  auto db = TRY(AiLogDb::open(root));
  WhereClause where = build_where(filter);
  // Strictly before, unlike to_ts, which includes its second. Both apply when both are given:
  // to_ts 106 with before_ts 105 deletes up to 104. The value goes last because its "?" is the
  // last one.
  if (before_ts) {
    where.sql += where.sql.empty() ? "WHERE ts < ?" : " AND ts < ?";
    where.params.emplace_back(*before_ts);
  }
  auto deleted = [&]() -> sqlite::SqlResult<std::uint64_t> {
    auto stmt = TRY(db.connection().prepare_uncached("DELETE FROM ai_log " + where.sql));
    TRY(as_sql_params(stmt, where.params));
    TRY(stmt.run());
    // Gives the rows of the latest statement on this connection, so it has to be read right after
    // run().
    return static_cast<std::uint64_t>(db.connection().changes());
  }();
  if (!deleted) return fail(step_error("清除失败", deleted.error()));
  return *deleted;
}

}  // namespace lorvix::ai::log
