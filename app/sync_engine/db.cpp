/*
 * Stores and reads the sync bookkeeping in SQLite: sync records, base texts, deletion tombstones,
 * key/value metadata and the knowledge graph binding. Plain writes go through one helper that
 * prepares, binds and runs a statement; record lookups and lists go through two others that hand
 * rows to the row_to_ converters. Those check the stored type of a column before reading it.
 * SQLite failures come back as an Error that keeps the code and gains a Chinese prefix naming the
 * operation. Methods share one connection and take no lock here, and meta_set_all alone opens a
 * transaction, so a caller that needs several calls to succeed together has to provide its own.
 */
#include "app/sync_engine/db.hpp"

#include "core/base/utf8.hpp"

namespace lorvix::cloud_sync::db {

namespace {

// row_to_state reads columns by position, so the three queries have to keep this column order:
// `cloud_uuid` is 0 and `synced_at` is 5.
constexpr std::string_view kAllStates =
    "SELECT cloud_uuid, local_qid, rel_path, base_hash, base_rev, synced_at FROM sync_state ORDER BY local_qid";
constexpr std::string_view kStateByQid =
    "SELECT cloud_uuid, local_qid, rel_path, base_hash, base_rev, synced_at FROM sync_state WHERE local_qid = ?1";
constexpr std::string_view kStateByCloudUuid =
    "SELECT cloud_uuid, local_qid, rel_path, base_hash, base_rev, synced_at FROM sync_state WHERE cloud_uuid = ?1";

// The prefix brings its own colon and is joined to SQLite's message as it stands; the code is
// carried over so that callers can still tell failures apart.
Error with(std::string_view prefix, const sqlite::Error& e) { return Error{{}, std::string(prefix) + e.message, e.code}; }

// Builds a type mismatch in the shape of a SQLite error, so it passes through with() like the
// rest. A text in `base_rev`, for example, reads "列 base_rev 不是整数".
sqlite::Error column_error(const sqlite::Statement& row, int column, std::string_view want) {
  return sqlite::Error{.code = 20 /* SQLITE_MISMATCH */,
                       .extended_code = 20,
                       .message = "列 " + row.column_name(column) + " 不是" + std::string(want)};
}

// SQLite would silently convert a number to text and hand out NULL as empty, so the stored type is
// checked before the value is read. NULL is refused too.
Result<std::string, sqlite::Error> text_at(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != sqlite::ColumnType::text) return fail(column_error(row, column, "文本"));
  return row.column_text(column);
}

// Without the type check SQLite would turn the text "abc" into 0, and a damaged revision or time
// would pass for a real one.
Result<std::int64_t, sqlite::Error> int_at(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != sqlite::ColumnType::integer) return fail(column_error(row, column, "整数"));
  return row.column_int64(column);
}

// Runs a one-row lookup of states; none when no row.
DbResult<std::optional<SyncState>> one_state(sqlite::Connection& conn, std::string_view sql, std::string_view arg) {
  constexpr std::string_view prefix = "读 sync_state 失败：";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(with(prefix, stmt.error()));
  if (auto b = stmt->bind(1, arg); !b) return fail(with(prefix, b.error()));
  auto step = stmt->step();
  if (!step) return fail(with(prefix, step.error()));
  // No row is a success with an empty optional, so callers can tell an unknown record from a
  // failed read.
  if (*step == sqlite::Step::done) return std::optional<SyncState>{};
  auto state = row_to_state(*stmt);
  if (!state) return fail(with(prefix, state.error()));
  return std::optional<SyncState>(std::move(*state));
}

// Arguments are bound in the order given, the first to ?1. The number of rows changed is not
// reported, so an UPDATE or DELETE that matches nothing succeeds as well.
DbResult<> run(sqlite::Connection& conn, std::string_view prefix, std::string_view sql, auto&&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(with(prefix, stmt.error()));
  if (auto b = stmt->bind_all(args...); !b) return fail(with(prefix, b.error()));
  if (auto r = stmt->run(); !r) return fail(with(prefix, r.error()));
  return {};
}

// Every row of a prepared query, all or nothing: the first unreadable row
// fails the whole list.
template <class T, class Read>
DbResult<std::vector<T>> all_rows(sqlite::Connection& conn, std::string_view sql, std::string_view table, Read read) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(with("准备 " + std::string(table) + " 查询失败：", stmt.error()));
  std::vector<T> out;
  // `first` picks the wording: a failure of the first step says the query failed ("查询 … 失败"), a
  // later one that reading a row failed. A row that steps but cannot be converted gets the row
  // wording even if it is the first.
  for (bool first = true;; first = false) {
    auto step = stmt->step();
    if (!step) return fail(with((first ? "查询 " : "读 ") + std::string(table) + (first ? " 失败：" : " 行失败："), step.error()));
    if (*step == sqlite::Step::done) break;
    auto row = read(*stmt);
    if (!row) return fail(with("读 " + std::string(table) + " 行失败：", row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

// Columns are taken by position and the first of the wrong type ends the read, so a half-filled
// state does not get out.
Result<SyncState, sqlite::Error> row_to_state(const sqlite::Statement& row) {
  SyncState s;
  s.cloud_uuid = TRY(text_at(row, 0));
  s.local_qid = TRY(text_at(row, 1));
  s.rel_path = TRY(text_at(row, 2));
  s.base_hash = TRY(text_at(row, 3));
  s.base_rev = TRY(int_at(row, 4));
  s.synced_at = TRY(int_at(row, 5));
  return s;
}

Result<SyncTombstone, sqlite::Error> row_to_tombstone(const sqlite::Statement& row) {
  SyncTombstone t;
  t.cloud_uuid = TRY(text_at(row, 0));
  t.local_qid = TRY(text_at(row, 1));
  t.deleted_at = TRY(int_at(row, 2));
  t.device_id = TRY(text_at(row, 3));
  // A nonzero integer counts as pushed.
  t.pushed = TRY(int_at(row, 4)) != 0;
  return t;
}

DbResult<std::vector<SyncState>> SyncDb::all_states() {
  return all_rows<SyncState>(conn_, kAllStates, "sync_state", row_to_state);
}

DbResult<std::optional<SyncState>> SyncDb::get_state(std::string_view local_qid) {
  return one_state(conn_, kStateByQid, local_qid);
}

DbResult<std::optional<SyncState>> SyncDb::get_state_by_cloud_uuid(std::string_view cloud_uuid) {
  return one_state(conn_, kStateByCloudUuid, cloud_uuid);
}

// Keyed by the cloud uuid: a known uuid has its other five columns replaced in place, so a
// question that got a new qid or path keeps its single row. Other constraints are not covered by
// the conflict clause and would surface as errors.
DbResult<> SyncDb::upsert_state(const SyncState& s) {
  return run(conn_, "写 sync_state 失败：",
             "INSERT INTO sync_state (cloud_uuid, local_qid, rel_path, base_hash, base_rev, synced_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(cloud_uuid) DO UPDATE SET local_qid = excluded.local_qid, "
             "rel_path = excluded.rel_path, base_hash = excluded.base_hash, base_rev = excluded.base_rev, "
             "synced_at = excluded.synced_at",
             s.cloud_uuid, s.local_qid, s.rel_path, s.base_hash, s.base_rev, s.synced_at);
}

// Moves the time alone; `base_hash` and `base_rev` stay, so what later syncs compare against does
// not change. The time is ?1 and the uuid ?2, hence the argument order. An unknown uuid changes
// nothing and still succeeds.
DbResult<> SyncDb::touch_state_synced_at(std::string_view cloud_uuid, std::int64_t secs) {
  return run(conn_, "刷新 sync_state 同步时间失败：", "UPDATE sync_state SET synced_at = ?1 WHERE cloud_uuid = ?2", secs,
             cloud_uuid);
}

DbResult<> SyncDb::delete_state_by_cloud_uuid(std::string_view cloud_uuid) {
  return run(conn_, "删 sync_state 失败：", "DELETE FROM sync_state WHERE cloud_uuid = ?1", cloud_uuid);
}

// Does not look at `pushed`: a deletion still waiting to be pushed is dropped as well and no
// longer shows up in pending_tombstones().
DbResult<> SyncDb::delete_tombstone_by_cloud_uuid(std::string_view cloud_uuid) {
  return run(conn_, "删 sync_tombstone 失败：", "DELETE FROM sync_tombstone WHERE cloud_uuid = ?1", cloud_uuid);
}

DbResult<> SyncDb::delete_state_by_local_qid(std::string_view local_qid) {
  return run(conn_, "删 sync_state 失败：", "DELETE FROM sync_state WHERE local_qid = ?1", local_qid);
}

DbResult<> SyncDb::delete_tombstone_by_local_qid(std::string_view local_qid) {
  return run(conn_, "删 sync_tombstone 失败：", "DELETE FROM sync_tombstone WHERE local_qid = ?1", local_qid);
}

// The base text is replaced whole; no earlier version is kept in this table.
DbResult<> SyncDb::put_base(std::string_view cloud_uuid, std::string_view tex) {
  return run(conn_, "写 sync_base 失败：",
             "INSERT INTO sync_base (cloud_uuid, tex) VALUES (?1, ?2) ON CONFLICT(cloud_uuid) DO UPDATE SET tex = excluded.tex",
             cloud_uuid, tex);
}

DbResult<std::optional<std::string>> SyncDb::get_base(std::string_view cloud_uuid) {
  constexpr std::string_view prefix = "读 sync_base 失败：";
  auto stmt = conn_.prepare("SELECT tex FROM sync_base WHERE cloud_uuid = ?1");
  if (!stmt) return fail(with(prefix, stmt.error()));
  if (auto b = stmt->bind(1, cloud_uuid); !b) return fail(with(prefix, b.error()));
  auto step = stmt->step();
  if (!step) return fail(with(prefix, step.error()));
  // No row means that no base was stored, which differs from a stored base that is empty: the
  // latter comes back as a present, empty string.
  if (*step == sqlite::Step::done) return std::optional<std::string>{};
  auto tex = text_at(*stmt, 0);
  if (!tex) return fail(with(prefix, tex.error()));
  return std::optional<std::string>(std::move(*tex));
}

// Three steps in a row, and the first failure returns at once. Steps already done stay done unless
// the caller has a transaction open. Base texts, tombstones and the other metadata keys are not
// named here.
DbResult<> SyncDb::clear_states() {
  if (auto r = conn_.exec("DELETE FROM sync_state"); !r) return fail(with("清空 sync_state 失败：", r.error()));
  // In LIKE an underscore matches any one character, so it is escaped; unescaped, the pattern
  // would also take a key such as "media-snapshot:x". The closing % stays a wildcard for the qid.
  // The two prefixes have to match the ones the media methods below build.
  if (auto r = conn_.exec("DELETE FROM sync_meta WHERE k LIKE 'media\\_snapshot:%' ESCAPE '\\' OR "
                          "k LIKE 'media\\_sync\\_blocked:%' ESCAPE '\\'");
      !r)
    return fail(with("清空媒体清单状态失败：", r.error()));
  // The binding row itself stays, so the library remains tied to its organization and subject;
  // just the revision goes back to 0.
  if (auto r = conn_.exec("DELETE FROM graph_conflict; DELETE FROM graph_snapshot; "
                          "UPDATE graph_binding SET graph_rev = 0 WHERE singleton = 1;");
      !r)
    return fail(with("清空知识图谱设备状态失败：", r.error()));
  return {};
}

DbResult<std::optional<std::string>> SyncDb::meta_get(std::string_view key) {
  constexpr std::string_view prefix = "读 sync_meta 失败：";
  auto stmt = conn_.prepare("SELECT v FROM sync_meta WHERE k = ?1");
  if (!stmt) return fail(with(prefix, stmt.error()));
  if (auto b = stmt->bind(1, key); !b) return fail(with(prefix, b.error()));
  auto step = stmt->step();
  if (!step) return fail(with(prefix, step.error()));
  // A missing key gives none, a key stored with an empty value gives an empty string.
  if (*step == sqlite::Step::done) return std::optional<std::string>{};
  auto v = text_at(*stmt, 0);
  if (!v) return fail(with(prefix, v.error()));
  return std::optional<std::string>(std::move(*v));
}

DbResult<> SyncDb::meta_set(std::string_view key, std::string_view value) {
  return run(conn_, "写 sync_meta 失败：",
             "INSERT INTO sync_meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v", key, value);
}

DbResult<std::vector<std::pair<std::string, std::string>>> SyncDb::meta_with_prefix(std::string_view prefix) {
  constexpr std::string_view failed = "读 sync_meta 失败：";
  std::vector<std::pair<std::string, std::string>> out;
  // An empty prefix gives an empty list, not the whole table; the line that raises the last byte
  // also needs at least one.
  if (prefix.empty()) return out;
  // The keys from the prefix up to the next prefix of its length, which
  // the primary key reads as one range.
  std::string past(prefix);
  // "media_snapshot:" becomes "media_snapshot;", as ';' follows ':' in byte order, and keys from
  // the first up to but excluding the second are exactly those with the prefix. The last byte must
  // not be 0xFF, which would wrap to 0; valid UTF-8 does not contain that byte.
  past.back() = static_cast<char>(past.back() + 1);
  // Returns keys without the prefix. substr counts from 1, so the 15 characters of
  // "media_snapshot:" make it start at 16 and "media_snapshot:q-a" gives "q-a". It counts
  // characters while size() counts bytes, so the prefix has to be ASCII for the two to agree.
  auto stmt = conn_.prepare("SELECT substr(k, ?3), v FROM sync_meta WHERE k >= ?1 AND k < ?2 ORDER BY k");
  if (!stmt) return fail(with(failed, stmt.error()));
  if (auto b = stmt->bind_all(prefix, past, static_cast<std::int64_t>(prefix.size()) + 1); !b)
    return fail(with(failed, b.error()));
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(with(failed, step.error()));
    if (*step == sqlite::Step::done) return out;
    auto k = text_at(*stmt, 0);
    auto v = text_at(*stmt, 1);
    // When both columns are bad, the key's error is the one reported.
    if (!k || !v) return fail(with(failed, k ? v.error() : k.error()));
    out.emplace_back(std::move(*k), std::move(*v));
  }
}

DbResult<> SyncDb::meta_set_all(const std::vector<std::pair<std::string, std::string>>& values) {
  constexpr std::string_view failed = "写 sync_meta 失败：";
  if (values.empty()) return {};
  // One transaction makes the pairs take effect together: a failing meta_set returns before the
  // commit. With a key given twice the later value wins.
  auto tx = conn_.transaction();
  if (!tx) return fail(with(failed, tx.error()));
  for (const auto& [key, value] : values) TRY(meta_set(key, value));
  if (auto r = tx->commit(); !r) return fail(with(failed, r.error()));
  return {};
}

// The key prefix is shared with clear_states(), which deletes by it; change both together.
DbResult<> SyncDb::set_media_snapshot(std::string_view local_qid, std::string_view snapshot) {
  return meta_set("media_snapshot:" + std::string(local_qid), snapshot);
}

// The presence of the key is the whole answer; its value is not looked at.
DbResult<bool> SyncDb::media_sync_blocked(std::string_view local_qid) {
  return TRY(meta_get("media_sync_blocked:" + std::string(local_qid))).has_value();
}

DbResult<> SyncDb::set_media_sync_blocked(std::string_view local_qid, bool blocked) {
  const std::string key = "media_sync_blocked:" + std::string(local_qid);
  if (blocked) return meta_set(key, "1");
  // Unblocking has to delete the row: storing "0" would still read as blocked, since
  // media_sync_blocked() tests for presence.
  return run(conn_, "清除媒体同步阻断状态失败：", "DELETE FROM sync_meta WHERE k = ?1", key);
}

DbResult<std::optional<GraphBinding>> SyncDb::graph_binding() {
  constexpr std::string_view prefix = "读知识图谱绑定失败：";
  auto stmt = conn_.prepare("SELECT organization_id, subject_id, graph_rev FROM graph_binding WHERE singleton = 1");
  if (!stmt) return fail(with(prefix, stmt.error()));
  auto step = stmt->step();
  if (!step) return fail(with(prefix, step.error()));
  if (*step == sqlite::Step::done) return std::optional<GraphBinding>{};
  // TRY returns from the function around it with a bare SQLite error. The lambda confines that
  // return, so the prefix can be added below.
  auto read = [&]() -> Result<GraphBinding, sqlite::Error> {
    GraphBinding b;
    b.organization_id = TRY(text_at(*stmt, 0));
    b.subject_id = TRY(text_at(*stmt, 1));
    b.graph_rev = TRY(int_at(*stmt, 2));
    return b;
  };
  auto b = read();
  if (!b) return fail(with(prefix, b.error()));
  return std::optional<GraphBinding>(std::move(*b));
}

// Binds the library to one organization and subject for good: the first call creates the row, a
// repeat with the same pair succeeds, a different pair is refused. Trimming serves the blank check
// alone; the ids are stored and compared exactly as given.
DbResult<> SyncDb::bind_graph_scope(std::string_view organization_id, std::string_view subject_id) {
  if (utf8::trim(organization_id).empty() || utf8::trim(subject_id).empty()) return fail(Error{{}, "知识图谱绑定参数无效"});
  auto existing = TRY(graph_binding());
  if (!existing)
    return run(conn_, "写知识图谱绑定失败：",
               "INSERT INTO graph_binding (singleton, organization_id, subject_id, graph_rev) VALUES (1, ?1, ?2, 0)",
               organization_id, subject_id);
  // Binding again to the same pair must not lose progress: max(graph_rev, 0) leaves a revision of
  // 7 at 7.
  if (existing->organization_id == organization_id && existing->subject_id == subject_id)
    return run(conn_, "更新知识图谱游标失败：", "UPDATE graph_binding SET graph_rev = max(graph_rev, ?1) WHERE singleton = 1",
               std::int64_t{0});
  return fail(Error{{}, "既有同步库已绑定其它组织或学科，请先解除同步"});
}

// Oldest deletion first, and those already pushed are left out.
DbResult<std::vector<SyncTombstone>> SyncDb::pending_tombstones() {
  return all_rows<SyncTombstone>(
      conn_,
      "SELECT cloud_uuid, local_qid, deleted_at, device_id, pushed FROM sync_tombstone WHERE pushed = 0 ORDER BY deleted_at",
      "sync_tombstone", row_to_tombstone);
}

// Counts a tombstone whether it has been pushed or not, so a uuid stays known as deleted until its
// row is purged or removed.
DbResult<bool> SyncDb::has_tombstone(std::string_view cloud_uuid) {
  constexpr std::string_view prefix = "读 sync_tombstone 失败：";
  auto stmt = conn_.prepare("SELECT 1 FROM sync_tombstone WHERE cloud_uuid = ?1");
  if (!stmt) return fail(with(prefix, stmt.error()));
  if (auto b = stmt->bind(1, cloud_uuid); !b) return fail(with(prefix, b.error()));
  auto step = stmt->step();
  if (!step) return fail(with(prefix, step.error()));
  return *step == sqlite::Step::row;
}

// `pushed` is used for a new row and left out of the update: writing over a tombstone already
// marked 1 refreshes its qid, time and device but does not put it back among the pending ones.
DbResult<> SyncDb::upsert_tombstone(const SyncTombstone& t) {
  return run(conn_, "写 sync_tombstone 失败：",
             "INSERT INTO sync_tombstone (cloud_uuid, local_qid, deleted_at, device_id, pushed) VALUES (?1, ?2, ?3, ?4, ?5) "
             "ON CONFLICT(cloud_uuid) DO UPDATE SET local_qid = excluded.local_qid, deleted_at = excluded.deleted_at, "
             "device_id = excluded.device_id",
             t.cloud_uuid, t.local_qid, t.deleted_at, t.device_id, t.pushed);
}

// The row is kept after the push, so has_tombstone() goes on finding it until
// purge_tombstones_before() drops it.
DbResult<> SyncDb::mark_tombstone_pushed(std::string_view cloud_uuid) {
  return run(conn_, "标记 sync_tombstone 已推送失败：", "UPDATE sync_tombstone SET pushed = 1 WHERE cloud_uuid = ?1",
             cloud_uuid);
}

// Deletions not yet pushed stay whatever their age. The cutoff is exclusive: with a cutoff of 100
// a pushed row from 99 goes and one from 100 stays. It has to be in the unit of `deleted_at`.
DbResult<> SyncDb::purge_tombstones_before(std::int64_t cutoff) {
  return run(conn_, "清理 sync_tombstone 失败：", "DELETE FROM sync_tombstone WHERE pushed = 1 AND deleted_at < ?1",
             cutoff);
}

}  // namespace lorvix::cloud_sync::db
