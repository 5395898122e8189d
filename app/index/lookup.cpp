// The lookup indexes, the character-pair table, the row links and their queues.
#include "app/index/lookup.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/index/index.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::index::lookup {
namespace {

using sqlite::Connection;
using sqlite::Step;

// Column layout of the content tables: questions (c0 qid, c1 subject, c2
// qtype, c3 kind, c4 choice_arity, c5 chapter, c6 tags, c7 src_file, c8 body,
// c9 search_meta), questions_jieba (c0 qid, c1 subject, c2 src_file).
constexpr std::string_view kIndexes =
    "CREATE INDEX IF NOT EXISTS questions_content_keys ON questions_content(id, c0, c1, c2, c3, c4, c5, c6, c7);"
    "CREATE INDEX IF NOT EXISTS questions_content_file ON questions_content(c7);"
    "CREATE INDEX IF NOT EXISTS questions_content_qid ON questions_content(c0, c7);"
    // The stored columns again, led by the subject and by the chapter: a
    // request narrowed to one of those reads only its rows, in row order.
    "DROP INDEX IF EXISTS questions_content_subject;"
    "CREATE INDEX IF NOT EXISTS questions_content_by_subject ON questions_content(c1, id, c0, c2, c3, c4, c5, c6, c7);"
    "CREATE INDEX IF NOT EXISTS questions_content_by_chapter ON questions_content(c5, id, c0, c1, c2, c3, c4, c6, c7);"
    "CREATE INDEX IF NOT EXISTS questions_jieba_content_keys ON questions_jieba_content(id, c0, c2);"
    "CREATE INDEX IF NOT EXISTS questions_jieba_content_file ON questions_jieba_content(c2);"
    "CREATE INDEX IF NOT EXISTS questions_jieba_content_qid ON questions_jieba_content(c0, c2);"
    // The docs values that facets and the orders by difficulty and by
    // proportion correct read, found by a question's key without its text.
    "CREATE INDEX IF NOT EXISTS docs_values ON docs(qid, src_file, p_value, difficulty, source, points);"
    // Nearly always empty: the tombstone tests of every read then cost nothing.
    "CREATE INDEX IF NOT EXISTS files_tombstoned ON files(path) WHERE tombstoned=1;"
    // Likewise the files marked for re-indexing, which every scan asks for.
    "CREATE INDEX IF NOT EXISTS files_dirty ON files(path) WHERE hash='' AND tombstoned=0;"
    // The scan's listing of every folder whose stamp has settled, by its
    // path below the library root (raw names joined by "/"): the next scan
    // does not list such a folder again while its stamp holds.
    "CREATE TABLE IF NOT EXISTS scan_folders(path BLOB PRIMARY KEY, inode INTEGER NOT NULL, ctime_sec INTEGER NOT "
    "NULL, ctime_nsec INTEGER NOT NULL, entries BLOB NOT NULL) WITHOUT ROWID;";

// A row queued as added is forgotten when it goes before the pair table saw
// it; a row the pair table holds is queued as removed with the text its
// pairs came from.
constexpr std::string_view kGramTables =
    "DROP TABLE IF EXISTS question_grams; DROP TABLE IF EXISTS question_grams_added;"
    "DROP TABLE IF EXISTS question_grams_removed;"
    "DROP TRIGGER IF EXISTS questions_content_added; DROP TRIGGER IF EXISTS questions_content_removed;"
    "CREATE VIRTUAL TABLE question_grams USING fts5(grams, content='', detail=none, tokenize='ascii');"
    "CREATE TABLE question_grams_added(id INTEGER PRIMARY KEY);"
    "CREATE TABLE question_grams_removed(id INTEGER PRIMARY KEY, body TEXT NOT NULL, search_meta TEXT NOT NULL);"
    "INSERT INTO question_grams_added(id) SELECT id FROM questions_content;"
    "CREATE TRIGGER questions_content_added AFTER INSERT ON questions_content BEGIN "
    "INSERT OR IGNORE INTO question_grams_added(id) VALUES (new.id); END;"
    "CREATE TRIGGER questions_content_removed AFTER DELETE ON questions_content BEGIN "
    "INSERT OR REPLACE INTO question_grams_removed(id, body, search_meta) "
    "SELECT old.id, COALESCE(old.c8, ''), COALESCE(old.c9, '') "
    "WHERE NOT EXISTS (SELECT 1 FROM question_grams_added WHERE id=old.id); "
    "DELETE FROM question_grams_added WHERE id=old.id; END;";

// Question rows per subject (a missing subject under the empty blob, which
// no stored subject is), kept by the triggers as rows come and go; a count
// that fell to 0 stays as a row.
constexpr std::string_view kSubjectTables =
    "DROP TABLE IF EXISTS question_subjects;"
    "DROP TRIGGER IF EXISTS questions_content_counted; DROP TRIGGER IF EXISTS questions_content_uncounted;"
    "CREATE TABLE question_subjects(subject PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;"
    "INSERT INTO question_subjects(subject, n) SELECT COALESCE(c1, X''), count(*) FROM questions_content GROUP BY c1;"
    "CREATE TRIGGER questions_content_counted AFTER INSERT ON questions_content BEGIN "
    "INSERT INTO question_subjects(subject, n) VALUES (COALESCE(new.c1, X''), 1) "
    "ON CONFLICT(subject) DO UPDATE SET n = n + 1; END;"
    "CREATE TRIGGER questions_content_uncounted AFTER DELETE ON questions_content BEGIN "
    "UPDATE question_subjects SET n = n - 1 WHERE subject = COALESCE(old.c1, X''); END;";

// A question row is queued when it is written, and when a segmented row is
// written or removed that carries its (qid, src_file) or its rowid: those
// are the rows its link depends on. A removed question row leaves the links.
constexpr std::string_view kLinkTables =
    "DROP TABLE IF EXISTS question_links_off; DROP TABLE IF EXISTS question_links_queue;"
    "DROP TRIGGER IF EXISTS questions_content_linked; DROP TRIGGER IF EXISTS questions_content_unlinked;"
    "DROP TRIGGER IF EXISTS questions_jieba_content_added; DROP TRIGGER IF EXISTS questions_jieba_content_removed;"
    "CREATE TABLE question_links_off(id INTEGER PRIMARY KEY);"
    "CREATE TABLE question_links_queue(id INTEGER PRIMARY KEY);"
    "INSERT INTO question_links_queue(id) SELECT id FROM questions_content;"
    "CREATE TRIGGER questions_content_linked AFTER INSERT ON questions_content BEGIN "
    "INSERT OR IGNORE INTO question_links_queue(id) VALUES (new.id); END;"
    "CREATE TRIGGER questions_content_unlinked AFTER DELETE ON questions_content BEGIN "
    "DELETE FROM question_links_off WHERE id=old.id; END;"
    "CREATE TRIGGER questions_jieba_content_added AFTER INSERT ON questions_jieba_content BEGIN "
    "INSERT OR IGNORE INTO question_links_queue(id) SELECT id FROM questions_content WHERE c0=new.c0 AND c7=new.c2; "
    "INSERT OR IGNORE INTO question_links_queue(id) VALUES (new.id); END;"
    "CREATE TRIGGER questions_jieba_content_removed AFTER DELETE ON questions_jieba_content BEGIN "
    "INSERT OR IGNORE INTO question_links_queue(id) SELECT id FROM questions_content WHERE c0=old.c0 AND c7=old.c2; "
    "INSERT OR IGNORE INTO question_links_queue(id) VALUES (old.id); END;";

// The rowid decides a question row's segmented match when the segmented rows
// with its (qid, src_file), compared as the match compares them, are exactly
// the one with its rowid, if any.
// No statement here may fail halfway: one that could would make the
// full-text tables written in the same transaction write out what they hold
// in memory, after every file of a scan.
constexpr std::string_view kFlushLinks[] = {
    "DELETE FROM question_links_off WHERE id IN (SELECT id FROM question_links_queue)",
    "INSERT OR IGNORE INTO question_links_off(id) SELECT q.id FROM questions_content q "
    "WHERE q.id IN (SELECT id FROM question_links_queue) AND ("
    "EXISTS (SELECT 1 FROM questions_jieba_content j WHERE j.c0=q.c0 AND j.c2=q.c7 AND j.id<>q.id) OR "
    "EXISTS (SELECT 1 FROM questions_jieba_content j WHERE j.id=q.id AND NOT COALESCE(j.c0=q.c0 AND j.c2=q.c7, 0)))",
    "DELETE FROM question_links_queue"};

// Lowercase hexadecimal without leading zeros, as the stored pairs spell it.
void append_hex(std::string& out, std::uint32_t v) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += digits[--n];
}

// Appends the pairs of `text`; a scan spells out several hundred per question.
void fold_pairs(std::string_view text, std::vector<std::string>& out) {
  char32_t prev = 0;
  bool have_prev = false;
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf8::decode(text, i);
    i += d.length;
    char32_t c = d.scalar;
    if (c == 0) break;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (have_prev) {
      std::string& pair = out.emplace_back();
      append_hex(pair, static_cast<std::uint32_t>(prev));
      pair += 'g';
      append_hex(pair, static_cast<std::uint32_t>(c));
    }
    prev = c;
    have_prev = true;
  }
}

// The pairs in byte order, each once.
void sort_unique(std::vector<std::string>& grams) {
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
}

std::string joined(const std::vector<std::string>& grams) {
  std::string out;
  for (const auto& g : grams) {
    if (!out.empty()) out += ' ';
    out += g;
  }
  return out;
}

}  // namespace

std::string grams_of(std::string_view body, std::string_view search_meta) {
  std::vector<std::string> grams;
  fold_pairs(body, grams);
  fold_pairs(search_meta, grams);
  sort_unique(grams);
  return joined(grams);
}

std::optional<std::string> gram_match(std::string_view term) {
  std::vector<std::string> grams;
  fold_pairs(term, grams);
  if (grams.empty()) return std::nullopt;
  sort_unique(grams);
  std::string out;
  for (const auto& g : grams) {
    if (!out.empty()) out += " AND ";
    out += "\"" + g + "\"";
  }
  return out;
}

Result<void, Error> flush_grams(Connection& conn) {
  struct Row {
    std::int64_t id;
    std::string body, search_meta;
  };
  auto read = [&](std::string_view sql) -> Result<std::vector<Row>, Error> {
    auto stmt = TRY(db(conn.prepare(sql)));
    std::vector<Row> rows;
    while (TRY(db(stmt.step())) == Step::row)
      rows.push_back({stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2)});
    return rows;
  };
  auto removed = TRY(read("SELECT id, body, search_meta FROM question_grams_removed"));
  auto added = TRY(read(
      "SELECT a.id, COALESCE(c.c8, ''), COALESCE(c.c9, '') FROM question_grams_added a "
      "JOIN questions_content c ON c.id=a.id"));
  if (removed.empty() && added.empty()) return {};
  if (!removed.empty()) {
    auto del = TRY(db(conn.prepare(
        "INSERT INTO question_grams(question_grams, rowid, grams) VALUES ('delete', ?1, ?2)")));
    for (const auto& r : removed) {
      TRY(db(del.bind_all(r.id, grams_of(r.body, r.search_meta))));
      TRY(db(del.run()));
      del.reset();
    }
    TRY(db(conn.exec("DELETE FROM question_grams_removed")));
  }
  if (!added.empty()) {
    auto ins = TRY(db(conn.prepare("INSERT INTO question_grams(rowid, grams) VALUES (?1, ?2)")));
    for (const auto& r : added) {
      TRY(db(ins.bind_all(r.id, grams_of(r.body, r.search_meta))));
      TRY(db(ins.run()));
      ins.reset();
    }
    TRY(db(conn.exec("DELETE FROM question_grams_added")));
  }
  return {};
}

Result<void, Error> flush(Connection& conn) {
  TRY(flush_grams(conn));
  auto queued = TRY(db(conn.prepare("SELECT EXISTS (SELECT 1 FROM question_links_queue)")));
  if (TRY(db(queued.step())) != Step::row || queued.column_int64(0) == 0) return {};
  queued.reset();
  // Prepared once: a scan flushes after every file.
  for (auto sql : kFlushLinks) {
    auto stmt = TRY(db(conn.prepare(sql)));
    TRY(db(stmt.run()));
  }
  return {};
}

namespace {

// One byte a rowid up to this many: far beyond any library's rowids.
constexpr std::int64_t kMostRows = std::int64_t{1} << 24;

// The state of one row_bytes aggregate, in memory SQLite zeroes and owns;
// its array comes from SQLite's allocator and goes to the result.
struct RowBytes {
  unsigned char* bytes;
  std::int64_t size, capacity, refused;
  bool refusing;
};

void row_bytes_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* state = static_cast<RowBytes*>(sqlite3_aggregate_context(ctx, sizeof(RowBytes)));
  if (state == nullptr) return sqlite3_result_error_nomem(ctx);
  if (state->refusing) return;
  const std::int64_t id = sqlite3_value_int64(argv[0]);
  if (id < 0 || id >= kMostRows) {
    state->refusing = true;
    state->refused = id;
    return;
  }
  if (id >= state->capacity) {
    const std::int64_t capacity = std::max<std::int64_t>({id + 1, state->capacity * 2, 4096});
    auto* grown = static_cast<unsigned char*>(sqlite3_realloc64(state->bytes, static_cast<sqlite3_uint64>(capacity)));
    if (grown == nullptr) return sqlite3_result_error_nomem(ctx);
    std::fill(grown + state->capacity, grown + capacity, 0);
    state->bytes = grown;
    state->capacity = capacity;
  }
  state->bytes[id] = 1;
  state->size = std::max(state->size, id + 1);
}

void row_bytes_final(sqlite3_context* ctx) {
  auto* state = static_cast<RowBytes*>(sqlite3_aggregate_context(ctx, 0));
  if (state != nullptr && state->refusing) {
    sqlite3_free(state->bytes);
    const std::string text = fmt::format("行号 {} 超出查找范围", state->refused);
    return sqlite3_result_error(ctx, text.c_str(), static_cast<int>(text.size()));
  }
  if (state == nullptr || state->size == 0) {
    if (state) sqlite3_free(state->bytes);
    return sqlite3_result_zeroblob(ctx, 0);
  }
  sqlite3_result_blob64(ctx, state->bytes, static_cast<sqlite3_uint64>(state->size), sqlite3_free);
}

// The bytes of a query of row_bytes over one column, the expression bound first.
Result<std::vector<std::uint8_t>, Error> row_bytes_of(Connection& conn, std::string_view sql, const std::string* bound) {
  auto stmt = TRY(db(conn.prepare(sql)));
  if (bound) TRY(db(stmt.bind(1, *bound)));
  if (TRY(db(stmt.step())) != Step::row) return std::vector<std::uint8_t>{};
  return stmt.column_blob(0);
}

}  // namespace

Result<void, Error> install(Connection& conn) {
  const int rc = sqlite3_create_function_v2(conn.handle(), "lorvix_row_bytes", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr, nullptr,
                                            row_bytes_step, row_bytes_final, nullptr);
  if (rc != SQLITE_OK) return fail(Error::text(fmt::format("注册查找函数失败：{}", sqlite3_errstr(rc))));
  return {};
}

Result<std::vector<std::uint8_t>, Error> segmented_rows(Connection& conn, const std::string& match,
                                                        const std::optional<std::string>& pairs) {
  // Each set gathered by the database in one step, not a row at a time.
  auto out = TRY(row_bytes_of(
      conn, "SELECT lorvix_row_bytes(rowid) FROM questions_jieba WHERE questions_jieba MATCH ?1", &match));
  const auto unlinked = TRY(row_bytes_of(conn, "SELECT lorvix_row_bytes(id) FROM question_links_off", nullptr));
  std::vector<std::uint8_t> paired;
  if (pairs)
    paired = TRY(row_bytes_of(
        conn, "SELECT lorvix_row_bytes(rowid) FROM question_grams WHERE question_grams MATCH ?1", &*pairs));
  out.resize(std::max({out.size(), unlinked.size(), paired.size()}), 0);
  for (std::size_t i = 0; i < unlinked.size(); ++i)
    if (unlinked[i]) out[i] = 2;
  for (std::size_t i = 0; i < paired.size(); ++i)
    if (paired[i]) out[i] = 1;
  return out;
}

Result<bool, Error> subject_counts_current(Connection& conn) {
  auto stmt = TRY(db(conn.prepare(
      "SELECT count(*) FROM sqlite_master WHERE (type='trigger' AND tbl_name='questions_content' AND name IN "
      "('questions_content_counted', 'questions_content_uncounted')) OR (type='table' AND name='question_subjects')")));
  return TRY(db(stmt.step())) == Step::row && stmt.column_int64(0) == 3;
}

Result<bool, Error> current(Connection& conn) {
  auto stmt = TRY(db(conn.prepare(
      "SELECT count(*) FROM sqlite_master WHERE name IN ('questions_content_keys', 'questions_content_file', "
      "'questions_content_qid', 'questions_content_by_subject', 'questions_content_by_chapter', "
      "'questions_jieba_content_keys', 'question_subjects', 'questions_content_counted', 'questions_content_uncounted', "
      "'questions_jieba_content_file', 'questions_jieba_content_qid', 'docs_values', 'files_tombstoned', 'files_dirty', "
      "'scan_folders', "
      "'questions_content_added', 'questions_content_removed', 'question_grams', 'question_links_off', "
      "'question_links_queue', 'questions_content_linked', 'questions_content_unlinked', "
      "'questions_jieba_content_added', 'questions_jieba_content_removed')")));
  return TRY(db(stmt.step())) == Step::row && stmt.column_int64(0) == 24 && in_step(conn);
}

Result<void, Error> ensure(Connection& conn) {
  // The usual case, a current index with nothing queued, takes no write lock.
  if (TRY(current(conn))) return {};
  auto unit = TRY(db(conn.savepoint("lookup", /*immediate=*/true)));
  TRY(db(conn.exec(kIndexes)));
  bool have_triggers = false;
  {
    auto stmt = TRY(db(conn.prepare(
        "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND "
        "name IN ('questions_content_added', 'questions_content_removed') AND tbl_name='questions_content'")));
    if (TRY(db(stmt.step())) == Step::row) have_triggers = stmt.column_int64(0) == 2;
  }
  // Without both triggers (a new or reset index, or a rebuilt question
  // table) the pair table is made anew from every row.
  if (!have_triggers) TRY(db(conn.exec(kGramTables)));
  // Likewise the subject counts, without either of their triggers.
  if (!TRY(subject_counts_current(conn))) TRY(db(conn.exec(kSubjectTables)));
  // Likewise the links, when a trigger of either content table is missing.
  {
    auto stmt = TRY(db(conn.prepare(
        "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND ((name IN ('questions_content_linked', "
        "'questions_content_unlinked') AND tbl_name='questions_content') OR (name IN "
        "('questions_jieba_content_added', 'questions_jieba_content_removed') AND "
        "tbl_name='questions_jieba_content'))")));
    if (TRY(db(stmt.step())) == Step::row && stmt.column_int64(0) != 4) {
      stmt.reset();
      TRY(db(conn.exec(kLinkTables)));
    }
  }
  TRY(flush(conn));
  return db(unit.commit());
}

bool in_step(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT NOT EXISTS (SELECT 1 FROM question_grams_added) AND NOT EXISTS (SELECT 1 FROM question_grams_removed) "
      "AND NOT EXISTS (SELECT 1 FROM question_links_queue)");
  if (!stmt) return false;
  auto step = stmt->step();
  return step && *step == Step::row && stmt->column_int64(0) == 1;
}

}  // namespace lorvix::index::lookup
