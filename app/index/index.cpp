// Opening the index (directory, pragmas, version reset, base schema, one-shot
// migrations) and the per-file operations: indexing, pruning, tombstones,
// folder membership and totals.
#include "app/index/index.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "app/index/duplicates.hpp"
#include "app/index/jieba_seg.hpp"
#include "app/index/lookup.hpp"
#include "app/index/query_fragments.hpp"
#include "app/index/storage.hpp"
#include "app/logging/log.hpp"
#include "app/storage/library.hpp"
#include "app/storage/save.hpp"
#include "core/base/number_text.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"
#include "core/meta.hpp"
#include "core/parser.hpp"

namespace lorvix::index {
namespace {

using sqlite::Connection;
using sqlite::Step;

Result<void, Error> exec(Connection& conn, std::string_view sql) { return db(conn.exec(sql)); }

// Runs a prepared statement with its arguments to the end.
template <class... Args>
Result<void, Error> run(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = TRY(db(conn.prepare(sql)));
  TRY(db(stmt.bind_all(args...)));
  return db(stmt.run());
}

// The single text value of a one-row query, none without a row.
Result<std::optional<std::string>, Error> query_text(Connection& conn, std::string_view sql, std::string_view arg) {
  auto stmt = TRY(db(conn.prepare(sql)));
  TRY(db(stmt.bind(1, arg)));
  auto step = TRY(db(stmt.step()));
  if (step == Step::done) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

Result<std::int64_t, Error> query_count(Connection& conn, std::string_view sql) {
  auto stmt = TRY(db(conn.prepare(sql)));
  auto step = TRY(db(stmt.step()));
  return step == Step::row ? stmt.column_int64(0) : 0;
}

// Rolls the work back; a failed rollback replaces the error, as the
// migrations report it.
Result<void, Error> rollback_with(sqlite::Transaction& tx, Error error) {
  if (auto r = tx.rollback(); !r) return fail(es(r.error()));
  return fail(std::move(error));
}

// Runs `body` in a unit of its own (a savepoint inside an open transaction,
// so that the open's migrations nest in its one transaction), undone on failure.
Result<void, Error> in_transaction(Connection& conn, bool immediate, const std::function<Result<void, Error>()>& body) {
  auto unit = TRY(db(conn.savepoint("index_unit", immediate)));
  if (auto r = body(); !r) {
    if (auto undone = unit.rollback(); !undone) return fail(es(undone.error()));
    return fail(std::move(r).error());
  }
  if (auto r = unit.commit(); !r) {
    Error error = es(r.error());
    if (auto undone = unit.rollback(); !undone) return fail(es(undone.error()));
    return fail(std::move(error));
  }
  return {};
}

constexpr std::string_view kBaseSchema =
    "CREATE VIRTUAL TABLE IF NOT EXISTS questions USING fts5(qid UNINDEXED, subject UNINDEXED, "
    "qtype UNINDEXED, kind UNINDEXED, choice_arity UNINDEXED, chapter UNINDEXED, tags UNINDEXED, "
    "src_file UNINDEXED, body, tokenize='trigram');"
    "CREATE VIRTUAL TABLE IF NOT EXISTS questions_jieba USING fts5(qid UNINDEXED, subject UNINDEXED, "
    "src_file UNINDEXED, body_jieba, tokenize='unicode61 remove_diacritics 0');"
    "CREATE TABLE IF NOT EXISTS files(path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, size INTEGER NOT NULL, "
    "hash TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS docs(qid TEXT PRIMARY KEY, src_file TEXT NOT NULL, raw TEXT NOT NULL, "
    "content_hash TEXT NOT NULL DEFAULT '', p_value REAL, difficulty INTEGER, year INTEGER, score REAL, "
    "source TEXT NOT NULL DEFAULT '', points TEXT NOT NULL DEFAULT '', content_flags INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS i_docs_src ON docs(src_file);"
    "CREATE INDEX IF NOT EXISTS i_docs_hash ON docs(content_hash);"
    "CREATE TABLE IF NOT EXISTS schema_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folder_members(folder_id TEXT NOT NULL, qid TEXT NOT NULL, "
    "PRIMARY KEY (folder_id, qid));"
    "CREATE INDEX IF NOT EXISTS idx_folder_members_qid ON folder_members(qid);";

constexpr std::string_view kResetTables =
    "DROP TABLE IF EXISTS questions; DROP TABLE IF EXISTS questions_jieba; DROP TABLE IF EXISTS docs; "
    "DROP TABLE IF EXISTS files; DROP TABLE IF EXISTS folder_members; DROP TABLE IF EXISTS schema_meta;";

struct DocRow {
  std::string qid, src_file, raw;
};

Result<std::vector<DocRow>, Error> read_doc_rows(Connection& conn) {
  auto stmt = TRY(db(conn.prepare("SELECT qid, src_file, raw FROM docs")));
  std::vector<DocRow> rows;
  while (TRY(db(stmt.step())) == Step::row)
    rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
  return rows;
}

Result<void, Error> add_column_unless(Connection& conn, std::string_view table, std::string_view column,
                                      std::string_view type) {
  if (TRY(storage::has_column(conn, table, column))) return {};
  return exec(conn, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, type));
}

Result<void, Error> cleanup_empty_qid(Connection& conn) {
  return exec(conn, "DELETE FROM questions WHERE qid='';DELETE FROM docs WHERE qid='';");
}

Result<void, Error> add_tombstoned_column(Connection& conn) {
  return add_column_unless(conn, "files", "tombstoned", "INTEGER NOT NULL DEFAULT 0");
}

Result<void, Error> create_docs_hashes(Connection& conn) {
  TRY(exec(conn,
           "CREATE TABLE IF NOT EXISTS docs_hashes(qid TEXT NOT NULL, scheme TEXT NOT NULL, value TEXT NOT NULL, "
           "PRIMARY KEY(qid, scheme));"
           "CREATE INDEX IF NOT EXISTS i_docs_hashes_scheme_value ON docs_hashes(scheme, value);"));
  return exec(conn,
              "INSERT OR IGNORE INTO docs_hashes(qid, scheme, value) SELECT qid, 'byte_exact', content_hash "
              "FROM docs WHERE content_hash != ''");
}

// Recomputes values of every docs row in one deferred transaction, then runs
// `finish` (a batch) inside it.
Result<void, Error> update_doc_rows(Connection& conn, const std::function<Result<void, Error>(const DocRow&)>& update,
                                    std::string_view finish = {}) {
  return in_transaction(conn, false, [&]() -> Result<void, Error> {
    for (const auto& row : TRY(read_doc_rows(conn))) TRY(update(row));
    return finish.empty() ? Result<void, Error>() : exec(conn, finish);
  });
}

Result<void, Error> add_docs_pvalue_column(Connection& conn) {
  TRY(add_column_unless(conn, "docs", "p_value", "REAL"));
  return update_doc_rows(conn, [&](const DocRow& row) {
    return run(conn, "UPDATE docs SET p_value=? WHERE qid=?", storage::extract_p_value(meta::parse_meta(row.raw).map),
               row.qid);
  });
}

Result<void, Error> add_docs_question_filters(Connection& conn) {
  TRY(add_column_unless(conn, "docs", "difficulty", "INTEGER"));
  TRY(add_column_unless(conn, "docs", "year", "INTEGER"));
  TRY(add_column_unless(conn, "docs", "score", "REAL"));
  TRY(add_column_unless(conn, "docs", "source", "TEXT NOT NULL DEFAULT ''"));
  TRY(add_column_unless(conn, "docs", "points", "TEXT NOT NULL DEFAULT ''"));
  return update_doc_rows(
      conn,
      [&](const DocRow& row) {
        auto f = storage::extract_filter_metadata(meta::parse_meta(row.raw).map);
        return run(conn,
                   "UPDATE docs SET difficulty=?1, year=?2, score=?3, source=?4, points=?5 WHERE qid=?6 AND src_file=?7",
                   f.difficulty, f.year, f.score, f.source, f.points, row.qid, row.src_file);
      },
      "CREATE INDEX IF NOT EXISTS i_docs_difficulty_qid_src ON docs(difficulty, qid, src_file);"
      "CREATE INDEX IF NOT EXISTS i_docs_year_qid_src ON docs(year, qid, src_file);"
      "CREATE INDEX IF NOT EXISTS i_docs_score_qid_src ON docs(score, qid, src_file);");
}

Result<void, Error> add_docs_content_flags(Connection& conn) {
  TRY(add_column_unless(conn, "docs", "content_flags", "INTEGER NOT NULL DEFAULT 0"));
  return update_doc_rows(conn, [&](const DocRow& row) {
    std::string body = parser::blank_comments(parser::content_after_meta(row.raw));
    auto flags = storage::content_flags(row.raw, body, meta::parse_meta(row.raw).map);
    return run(conn, "UPDATE docs SET content_flags=?1 WHERE qid=?2 AND src_file=?3", flags, row.qid, row.src_file);
  });
}

Result<void, Error> add_question_search_metadata(Connection& conn) {
  if (TRY(storage::has_column(conn, "questions", "search_meta"))) return {};
  return in_transaction(conn, true, [&]() -> Result<void, Error> {
    TRY(exec(conn,
             "CREATE VIRTUAL TABLE questions_search_upgrade USING fts5(qid UNINDEXED, subject UNINDEXED, "
             "qtype UNINDEXED, kind UNINDEXED, choice_arity UNINDEXED, chapter UNINDEXED, tags UNINDEXED, "
             "src_file UNINDEXED, body, search_meta, tokenize='trigram');"
             "DELETE FROM questions_jieba;"));
    struct Row {
      std::int64_t rowid;
      std::string cols[9];  // qid subject qtype kind choice_arity chapter tags src_file body
      std::string source, points;
    };
    std::vector<Row> rows;
    {
      auto stmt = TRY(db(conn.prepare_uncached(
          "SELECT q.rowid, q.qid, q.subject, q.qtype, q.kind, q.choice_arity, q.chapter, q.tags, q.src_file, "
          "q.body, COALESCE(d.source, ''), COALESCE(d.points, '') FROM questions q "
          "LEFT JOIN docs d ON d.qid=q.qid AND d.src_file=q.src_file")));
      while (TRY(db(stmt.step())) == Step::row) {
        Row row{.rowid = stmt.column_int64(0)};
        for (int i = 0; i < 9; ++i) row.cols[i] = stmt.column_text(i + 1);
        row.source = stmt.column_text(10);
        row.points = stmt.column_text(11);
        rows.push_back(std::move(row));
      }
    }
    for (const auto& r : rows) {
      const auto& [qid, subject, qtype, kind, arity, chapter, tags, src_file, body] = r.cols;
      std::string search = storage::search_meta_text(qid, qtype, chapter, tags, r.source, r.points);
      TRY(run(conn,
              "INSERT INTO questions_search_upgrade(rowid,qid,subject,qtype,kind,choice_arity,chapter,tags,"
              "src_file,body,search_meta) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
              r.rowid, qid, subject, qtype, kind, arity, chapter, tags, src_file, body, search));
      TRY(run(conn, "INSERT INTO questions_jieba(rowid,qid,subject,src_file,body_jieba) VALUES (?1,?2,?3,?4,?5)",
              r.rowid, qid, subject, src_file, jieba_seg::segment_body(body + " " + search)));
    }
    return exec(conn, "DROP TABLE questions; ALTER TABLE questions_search_upgrade RENAME TO questions;");
  });
}

// The near-duplicate group of every question already indexed.
Result<void, Error> add_docs_near_groups(Connection& conn) {
  return update_doc_rows(conn, [&](const DocRow& row) {
    const std::string blanked = parser::blank_comments(row.raw);
    const std::string_view body =
        std::string_view(blanked).substr(row.raw.size() - parser::content_after_meta(row.raw).size());
    const std::string group = near_group_of(storage::scalar_text(meta::parse_meta(row.raw).map, "subject"),
                                            dedup::number_fingerprint_normalized(dedup::normalize_for_dedup(body)));
    return run(conn, "INSERT OR REPLACE INTO docs_hashes(qid, scheme, value) VALUES (?1, ?2, ?3)", row.qid,
               kNearGroupScheme, group);
  });
}

Result<void, Error> create_question_embeddings(Connection& conn) {
  return exec(conn,
              "CREATE TABLE IF NOT EXISTS question_embeddings(qid TEXT NOT NULL, provider_ident TEXT NOT NULL, "
              "model TEXT NOT NULL, body_hash TEXT NOT NULL, embedding BLOB NOT NULL, dim INTEGER NOT NULL, "
              "PRIMARY KEY(qid, provider_ident, model))");
}

struct Migration {
  std::string_view name;
  Result<void, Error> (*step)(Connection&);
};

constexpr Migration kMigrations[] = {
    {"cleanup_empty_qid", cleanup_empty_qid},
    {"add_tombstoned_column", add_tombstoned_column},
    {"create_docs_hashes", create_docs_hashes},
    {"add_docs_pvalue_column", add_docs_pvalue_column},
    {"add_docs_question_filters_v1", add_docs_question_filters},
    {"add_docs_content_flags_v1", add_docs_content_flags},
    {"add_question_search_metadata_v1", add_question_search_metadata},
    {"create_question_embeddings", create_question_embeddings},
    {"add_docs_near_groups_v1", add_docs_near_groups},
};

}  // namespace

std::string_view tokenizer_dict_version() { return jieba_seg::dictionary_id(); }

Result<void, Error> Index::run_once(Connection& conn, std::string_view name,
                                    const std::function<Result<void, Error>(Connection&)>& step) {
  auto mark = TRY(query_text(conn, "SELECT v FROM schema_meta WHERE k=?1", name));
  if (mark && *mark == "1") return {};
  TRY(step(conn));
  return run(conn, "INSERT OR REPLACE INTO schema_meta(k, v) VALUES (?1, '1')", name);
}

namespace {

// Whether the schema, its one-shot migrations and the lookup structures are
// all in place, read without taking the write lock.
Result<bool, Error> schema_current(Connection& conn) {
  if (TRY(query_count(conn, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='files'")) < 1) return false;
  auto version = TRY(query_text(conn, "SELECT v FROM schema_meta WHERE k=?1", "version"));
  if (!version || number_text::parse_i64(*version) != kSchemaVersion) return false;
  auto dict = TRY(query_text(conn, "SELECT v FROM schema_meta WHERE k=?1", "tokenizer_dict_version"));
  if (!dict || *dict != tokenizer_dict_version()) return false;
  for (const auto& m : kMigrations)
    if (TRY(query_text(conn, "SELECT v FROM schema_meta WHERE k=?1", m.name)) != "1") return false;
  return lookup::current(conn);
}

// Resets a stale index and makes what is missing; inside the open's one
// transaction, so that no other connection sees the schema half made.
Result<void, Error> make_schema(Connection& conn) {
  auto has_files = TRY(query_count(conn, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='files'"));
  auto stored_value = [&](std::string_view key) -> std::optional<std::string> {
    auto v = query_text(conn, "SELECT v FROM schema_meta WHERE k=?1", key);
    return v ? *v : std::nullopt;
  };
  auto version = stored_value("version");
  bool version_current = version && number_text::parse_i64(*version) == kSchemaVersion;
  auto dict = stored_value("tokenizer_dict_version");
  bool dict_current = dict && *dict == tokenizer_dict_version();
  const bool reset = has_files >= 1 && !(version_current && dict_current);
  if (reset) TRY(exec(conn, kResetTables));

  TRY(exec(conn, kBaseSchema));
  if (reset || !version)
    TRY(run(conn, "INSERT OR IGNORE INTO schema_meta(k, v) VALUES ('version', ?1)", std::to_string(kSchemaVersion)));
  if (reset || !dict_current)
    TRY(run(conn, "INSERT OR REPLACE INTO schema_meta(k, v) VALUES ('tokenizer_dict_version', ?1)",
            tokenizer_dict_version()));
  for (const auto& m : kMigrations) TRY(Index::run_once(conn, m.name, m.step));
  // Only speeds up reads and row upkeep; without it both take the slow way.
  if (auto r = lookup::ensure(conn); !r) log::warn("index", "[index] 建查找索引失败：" + r.error().message);
  return {};
}

}  // namespace

fs::path Index::file_of(const fs::path& root) { return root / ".index" / "lib.db"; }

namespace {

// The index is filled and searched with the segmenter's words: without its
// tables no index opens, and the failure names the file.
Result<void, Error> segmenter_ready() {
  if (auto ready = jieba_seg::ready(); !ready) return fail(Error::text(ready.error().text()));
  return {};
}

// An open that failed because the library's disk is read-only, or its
// folder not this user's to write, is told by that cause: the file system's
// or the database's words ("unable to open database file") tell a teacher
// nothing.
Error told_by_cause(const fs::path& root, Error e) {
  if (auto unwritable = library::unwritable_folder({root / ".index", root}))
    return Error::text(unwritable->text(root, "建立或更新索引"));
  return e;
}

}  // namespace

Result<Index, Error> Index::open_file(const fs::path& root, const fs::path& db_file) {
  TRY(segmenter_ready());
  auto opened = open_writable(root, db_file);
  if (!opened) return fail(told_by_cause(root, std::move(opened).error()));
  return opened;
}

Result<Index, Error> Index::open_writable(const fs::path& root, const fs::path& db_file) {
  std::error_code ec;
  fs::path dir = root / ".index";
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return fail(Error::text("建 .index 目录失败：" + save::IoError::from_code(ec).message));
  }
  // A connection is used by one thread at a time (sqlite.hpp), so it
  // goes without SQLite's own lock around every call.
  auto conn = TRY(db(Connection::open(db_file.string(), sqlite::OpenOptions{.no_mutex = true})));
  TRY(db(conn.enable_wal()));
  TRY(exec(conn, "PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;"));
  if (auto r = conn.exec("PRAGMA cache_size=-65536; PRAGMA mmap_size=268435456;"); !r)
    log::warn("index", "[index] cache_size/mmap_size 调优失败，回退默认页缓存：" + r.error().message);
  // Statement journals (the full-text inserts and the triggers of a batch
  // open one per statement) stay in memory: they only ever undo one
  // statement, and as files they were most of a scan's writes.
  (void)conn.exec("PRAGMA temp_store=MEMORY");
  // Without its functions the lookup reads fail and the reads take the slow way.
  (void)lookup::install(conn);
  auto gate = WriterGate::of(db_file);

  // An open of a current index takes no write lock, so it need not wait
  // behind a long scan, and leaves no log to fold back on close. Otherwise
  // the schema is made in one transaction after this process's other
  // writers and under SQLite's write lock: a second opener waits for it and
  // then finds it complete.
  if (!TRY(schema_current(conn))) {
    auto turn = gate->take();
    auto tx = TRY(db(conn.transaction(/*immediate=*/true)));
    auto made = make_schema(conn);
    if (made) {
      if (auto r = tx.commit(); !r) made = fail(es(r.error()));
    }
    if (!made) return fail(rollback_with(tx, std::move(made).error()).error());
  }
  return Index(root, db_file, std::move(conn), std::move(gate));
}

Result<Index, Error> Index::open_reader(const fs::path& root, const std::optional<fs::path>& db_file) {
  TRY(segmenter_ready());
  sqlite::OpenOptions read_only{.read_only = true, .no_mutex = true};
  fs::path file = db_file.value_or(file_of(root));
  auto conn = TRY(db(Connection::open(file.string(), read_only)));
  (void)conn.exec("PRAGMA cache_size=-65536; PRAGMA mmap_size=268435456;");
  (void)lookup::install(conn);
  auto gate = WriterGate::of(file);
  return Index(root, std::move(file), std::move(conn), std::move(gate));
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{.mtime_sec = st.st_mtim.tv_sec,
                   .mtime_nsec = st.st_mtim.tv_nsec,
                   .size = st.st_size,
                   .inode = static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<WriterGate::Turn> Index::write_turn() {
  if (conn_.in_transaction()) return std::nullopt;
  return gate_->take();
}

namespace {

// The rows one question fragment gives, worked out before anything is written.
struct QuestionRows {
  std::string qid, subject, qtype, kind, arity, chapter, tags, blanked, search, jieba, content_hash, normalized,
      near_group;
  std::optional<double> p_value;
  storage::FilterMetadata filters;
  std::int64_t flags = 0;
  const std::string* fragment = nullptr;
};

// The questions of `fragments`; `missing` counts those without an id.
std::vector<QuestionRows> question_rows(const std::vector<std::string>& fragments, std::size_t& missing) {
  std::vector<QuestionRows> questions;
  questions.reserve(fragments.size());
  for (const auto& fragment : fragments) {
    auto meta = meta::parse_meta(fragment);
    QuestionRows q{.qid = storage::scalar_text(meta.map, "id")};
    if (utf8::trim(q.qid).empty()) {
      ++missing;
      continue;
    }
    q.tags = storage::meta_list(meta.map, "tags");
    q.p_value = storage::extract_p_value(meta.map);
    q.filters = storage::extract_filter_metadata(meta.map);
    q.blanked = parser::blank_comments(fragment);
    std::string_view body_view = parser::content_after_meta(fragment);
    std::string_view blanked_body = std::string_view(q.blanked).substr(fragment.size() - body_view.size());
    q.kind = parser::classify_kind(fragment);
    q.arity = parser::choice_arity(fragment).value_or("");
    q.content_hash = dedup::content_hash(blanked_body);
    q.subject = storage::scalar_text(meta.map, "subject");
    q.qtype = storage::scalar_text(meta.map, "type");
    q.chapter = storage::scalar_text(meta.map, "chapter");
    q.search = storage::search_meta_text(q.qid, q.qtype, q.chapter, q.tags, q.filters.source, q.filters.points);
    q.flags = storage::content_flags(fragment, blanked_body, meta.map);
    const std::string normalized = dedup::normalize_for_dedup(blanked_body);
    q.normalized = dedup::content_hash(normalized);
    q.near_group = near_group_of(q.subject, dedup::number_fingerprint_normalized(normalized));
    q.jieba = jieba_seg::segment_body(q.blanked + " " + q.search);
    q.fragment = &fragment;
    questions.push_back(std::move(q));
  }
  return questions;
}

struct FileRow {
  std::int64_t mtime = 0, size = 0;
  std::string hash;
  bool tombstoned = false;
};

Result<std::optional<FileRow>, Error> file_row(Connection& conn, std::string_view rel_path) {
  auto stmt = TRY(db(conn.prepare("SELECT mtime, size, hash, tombstoned FROM files WHERE path=?1")));
  TRY(db(stmt.bind(1, rel_path)));
  if (TRY(db(stmt.step())) != Step::row) return std::optional<FileRow>();
  return std::optional<FileRow>(
      FileRow{stmt.column_int64(0), stmt.column_int64(1), stmt.column_text(2), stmt.column_int64(3) != 0});
}

// Rows of a path that has no file row: left by a writer that raced another
// before writers took turns. They are replaced like any file's.
Result<bool, Error> has_content_rows(Connection& conn, std::string_view rel_path) {
  auto stmt = TRY(db(conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM questions_content WHERE c7=?1) OR EXISTS (SELECT 1 FROM questions_jieba_content "
      "WHERE c2=?1) OR EXISTS (SELECT 1 FROM docs WHERE src_file=?1)")));
  TRY(db(stmt.bind(1, rel_path)));
  return TRY(db(stmt.step())) == Step::row && stmt.column_int64(0) != 0;
}

}  // namespace

namespace {

// Inserts the rows of a file's questions (its old rows are gone); returns
// the ids written.
Result<std::unordered_set<std::string>, Error> insert_question_rows(Connection& conn, std::string_view rel_path,
                                                                     std::vector<QuestionRows>& questions) {
  auto ins_q = TRY(db(conn.prepare(
      "INSERT INTO questions(qid, subject, qtype, kind, choice_arity, chapter, tags, src_file, body, search_meta) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")));
  // The segmented row takes the rowid of its question row, which links
  // the two (lookup.hpp), unless an older segmented row holds it.
  auto ins_j = TRY(db(conn.prepare(
      "INSERT INTO questions_jieba(rowid, qid, subject, src_file, body_jieba) VALUES ((SELECT CASE WHEN EXISTS "
      "(SELECT 1 FROM questions_jieba_content WHERE id=?5) THEN NULL ELSE ?5 END), ?1, ?2, ?3, ?4)")));
  auto ins_d = TRY(db(conn.prepare(
      "INSERT OR REPLACE INTO docs(qid, src_file, raw, content_hash, p_value, difficulty, year, score, source, "
      "points, content_flags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")));
  auto ins_h = TRY(db(conn.prepare(
      "INSERT OR REPLACE INTO docs_hashes(qid, scheme, value) VALUES (?1, ?2, ?3), (?4, ?5, ?6), (?7, ?8, ?9)")));
  std::unordered_set<std::string> written_ids;
  for (auto& q : questions) {
    const auto& f = q.filters;
    TRY(db(ins_q.bind_all(q.qid, q.subject, q.qtype, q.kind, q.arity, q.chapter, q.tags, rel_path, q.blanked,
                          q.search)));
    TRY(db(ins_q.run()));
    ins_q.reset();
    TRY(db(ins_j.bind_all(q.qid, q.subject, rel_path, q.jieba, conn.last_insert_rowid())));
    TRY(db(ins_j.run()));
    ins_j.reset();
    TRY(db(ins_d.bind_all(q.qid, rel_path, *q.fragment, q.content_hash, q.p_value, f.difficulty, f.year, f.score,
                          f.source, f.points, q.flags)));
    TRY(db(ins_d.run()));
    ins_d.reset();
    TRY(db(ins_h.bind_all(q.qid, "byte_exact", q.content_hash, q.qid, "normalized", q.normalized, q.qid,
                          kNearGroupScheme, q.near_group)));
    TRY(db(ins_h.run()));
    ins_h.reset();
    written_ids.insert(std::move(q.qid));
  }
  return written_ids;
}

// One file on its way into the index: what its status and bytes say, and
// its question rows once worked out.
struct FileWrite {
  std::string_view rel_path;
  const std::vector<std::string>& fragments;
  std::int64_t size = 0, mtime = 0;
  std::int64_t recorded_mtime = 0;  // as the files row keeps it
  std::string hash;                 // of the bytes
  std::optional<std::vector<QuestionRows>> questions;
  std::size_t missing = 0;  // fragments without an id

  bool unchanged(const std::optional<FileRow>& row) const {
    return row && !row->tombstoned && row->mtime == mtime && row->size == size;
  }
  std::vector<QuestionRows>& rows() {
    if (!questions) questions = question_rows(fragments, missing);
    return *questions;
  }
};

// Brings the rows of the file up to what `file` holds, given its files row
// as read under the write lock; true when question rows were written.
Result<bool, Error> replace_file_rows(Connection& conn, FileWrite& file, const std::optional<FileRow>& row,
                                      bool flush) {
  if (row && row->tombstoned) TRY(run(conn, "UPDATE files SET tombstoned=0 WHERE path=?1", file.rel_path));
  if (row && row->hash == file.hash) {
    TRY(run(conn, "UPDATE files SET mtime=?1, size=?2 WHERE path=?3", file.recorded_mtime, file.size, file.rel_path));
    return false;
  }
  std::vector<std::string> lost_ids;
  if (row || TRY(has_content_rows(conn, file.rel_path))) {
    lost_ids = TRY(storage::owned_ids(conn, file.rel_path));
    TRY(storage::drop_content_rows(conn, file.rel_path));
  }
  const auto written_ids = TRY(insert_question_rows(conn, file.rel_path, file.rows()));
  std::erase_if(lost_ids, [&](const std::string& id) { return written_ids.contains(id); });
  TRY(storage::mark_orphan_sharers_dirty(conn, lost_ids));
  if (flush) TRY(lookup::flush(conn));
  TRY(run(conn, "INSERT OR REPLACE INTO files(path, mtime, size, hash, tombstoned) VALUES (?1, ?2, ?3, ?4, 0)",
          file.rel_path, file.recorded_mtime, file.size, file.hash));
  return true;
}

}  // namespace

Result<bool, Error> Index::index_file(const fs::path& abs_path, std::string_view rel_path, std::string_view content,
                                      const std::vector<std::string>& fragments, Unit unit,
                                      const std::optional<FileStamp>& read_stamp) {
  auto stamp = read_stamp ? read_stamp : stamp_of(abs_path);
  if (!stamp)
    return fail(
        Error::text(fmt::format("stat {} 失败：{}", abs_path.string(), save::IoError::from_errno(errno).message)));
  FileWrite file{.rel_path = rel_path, .fragments = fragments, .size = stamp->size,
                 .mtime = stamp->mtime_sec < 0 ? 0 : stamp->mtime_sec};
  // A write in the same second as the indexing could follow unnoticed.
  file.recorded_mtime = file.mtime + 2 >= files_now() ? kUnverifiedMtime : file.mtime;

  const bool batched = unit == Unit::batch && conn_.in_transaction();
  // Read outside the write lock first, so that an unchanged file (the common
  // case of a save that changed nothing) takes none.
  auto row = TRY(file_row(conn_, rel_path));
  if (file.unchanged(row)) return false;
  file.hash = dedup::content_hash(content);
  if (!row || row->hash != file.hash) file.rows();

  auto write_rows = [&]() -> Result<bool, Error> {
    if (!batched) {
      row = TRY(file_row(conn_, rel_path));  // again, under the lock: another writer may have come first
      if (file.unchanged(row)) return false;
    }
    // The file changed after `content` was read from it: whoever changed it
    // indexes it, or the next scan does.
    if (read_stamp && stamp_of(abs_path) != read_stamp) return false;
    return replace_file_rows(conn_, file, row, /*flush=*/!batched);
  };

  bool written = false;
  if (batched) {
    written = TRY(write_rows());
  } else {
    // A file's rows are one savepoint, so a failure still leaves the file's
    // previous rows. A transaction of its own takes the write lock up front
    // (after this process's other writers): a deferred one that has read the
    // file's ids fails at once when another connection commits before it writes.
    auto turn = write_turn();
    auto guard = TRY(db(conn_.savepoint("index_file", /*immediate=*/true)));
    written = TRY(write_rows());
    TRY(db(guard.commit()));
    if (written) gate_->note_written(rel_path);
  }
  if (file.missing > 0)
    log::warn("index", "[reindex] 跳过：题缺 META id（跑 lorvix-lint --fix 补）",
              {{"rel_path", rel_path}, {"missing_count", file.missing}});
  return written;
}

std::vector<Result<bool, Error>> Index::index_files(std::span<const FileText> files) {
  std::vector<Result<bool, Error>> out;
  out.reserve(files.size());
  if (auto turn = write_turn(); !files.empty()) {
    auto tx = conn_.transaction(/*immediate=*/true);
    for (const FileText& f : files) {
      if (!tx) break;
      auto r = index_file(f.abs_path, f.rel_path, f.content, f.fragments, Unit::batch);
      if (!r) break;
      out.push_back(std::move(r));
    }
    if (out.size() == files.size() && lookup::flush(conn_) && tx->commit()) {
      for (std::size_t i = 0; i < files.size(); ++i)
        if (*out[i]) gate_->note_written(files[i].rel_path);
      return out;
    }
  }
  // One failed, or the transaction could not start: rolled back (by the
  // guard) and written again file by file.
  out.clear();
  for (const FileText& f : files) out.push_back(index_file(f.abs_path, f.rel_path, f.content, f.fragments));
  return out;
}

Result<std::vector<std::string>, Error> Index::docs_for(std::string_view rel_path) {
  auto stmt = TRY(db(conn_.prepare("SELECT raw FROM docs WHERE src_file=?1 ORDER BY qid")));
  TRY(db(stmt.bind(1, rel_path)));
  std::vector<std::string> out;
  while (TRY(db(stmt.step())) == Step::row) out.push_back(stmt.column_text(0));
  return out;
}

Result<void, Error> Index::clear_tombstone(std::string_view rel_path) {
  auto turn = write_turn();
  return run(conn_, "UPDATE files SET tombstoned=0 WHERE path=?1", rel_path);
}

Result<std::vector<std::string>, Error> Index::stale_files(const std::vector<std::string>& seen) {
  std::unordered_set<std::string_view> seen_set(seen.begin(), seen.end());
  auto stmt = TRY(db(conn_.prepare("SELECT path FROM files")));
  std::vector<std::string> stale;
  while (TRY(db(stmt.step())) == Step::row) {
    std::string path = stmt.column_text(0);
    if (!seen_set.contains(path)) stale.push_back(std::move(path));
  }
  return stale;
}

Result<std::size_t, Error> Index::prune_preserving(const std::vector<std::string>& seen,
                                                   const std::unordered_set<std::string>& preserve,
                                                   const std::optional<PruneGuard>& guard) {
  if (TRY(stale_files(seen)).empty()) return std::size_t{0};
  auto turn = write_turn();
  std::size_t removed = 0;
  TRY(in_transaction(conn_, true, [&]() -> Result<void, Error> {
    // Worked out again under the lock: what a writer indexed meanwhile is not stale.
    auto stale = TRY(stale_files(seen));
    if (guard) {
      auto written = gate_->written_since(guard->written_mark);
      if (!written) return {};
      std::erase_if(stale, [&](const std::string& path) {
        if (written->contains(path)) return true;
        struct stat st {};
        return ::lstat((root_ / path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               st.st_mtim.tv_sec >= guard->walk_started_sec - 1;
      });
    }
    std::vector<std::string> tombstone, remove;
    for (auto& path : stale) (preserve.contains(path) ? tombstone : remove).push_back(std::move(path));
    std::vector<std::string> gone_ids;
    auto collect = [&](const std::string& path) -> Result<void, Error> {
      auto ids = TRY(storage::owned_ids(conn_, path));
      gone_ids.insert(gone_ids.end(), ids.begin(), ids.end());
      return {};
    };
    for (const auto& path : remove) {
      TRY(collect(path));
      TRY(storage::drop_content_rows(conn_, path));
      TRY(run(conn_, "DELETE FROM files WHERE path=?1", path));
    }
    for (const auto& path : tombstone) {
      // Ids of a file that was already tombstoned were handed on back then.
      auto was = TRY(query_text(conn_, "SELECT tombstoned FROM files WHERE path=?1", path));
      if (was != "1") TRY(collect(path));
      TRY(run(conn_, "UPDATE files SET tombstoned=1 WHERE path=?1", path));
    }
    removed = remove.size();
    return storage::mark_orphan_sharers_dirty(conn_, gone_ids);
  }));
  return removed;
}

Result<std::vector<std::string>, Error> Index::dirty_files() {
  auto stmt = TRY(db(conn_.prepare("SELECT path FROM files WHERE hash='' AND tombstoned=0 ORDER BY path")));
  std::vector<std::string> out;
  while (TRY(db(stmt.step())) == Step::row) out.push_back(stmt.column_text(0));
  return out;
}

Result<void, Error> Index::rebuild_folder_members(const folders::Nodes& top) {
  using Member = std::pair<std::string, std::string>;
  std::set<Member> wanted;
  std::function<void(const folders::Nodes&)> visit = [&](const folders::Nodes& nodes) {
    for (const auto& node : nodes) {
      for (const auto& qid : node.items) wanted.emplace(node.id, qid);
      visit(node.children);
    }
  };
  visit(top);
  // The table ends as the set of (folder, question) pairs of the tree; only
  // the pairs that changed are written.
  auto turn = write_turn();
  return in_transaction(conn_, true, [&]() -> Result<void, Error> {
    std::vector<Member> gone;
    {
      auto stmt = TRY(db(conn_.prepare("SELECT folder_id, qid FROM folder_members")));
      while (TRY(db(stmt.step())) == Step::row) {
        Member m{stmt.column_text(0), stmt.column_text(1)};
        if (wanted.erase(m) == 0) gone.push_back(std::move(m));
      }
    }
    for (const auto& [folder, qid] : gone)
      TRY(run(conn_, "DELETE FROM folder_members WHERE folder_id=?1 AND qid=?2", folder, qid));
    for (const auto& [folder, qid] : wanted)
      TRY(run(conn_, "INSERT OR IGNORE INTO folder_members(folder_id, qid) VALUES (?1, ?2)", folder, qid));
    return {};
  });
}

Result<std::optional<std::string>, Error> Index::src_file_for_qid(std::string_view qid) {
  return query_text(conn_, "SELECT src_file FROM docs WHERE qid=?1", qid);
}

Result<std::pair<std::int64_t, std::int64_t>, Error> Index::stats() {
  // Counted on the index of the stored file column, not the question texts.
  auto questions = TRY(query_count(
      conn_, "SELECT count(*) FROM questions_content WHERE c7 NOT IN (SELECT path FROM files WHERE tombstoned=1)"));
  auto files = TRY(query_count(conn_, "SELECT count(*) FROM files WHERE tombstoned=0"));
  return std::pair{questions, files};
}

Result<std::int64_t, Error> Index::duplicate_question_ids() {
  // Files, not rows: each (id, file) pair counts once however many rows it has.
  return query_count(conn_,
                     "SELECT count(*) - count(DISTINCT c0) FROM (SELECT DISTINCT c0, c7 FROM questions_content "
                     "WHERE c0<>'' AND c7 NOT IN (SELECT path FROM files WHERE tombstoned=1))");
}

}  // namespace lorvix::index
