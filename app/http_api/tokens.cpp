/*
 * Keeps the REST API's tokens in an SQLite file and records when each was last used. TokenStore
 * creates, lists and revokes directly on its own connection. Uses take another path:
 * stamp_last_use notes the time in a process-wide map and queues a row on the file's row writer,
 * which picks up the newest time when its batch runs. Uses that come too soon after a write stay
 * in the map until a later use, a listing or the writer's stop collects them. The map and its
 * flags are touched only under its mutex.
 */
#include "app/http_api/tokens.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/io_error.hpp"
#include "app/base/os/random.hpp"
#include "app/base/row_writer.hpp"
#include "app/interface_log/interface_log.hpp"
#include "core/base/sha256.hpp"
#include "core/time.hpp"

namespace lorvix::http_api::tokens {

namespace fs = std::filesystem;

namespace {

// This runs at every open, so both statements must tolerate a database that already has them. A
// column added here would not reach an existing table. AUTOINCREMENT keeps an id from being given
// out twice.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS rest_api_tokens ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL,"
    " token_hash TEXT NOT NULL UNIQUE,"
    " scope TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " revoked_at TEXT,"
    " last_used_at TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_rest_api_tokens_hash ON rest_api_tokens(token_hash);";
constexpr std::size_t kTokenBytes = 32;

// Declared early because list() needs it, while its definition sits below with the stamps it
// reads.
std::vector<row_writer::Row> unwritten_stamps(const fs::path& file);

}  // namespace

// The same words go into the scope column and the JSON. list() and parse_scope compare against
// them, so they have to change together.
std::string_view scope_text(TokenScope scope) { return scope == TokenScope::ReadWrite ? "read_write" : "read"; }

// Strict, unlike list(), which takes an unknown stored word as Read.
std::optional<TokenScope> parse_scope(std::string_view text) {
  if (text == "read") return TokenScope::Read;
  if (text == "read_write") return TokenScope::ReadWrite;
  return std::nullopt;
}

void to_json(nlohmann::ordered_json& j, const TokenRecord& r) {
  j = nlohmann::ordered_json{{"id", r.id},
                             {"name", r.name},
                             {"scope", scope_text(r.scope)},
                             {"createdAt", r.created_at},
                             {"revokedAt", r.revoked_at ? nlohmann::ordered_json(*r.revoked_at) : nullptr},
                             {"lastUsedAt", r.last_used_at ? nlohmann::ordered_json(*r.last_used_at) : nullptr}};
}

ApiResult<std::string> generate_token() {
  auto token = os::random_hex(kTokenBytes);
  if (!token) return fail(Error::io(token.error().message));
  return std::move(*token);
}

std::string token_digest(std::string_view token) { return sha256::hex(token); }

ApiResult<TokenStore> TokenStore::open(const fs::path& config_dir) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return fail(Error::io("创建 app config 目录失败：" + os::IoError::from_code(ec).message));
  auto conn = interface_log::open_db(config_dir / kFileName, interface_log::kRollbackPragmas, kSchema,
                                     interface_log::kBusyRetryFor);
  if (!conn) return fail(Error::io(fmt::format("{}（{}）：{}", conn.error().step, kFileName, conn.error().message)));
  // The path must be built just as stamp_last_use builds it: paths compare by their text, so
  // another spelling of the folder would hide the pending stamps from list().
  return TokenStore(std::move(*conn), config_dir / kFileName);
}

ApiResult<std::vector<TokenRecord>> TokenStore::list() {
  // Uses within a second of the last written stamp wait in memory: they
  // are written now, so that the list shows the newest.
  if (auto writer = row_writer::running(file_)) {
    for (auto& row : unwritten_stamps(file_)) writer->push(std::move(row));
    // The flush must come before the SELECT, which reads through a different connection and sees
    // only what the writer has committed.
    writer->flush();
  }
  // created_at sorts as text, which is also order in time as long as callers pass RFC 3339 UTC in
  // one fixed format.
  auto stmt = conn_.prepare(
      "SELECT id, name, scope, created_at, revoked_at, last_used_at\n"
      "                 FROM rest_api_tokens ORDER BY created_at DESC");
  if (!stmt) return fail(Error::io("准备查询失败：" + stmt.error().message));
  std::vector<TokenRecord> out;
  // `first` only picks the error text: a failure in the first step counts as the query's, a later
  // one as a row's.
  for (bool first = true;; first = false) {
    auto step = stmt->step();
    if (!step) return fail(Error::io((first ? "查询 token 列表失败：" : "读取 token 列表行失败：") + step.error().message));
    if (*step == sqlite::Step::done) break;
    out.push_back(TokenRecord{stmt->column_int64(0), stmt->column_text(1),
                              stmt->column_text(2) == "read_write" ? TokenScope::ReadWrite : TokenScope::Read,
                              stmt->column_text(3), stmt->column_optional_text(4), stmt->column_optional_text(5)});
  }
  return out;
}

ApiResult<std::int64_t> TokenStore::create(std::string_view name, std::string_view token_hash, TokenScope scope,
                                           std::string_view created_at) {
  auto stmt =
      conn_.prepare("INSERT INTO rest_api_tokens (name, token_hash, scope, created_at) VALUES (?1, ?2, ?3, ?4)");
  // A failed prepare is carried into `done`, so prepare, bind and run share one error path. A
  // digest already stored fails at run through the UNIQUE column.
  auto done = stmt ? stmt->bind_all(name, token_hash, scope_text(scope), created_at)
                   : sqlite::SqlResult<void>(fail(stmt.error()));
  if (done) done = stmt->run();
  if (!done) return fail(Error::io("写入 token 失败：" + done.error().message));
  // The row id is kept per connection, so an insert made elsewhere cannot be returned here.
  return conn_.last_insert_rowid();
}

// An unknown id updates no row and still counts as success. Revoking again replaces the earlier
// time.
ApiResult<> TokenStore::revoke(std::int64_t id, std::string_view revoked_at) {
  auto stmt = conn_.prepare("UPDATE rest_api_tokens SET revoked_at = ?1 WHERE id = ?2");
  auto done = stmt ? stmt->bind_all(revoked_at, id) : sqlite::SqlResult<void>(fail(stmt.error()));
  if (done) done = stmt->run();
  if (!done) return fail(Error::io("吊销 token 失败：" + done.error().message));
  return {};
}

namespace {

// The last uses of the tokens of every store this process serves.
struct Stamp {
  std::uint64_t latest = 0;  // Unix seconds of the newest use, written as RFC 3339
  bool waiting = false;  // a row is queued that will write `latest`
  bool dirty = false;    // `latest` is newer than what was written
  // Unset until the first write, so a token's first use is not held back. The steady clock keeps
  // the interval right when the system time is changed.
  std::optional<std::chrono::steady_clock::time_point> written;
};

struct Stamps {
  // The map's key includes the file, so equal ids in two stores do not share a stamp.
  std::mutex mutex;
  std::map<std::pair<fs::path, std::int64_t>, Stamp> by_token;  // guarded by mutex
};

Stamps& stamps() {
  static Stamps s;
  return s;
}

constexpr auto kStampEvery = std::chrono::seconds(1);

// Best effort: a missing connection or a failed statement is passed over, because a last-use time
// is not worth failing anything for.
void write_stamp(sqlite::Connection* conn, std::int64_t id, const std::string& at) {
  if (!conn) return;
  if (auto used = conn->prepare("UPDATE rest_api_tokens SET last_used_at = ?1 WHERE id = ?2")) {
    if (used->bind_all(at, id)) (void)used->run();
  }
}

// The row that writes the newest stamp of (file, id) when its batch runs.
row_writer::Row stamp_row(fs::path file, std::int64_t id) {
  // The row carries the key and not the time, so uses arriving between push and run are covered by
  // it: 500 quick uses can end as one UPDATE.
  return [file = std::move(file), id](sqlite::Connection* conn) {
    std::uint64_t at = 0;
    {
      auto& s = stamps();
      // Reading `latest` and clearing the flags happen under one lock, so a use is either in `at`
      // or marks the stamp dirty again. The lock is released before the SQL, so callers do not
      // wait for the disk.
      std::lock_guard lock(s.mutex);
      Stamp& stamp = s.by_token[{file, id}];
      stamp.waiting = false;
      stamp.dirty = false;
      stamp.written = std::chrono::steady_clock::now();
      at = stamp.latest;
    }
    write_stamp(conn, id, time::format_rfc3339_utc(at));
  };
}

// At stop and before a listing: every stamp of `file` not yet written.
std::vector<row_writer::Row> unwritten_stamps(const fs::path& file) {
  std::vector<row_writer::Row> rows;
  auto& s = stamps();
  std::lock_guard lock(s.mutex);
  for (auto& [key, stamp] : s.by_token) {
    if (key.first != file || !stamp.dirty) continue;
    // Cleared because the row below carries the time itself. `waiting` and `written` stay as they
    // are: a row already queued still runs, and a listing does not restart the one-second
    // interval.
    stamp.dirty = false;
    rows.push_back([id = key.second, at = stamp.latest](sqlite::Connection* conn) {
      write_stamp(conn, id, time::format_rfc3339_utc(at));
    });
  }
  return rows;
}

}  // namespace

void stamp_last_use(runtime::Runtime& runtime, const fs::path& config_dir, std::int64_t id) {
  const fs::path file = config_dir / kFileName;
  const auto now = std::chrono::steady_clock::now();
  {
    auto& s = stamps();
    std::lock_guard lock(s.mutex);
    Stamp& stamp = s.by_token[{file, id}];
    stamp.latest = os::now_secs();
    stamp.dirty = true;
    // With a write at 0 s, uses at 0.3 s and 0.9 s return here and stay dirty, and one at 1.2 s
    // queues a row. `waiting` is tested and set under the same lock, so two threads cannot both
    // queue one.
    if (stamp.waiting || (stamp.written && now - *stamp.written < kStampEvery)) return;
    stamp.waiting = true;
  }
  row_writer::Options options;
  // The path is captured by value because this runs when the writer stops, long after this call
  // has returned.
  options.final_rows = [file] { return unwritten_stamps(file); };
  auto writer = row_writer::for_file(
      runtime, file,
      [config_dir]() -> Result<sqlite::Connection> {
        auto store = TRY(as_text(TokenStore::open(config_dir)));
        return std::move(store.connection());
      },
      std::move(options));
  // Pushed after the mutex is released, since the row itself locks that mutex when it runs.
  writer->push(stamp_row(file, id));
}

void flush_last_uses(const fs::path& config_dir) {
  // Covers only rows already pushed. Stamps still held in the map are not collected here, as they
  // are in list(), and without a running writer there is nothing to wait for.
  if (auto writer = row_writer::running(config_dir / kFileName)) writer->flush();
}

}  // namespace lorvix::http_api::tokens
