// Opening the media database with its schema, and the small row operations
// that keep `ref_count` equal to the number of references.
#include "app/storage/media_db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace lorvix::media_db {

namespace {

// A reference is keyed by question and file name, so one question can't hold the same name twice,
// while many pairs may share a hash. Each statement uses IF NOT EXISTS, so it can run on every
// open without touching the rows of an existing database.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS media_objects ("
    "hash TEXT PRIMARY KEY, "
    "ext TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "mime TEXT NOT NULL, "
    "ref_count INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS media_refs ("
    "question_id TEXT NOT NULL, "
    "filename TEXT NOT NULL, "
    "hash TEXT NOT NULL, "
    "PRIMARY KEY (question_id, filename), "
    "FOREIGN KEY (hash) REFERENCES media_objects(hash));"
    "CREATE INDEX IF NOT EXISTS idx_media_refs_hash ON media_refs(hash);";

sqlite::SqlResult<sqlite::Connection> open_once(const std::string& file) {
  auto db = TRY(sqlite::Connection::open(file));
  // The busy timeout comes first, so that the statements after it can wait for another
  // connection's lock instead of failing at once.
  TRY(db.exec("PRAGMA busy_timeout=5000;PRAGMA journal_mode=WAL;"));
  TRY(db.exec(kSchema));
  return db;
}

// These are the two errors that can pass once another connection lets go; `open` gives up on
// others at once.
bool is_busy(const sqlite::Error& e) { return e.code == SQLITE_BUSY || e.code == SQLITE_LOCKED; }

}  // namespace

sqlite::SqlResult<sqlite::Connection> open(const std::filesystem::path& root) {
  const auto index_dir = root / ".index";
  std::error_code ec;
  std::filesystem::create_directories(index_dir, ec);
  if (ec) return fail(sqlite::Error{SQLITE_CANTOPEN, SQLITE_CANTOPEN, fmt::format("建 .index/ 失败：{}", ec.message())});

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const std::string file = (index_dir / "media.db").string();
  for (;;) {
    auto db = open_once(file);
    // The deadline is tested after an attempt, so there is at least one try, and the last error is
    // what the caller gets. A single attempt may wait on its own busy timeout, so the whole call
    // can last longer than 2 s.
    if (db || !is_busy(db.error()) || std::chrono::steady_clock::now() >= deadline) return db;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

sqlite::SqlResult<std::int64_t> upsert_object(sqlite::Connection& db, std::string_view hash, std::string_view ext,
                                              std::int64_t size, std::string_view mime, std::int64_t created_at) {
  auto st = TRY(db.prepare(
      "INSERT OR IGNORE INTO media_objects(hash, ext, size, mime, ref_count, created_at) "
      "VALUES (?1, ?2, ?3, ?4, 0, ?5)"));
  TRY(st.bind_all(hash, ext, size, mime, created_at));
  TRY(st.run());
  // An ignored insert changes no row, which makes this 0 for a hash that is already there; its old
  // `ext`, `size` and `mime` stay.
  return db.changes();
}

sqlite::SqlResult<void> add_ref(sqlite::Connection& db, std::string_view question_id, std::string_view filename,
                                std::string_view hash) {
  // The new row and the raised count must land together: a failure between them that kept only the
  // row would leave `ref_count` one too low.
  auto tx = TRY(db.transaction());
  {
    auto insert = TRY(db.prepare("INSERT OR IGNORE INTO media_refs(question_id, filename, hash) VALUES (?1, ?2, ?3)"));
    TRY(insert.bind_all(question_id, filename, hash));
    TRY(insert.run());
  }
  // Only a pair that was really inserted raises the count. This has to be read before another
  // statement changes rows.
  if (db.changes() == 1) {
    auto bump = TRY(db.prepare("UPDATE media_objects SET ref_count = ref_count + 1 WHERE hash = ?1"));
    TRY(bump.bind_all(hash));
    TRY(bump.run());
  }
  return tx.commit();
}

sqlite::SqlResult<void> remove_ref(sqlite::Connection& db, std::string_view question_id, std::string_view filename) {
  auto tx = TRY(db.transaction());
  // The hash is copied out before the row is deleted, since that row is the only place that tells
  // which object's count to lower.
  std::string hash;
  {
    // A lookup that fails is reported; only a pair that is not there counts as done.
    auto lookup = TRY(db.prepare("SELECT hash FROM media_refs WHERE question_id = ?1 AND filename = ?2"));
    TRY(lookup.bind_all(question_id, filename));
    if (TRY(lookup.step()) == sqlite::Step::done) return tx.rollback();
    hash = lookup.column_text(0);
  }
  {
    auto del = TRY(db.prepare("DELETE FROM media_refs WHERE question_id = ?1 AND filename = ?2"));
    TRY(del.bind_all(question_id, filename));
    TRY(del.run());
  }
  {
    // MAX holds the floor: a count of 2 becomes 1, and a count already at 0 stays 0 instead of
    // turning negative.
    auto drop = TRY(db.prepare("UPDATE media_objects SET ref_count = MAX(0, ref_count - 1) WHERE hash = ?1"));
    TRY(drop.bind_all(hash));
    TRY(drop.run());
  }
  return tx.commit();
}

sqlite::SqlResult<std::vector<MediaObject>> list_objects(sqlite::Connection& db) {
  auto st = TRY(db.prepare("SELECT hash, ext, size, mime, ref_count FROM media_objects"));
  std::vector<MediaObject> out;
  while (TRY(st.step()) == sqlite::Step::row)
    out.push_back({st.column_text(0), st.column_text(1), st.column_int64(2), st.column_text(3), st.column_int64(4)});
  return out;
}

sqlite::SqlResult<std::vector<MediaRefRow>> list_refs(sqlite::Connection& db) {
  auto st = TRY(db.prepare("SELECT question_id, filename, hash FROM media_refs"));
  std::vector<MediaRefRow> out;
  while (TRY(st.step()) == sqlite::Step::row) out.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
  return out;
}

}  // namespace lorvix::media_db
