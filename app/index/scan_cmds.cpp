// The library scan and the routines it shares with the save path.
#include "app/index/scan_cmds.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/base/bounded_parallel_map.hpp"
#include "app/base/os/dir_stamp.hpp"
#include "app/base/os/file.hpp"
#include "app/index/index_rebuild.hpp"
#include "app/index/lookup.hpp"
#include "app/index/query_fragments.hpp"
#include "app/logging/log.hpp"
#include "app/storage/folders.hpp"
#include "app/storage/library.hpp"
#include "app/storage/save.hpp"
#include "app/storage/sync.hpp"
#include "app/telemetry_events/event_sink.hpp"
#include "core/base/sha256.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::scan_cmds {
namespace {

constexpr std::string_view kTag = "scan_library";

// The text of a source without its byte-order mark, or none when not UTF-8.
std::optional<std::string_view> source_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!utf8::is_valid(bytes)) return std::nullopt;
  return bytes;
}

// Groups the per-file writes of a scan into a few transactions: the full-text
// tables flush one segment per commit (and per savepoint), and a commit per
// file costs the scan several times its indexing work. The files of a batch
// go in without a savepoint each; when one fails, the batch is rolled back
// and its files written again each under its own, so that only the failed
// file keeps its previous rows. A batch is committed after a second so that
// other writers of the library wait at most that long (their busy timeout is
// five), followed by a checkpoint that waits for no reader, so that the log
// stays about the size of a batch. The first write opens the first batch,
// so that a scan that writes nothing takes no write lock.
class WriteBatch {
 public:
  explicit WriteBatch(index::Index& idx) : idx_(idx), conn_(idx.conn()) {}
  ~WriteBatch() { finish(); }

  // Opens the first batch, unless one was opened before.
  void open() {
    if (opened_) return;
    opened_ = true;
    (void)conn_.exec("PRAGMA wal_autocheckpoint=0");
    begin();
  }

  Result<bool, index::Error> index_file(const fs::path& abs, std::string rel, std::string bytes,
                                        const std::vector<std::string>& fragments, const index::FileStamp& stamp) {
    open();
    if (!tx_) return idx_.index_file(abs, rel, bytes, fragments, index::Index::Unit::own, stamp);
    auto r = idx_.index_file(abs, rel, bytes, fragments, index::Index::Unit::batch, stamp);
    files_.push_back({abs, std::move(rel), std::move(bytes), stamp});
    if (r) return r;
    // The failed try is rolled back with the batch; the file gets a try of its own.
    return rewrite_one_by_one(/*reopen=*/true);
  }

  void file_done() {
    if (tx_ && std::chrono::steady_clock::now() - started_ > kMaxHold) {
      commit();
      begin();
    }
  }
  // Commits and gives the connection back its usual checkpoints.
  void finish() {
    if (finished_ || !opened_) return;
    finished_ = true;
    commit();
    (void)conn_.exec("PRAGMA wal_autocheckpoint=1000");
  }

 private:
  static constexpr auto kMaxHold = std::chrono::milliseconds(1000);
  struct File {
    fs::path abs;
    std::string rel, bytes;
    index::FileStamp stamp;
  };

  void begin() {
    // Immediate, like a file's own transaction, after the process's other
    // writers; without a batch every file commits by itself.
    turn_ = idx_.write_turn();
    if (auto tx = conn_.transaction(/*immediate=*/true)) tx_.emplace(std::move(*tx));
    else turn_.reset();
    started_ = std::chrono::steady_clock::now();
  }
  // `rewrite`: on a failed flush, write the batch again file by file. Those
  // files flush their own; what a failed flush leaves queued waits for the
  // next one, and readers go without the lookup structures until then.
  void commit(bool rewrite = true) {
    if (!tx_) return;
    if (auto r = index::lookup::flush(conn_); !r) {
      log::warn(kTag, "[scan_library] 更新查找索引失败：" + r.error().message);
      if (rewrite) {
        (void)rewrite_one_by_one(/*reopen=*/false);
        return;
      }
    }
    if (auto r = tx_->commit(); !r) log::warn(kTag, "[scan_library] 提交索引批次失败：" + r.error().message);
    tx_.reset();  // rolls back what a failed commit left open
    turn_.reset();
    files_.clear();
    // Copies what no reader still needs and lets the next batch write the
    // log from its start.
    (void)conn_.exec("PRAGMA wal_checkpoint(PASSIVE)");
  }
  // Rolls the batch back and writes its files again, each under a savepoint
  // of its own, then commits them and, with `reopen`, begins the next batch.
  // Returns the outcome of the last file.
  Result<bool, index::Error> rewrite_one_by_one(bool reopen) {
    std::vector<File> files = std::move(files_);
    files_.clear();
    tx_.reset();
    turn_.reset();
    begin();
    Result<bool, index::Error> last = false;
    std::vector<std::string> fragments;
    for (const auto& f : files) {
      fragments.clear();
      split_fragments(*source_text(f.bytes), fragments);
      last = idx_.index_file(f.abs, f.rel, f.bytes, fragments, index::Index::Unit::own, f.stamp);
      if (!last && &f != &files.back())
        log::warn(kTag, "[scan_library] 索引失败：" + last.error().message);
    }
    commit(/*rewrite=*/false);
    if (reopen) begin();
    return last;
  }

  index::Index& idx_;
  sqlite::Connection& conn_;
  std::optional<index::WriterGate::Turn> turn_;  // held while tx_ is open
  std::optional<sqlite::Transaction> tx_;
  std::vector<File> files_;  // written in the open transaction
  bool opened_ = false, finished_ = false;
  std::chrono::steady_clock::time_point started_;
};

// A question folder copied by a sync tool: "<name><conflict mark>.q".
bool is_conflict_folder(std::string_view name) {
  return utf8::is_valid(name) && name.size() > 1 && name.ends_with(".q") &&
         sync::strip_conflict_suffix(name.substr(0, name.size() - 2));
}

// Whether `root` or a folder above it is a copied question folder.
bool inside_conflict_folder(const fs::path& root) {
  for (fs::path dir = root; !dir.empty(); dir = dir.parent_path()) {
    if (is_conflict_folder(dir.filename().native())) return true;
    if (dir == dir.parent_path()) break;
  }
  return false;
}

// A source below the root (raw names joined by "/") that is a conflict copy:
// its own name carries the mark, or a question folder on its way does.
bool is_conflict_copy(std::string_view rel, bool root_in_copy) {
  if (root_in_copy) return true;
  const auto slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  auto stem = sync::split_name(name).stem;
  if (utf8::is_valid(stem) && sync::strip_conflict_suffix(stem)) return true;
  for (std::size_t at = 0; slash != std::string_view::npos && at < slash;) {
    const std::size_t end = rel.find('/', at);
    if (is_conflict_folder(rel.substr(at, end - at))) return true;
    at = end + 1;
  }
  return false;
}

// A library-relative path as a text to show: each name made UTF-8.
std::string readable_rel(const std::string& rel) {
  if (utf8::is_valid(rel)) return rel;
  std::string out;
  for (std::size_t at = 0; at <= rel.size();) {
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    if (at > 0) out += '/';
    out += utf8::to_valid_lossy(std::string_view(rel).substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Question rows per source file, in one pass over the index of the stored
// file column (the full-text table itself would read every question's text).
using RowsByFile = std::unordered_map<std::string, std::int64_t>;
Result<RowsByFile, index::Error> question_rows_by_file(index::Index& idx) {
  RowsByFile rows;
  auto stmt = idx.conn().prepare("SELECT c7, COUNT(*) FROM questions_content GROUP BY c7");
  if (!stmt) return fail(index::es(stmt.error()));
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(index::es(step.error()));
    if (*step == sqlite::Step::done) return rows;
    rows[stmt->column_text(0)] = stmt->column_int64(1);
  }
}

Result<std::int64_t, index::Error> count_of(index::Index& idx, std::string_view sql, std::string_view arg = {}) {
  auto stmt = idx.conn().prepare(sql);
  if (!stmt) return fail(index::es(stmt.error()));
  if (!arg.empty())
    if (auto b = stmt->bind(1, arg); !b) return fail(index::es(b.error()));
  auto step = stmt->step();
  if (!step) return fail(index::es(step.error()));
  return *step == sqlite::Step::row ? stmt->column_int64(0) : 0;
}

// A source the scan took in: its path in the index, how many fragments it
// holds, and whether its rows were kept unread (one fragment, known rows).
struct Indexed {
  std::size_t seen = 0;  // where its path is among the files the scan met
  std::size_t fragments = 0;
  bool kept = false;
};

// Fragments of indexed files that gave no question row, and live question
// rows beyond one per live id. When the scan wrote no question row, the
// files it kept unread have the row their one fragment gave, and only the
// files it read are counted one by one; otherwise one grouped pass over the
// question rows counts them all.
Result<void, index::Error> count_skips(index::Index& idx, const std::vector<std::string>& seen,
                                       const std::vector<Indexed>& indexed, bool rows_written, SkipReport& report) {
  std::optional<RowsByFile> rows;
  if (rows_written) rows = TRY(question_rows_by_file(idx));
  for (const auto& file : indexed) {
    if (file.kept && !rows) continue;
    std::int64_t held = 0;
    const std::string& path = seen[file.seen];
    if (rows) {
      auto it = rows->find(path);
      held = it == rows->end() ? 0 : it->second;
    } else {
      held = TRY(count_of(idx, "SELECT count(*) FROM questions_content WHERE c7=?1", path));
    }
    std::int64_t diff = static_cast<std::int64_t>(file.fragments) - held;
    if (diff > 0) report.skipped += static_cast<std::uint64_t>(diff);
  }
  // All rows less those of tombstoned files: the totals are counted off the
  // trees' pages, and only the (few) tombstoned files' rows are looked up.
  const std::int64_t live_questions = TRY(count_of(
      idx, "SELECT (SELECT count(*) FROM questions_content) - (SELECT count(*) FROM questions_content WHERE c7 IN "
           "(SELECT path FROM files WHERE tombstoned=1))"));
  const std::int64_t live_docs = TRY(count_of(
      idx, "SELECT (SELECT count(*) FROM docs) - (SELECT count(*) FROM docs WHERE src_file IN (SELECT path FROM files "
           "WHERE tombstoned=1))"));
  std::int64_t diff = live_questions - live_docs;
  report.duplicate_id = diff > 0 ? static_cast<std::uint64_t>(diff) : 0;
  return {};
}

// What the index holds of its files when a scan starts.
struct KnownFile {
  std::size_t path_at = 0, path_size = 0;  // in KnownFiles::paths
  std::int64_t mtime = 0, size = 0;
  bool candidate = false;  // live and verified
  // A rescan can keep the file's rows without reading it: live, verified
  // rows (not marked for re-indexing) that hold questions, so that its text
  // was one fragment with an id when it was indexed. For any other file the
  // content decides (a fragment without id, a text without question).
  bool trusted = false;
  bool seen = false;  // met by this scan's walk
};
// Every files row in walk order, looked up in the order the walk meets the
// sources: each a step or two from the last, found without a hash of its
// path or a copy of it.
class KnownFiles {
 public:
  std::vector<KnownFile> files;
  std::string paths;  // every row's path, one after the other
  std::int64_t data_version = -1;  // of the read; other connections' commits change it

  std::string_view path(const KnownFile& f) const { return std::string_view(paths).substr(f.path_at, f.path_size); }
  void add(std::string_view path, KnownFile file) {
    file.path_at = paths.size();
    file.path_size = path.size();
    paths.append(path);
    files.push_back(file);
  }
  void sort() {
    library_walk::sort_for_walk(files, [this](const KnownFile& f) { return path(f); });
  }

  // Where a run of lookups has got to: the first row it has not passed.
  struct Cursor {
    std::size_t next = 0;
  };
  KnownFile* find(std::string_view rel, Cursor& at) {
    std::size_t& next = at.next;
    while (next < files.size() && library_walk::walk_less(path(files[next]), rel)) ++next;
    if (next < files.size() && path(files[next]) == rel) return &files[next];
    // Past the row before: not there. At that row or behind it (a name made
    // UTF-8 for the index, rows in byte order): looked up on its own.
    if (next == 0 || library_walk::walk_less(path(files[next - 1]), rel)) return nullptr;
    auto it = std::lower_bound(files.begin(), files.end(), rel, [this](const KnownFile& f, std::string_view r) {
      return library_walk::walk_less(path(f), r);
    });
    return it != files.end() && path(*it) == rel ? &*it : nullptr;
  }
};

Result<std::int64_t, index::Error> data_version(index::Index& idx) {
  return count_of(idx, "PRAGMA data_version");
}

// The text of a column without a copy, valid until the statement steps on.
std::string_view column_view(const sqlite::Statement& stmt, int column) {
  const auto* text = sqlite3_column_text(stmt.handle(), column);
  return text ? std::string_view(reinterpret_cast<const char*>(text),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), column)))
              : std::string_view();
}

// The files rows in walk order (read in the order they were written, which
// a first scan makes walk order), and which of them hold questions: the
// question rows in the order of their file column's index, looked up as the
// walk's sources are.
// The rows of `table`, which the lists its rows are read into are sized by:
// grown a row at a time, a large library's list moves a dozen times, and
// the allocator maps and unmaps the large ones.
std::size_t row_count(index::Index& idx, std::string_view table) {
  return static_cast<std::size_t>(count_of(idx, fmt::format("SELECT count(*) FROM {}", table)).value_or(0));
}

Result<KnownFiles, index::Error> known_files(index::Index& idx) {
  KnownFiles out;
  out.data_version = TRY(data_version(idx));
  out.files.reserve(row_count(idx, "files"));
  auto files = idx.conn().prepare("SELECT path, mtime, size, tombstoned=0 AND hash<>'' AND mtime>=0 FROM files");
  if (!files) return fail(index::es(files.error()));
  // Live, verified rows; those of them that hold questions are trusted.
  std::size_t candidates = 0;
  for (;;) {
    auto step = files->step();
    if (!step) return fail(index::es(step.error()));
    if (*step == sqlite::Step::done) break;
    const bool candidate = files->column_int64(3) != 0;
    out.add(column_view(*files, 0),
            KnownFile{.mtime = files->column_int64(1), .size = files->column_int64(2), .candidate = candidate});
    candidates += candidate ? 1 : 0;
  }
  out.sort();
  if (candidates == 0) return out;
  auto held = idx.conn().prepare("SELECT c7 FROM questions_content INDEXED BY questions_content_file ORDER BY c7");
  if (!held) return fail(index::es(held.error()));
  KnownFiles::Cursor cursor;
  KnownFile* last = nullptr;
  for (;;) {
    auto step = held->step();
    if (!step) return fail(index::es(step.error()));
    if (*step == sqlite::Step::done) break;
    const std::string_view path = column_view(*held, 0);
    if (last && out.path(*last) == path) continue;
    last = out.find(path, cursor);
    if (last && last->candidate) last->trusted = true;
  }
  return out;
}

// The files rows, read on a connection of their own while `walk` runs on
// this one, so that reading them overlaps the walk's stats. Commits of other
// connections after this one's data version was read make the scan look for
// stale rows; without a second connection the rows are read after the walk.
template <class Walk>
KnownFiles known_files_beside(index::Index& idx, runtime::Runtime* pool, Walk&& walk) {
  const std::int64_t version = data_version(idx).value_or(-1);
  std::optional<KnownFiles> read;
  import::concurrency::run_in_batches(pool, 2, 2, [&](std::size_t part) {
    if (part == 0) return walk();
    if (auto reader = index::Index::open_reader(idx.root(), idx.file()))
      read = known_files(*reader).value_or(KnownFiles{});
  });
  if (!read) return known_files(idx).value_or(KnownFiles{});
  if (read->data_version >= 0) read->data_version = version;
  return std::move(*read);
}

// A source's whole-second time and size, as indexing compares them.
struct SourceStamp {
  std::int64_t mtime = 0, size = 0;
  bool ok = false;  // the source could be stat'ed

  bool matches(const KnownFile& row) const { return ok && mtime == row.mtime && size == row.size; }
};

// The stamp of the source `rel`, below the open root or else from its path.
SourceStamp source_stamp(const fs::path& root, const os::UniqueFd& root_dir, const std::string& rel) {
  struct stat st {};
  const int rc = root_dir ? ::fstatat(root_dir.get(), rel.c_str(), &st, 0) : ::stat((root / rel).c_str(), &st);
  if (rc != 0) return {};
  return {.mtime = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec, .size = st.st_size, .ok = true};
}

// A large library's stats are taken in a few runs side by side: an
// unchanged rescan is little more than these stats, and the kernel serves
// them side by side.
constexpr std::size_t kStatsPerRun = 512, kMostStatRuns = 4;
std::size_t stat_runs(std::size_t stats) { return std::clamp<std::size_t>(stats / kStatsPerRun, 1, kMostStatRuns); }

// What the recorded folders and the sources their records list stood at
// just before the walk: both read in runs side by side, each run a stretch
// of the records, every folder with its sources.
struct Ahead {
  std::vector<std::optional<os::DirStamp>> folders;  // per record
  std::vector<SourceStamp> sources;  // the records' sources, record after record
};
Ahead read_ahead(const fs::path& root, const os::UniqueFd& base, const library_walk::FolderRecords& known,
                 runtime::Runtime* pool) {
  Ahead out;
  if (!base || known.empty()) return out;
  const std::vector<std::size_t> first = library_walk::recorded_source_offsets(known);
  out.folders.resize(known.size());
  out.sources.resize(first.back());
  // The stats in one row: each record's folder, then its sources.
  auto row_of = [&](std::size_t record) { return record + first[record]; };
  const std::size_t stats = row_of(known.size());
  auto take = [&](std::size_t from, std::size_t to) {
    const auto records = std::views::iota(std::size_t{0}, known.size());
    std::size_t record = *std::ranges::partition_point(records, [&](std::size_t r) { return row_of(r) <= from; }) - 1;
    std::string path;
    for (; record < known.size() && row_of(record) < to; ++record) {
      const auto& folder = known[record];
      std::size_t row = row_of(record);
      if (row >= from)
        if (auto stamp = os::dir_stamp_at(base, folder.path)) out.folders[record] = *stamp;
      std::size_t source = first[record];
      library_walk::for_each_entry(folder.entries, [&](char kind, std::string_view name) {
        if (kind != 's') return;
        if (++row >= from && row < to) {
          path.assign(folder.path);
          if (!path.empty()) path += '/';
          out.sources[source] = source_stamp(root, base, path.append(name));
        }
        ++source;
      });
    }
  };
  const std::size_t runs = stat_runs(stats);
  import::concurrency::run_in_batches(pool, runs, runs,
                                      [&](std::size_t run) { take(run * stats / runs, (run + 1) * stats / runs); });
  return out;
}

// The stamps of `sources`: of those the walk met through their folder's
// record, what was read ahead of it (`recorded`, `ahead`: RecordedWalk's);
// the others are looked up below the open root now, or from the root's
// path when it could not be opened.
std::vector<SourceStamp> stamps_of(const fs::path& root, const os::UniqueFd& root_dir,
                                   const std::vector<std::string>& sources, const std::vector<std::size_t>& recorded,
                                   const std::vector<SourceStamp>& ahead, runtime::Runtime* pool) {
  std::vector<SourceStamp> out(sources.size());
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::size_t at = i < recorded.size() ? recorded[i] : library_walk::RecordedWalk::kListed;
    if (at < ahead.size()) out[i] = ahead[at];
    else left.push_back(i);
  }
  const std::size_t n = left.size(), runs = stat_runs(n);
  import::concurrency::run_in_batches(pool, runs, runs, [&](std::size_t run) {
    for (std::size_t i = run * n / runs; i < (run + 1) * n / runs; ++i)
      out[left[i]] = source_stamp(root, root_dir, sources[left[i]]);
  });
  return out;
}

// The bytes of a blob column without a copy, valid until the statement steps on.
std::string_view blob_view(const sqlite::Statement& stmt, int column) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt.handle(), column));
  return data ? std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), column)))
              : std::string_view();
}

// The walk's folder records, kept in the index beside the files they list,
// in walk order; a record whose entries are not in their stored form is left
// out (its folder is listed again).
library_walk::FolderRecords read_folder_records(index::Index& idx) {
  library_walk::FolderRecords out;
  out.reserve(row_count(idx, "scan_folders"));
  auto stmt = idx.conn().prepare("SELECT path, inode, ctime_sec, ctime_nsec, entries FROM scan_folders");
  if (!stmt) return out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return {};
    if (*step == sqlite::Step::done) break;
    const std::string_view entries = blob_view(*stmt, 4);
    if (!library_walk::well_formed_entries(entries)) continue;
    out.push_back({.path = std::string(blob_view(*stmt, 0)),
                   .stamp = {.inode = static_cast<std::uint64_t>(stmt->column_int64(1)),
                             .ctime_sec = stmt->column_int64(2),
                             .ctime_nsec = stmt->column_int64(3)},
                   .entries = std::string(entries)});
  }
  library_walk::sort_for_walk(out);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Stores the folders this walk listed and forgets the ones it did not reach;
// nothing is written when both are none. A record only saves listings, so
// a failure here costs the next scan its listings, nothing else.
void write_folder_records(WriteBatch& batch, index::Index& idx, const library_walk::FolderRecords& known,
                          const library_walk::RecordedWalk& walk) {
  // Every record stood for its folder: none is gone, none to write.
  if (walk.listed.empty() && walk.taken == known.size()) return;
  const bool gone = std::find(walk.reached.begin(), walk.reached.end(), false) != walk.reached.end();
  if (walk.listed.empty() && !gone) return;
  batch.open();
  auto& conn = idx.conn();
  auto put = conn.prepare(
      "INSERT OR REPLACE INTO scan_folders(path, inode, ctime_sec, ctime_nsec, entries) VALUES (?1, ?2, ?3, ?4, ?5)");
  auto drop = conn.prepare("DELETE FROM scan_folders WHERE path=?1");
  if (!put || !drop) return;
  for (const auto& record : walk.listed) {
    if (!put->bind_all(bytes_of(record.path), record.stamp.inode, record.stamp.ctime_sec, record.stamp.ctime_nsec,
                       bytes_of(record.entries)) ||
        !put->run())
      return;
    put->reset();
  }
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (walk.reached[i]) continue;
    if (!drop->bind(1, bytes_of(known[i].path)) || !drop->run()) return;
    drop->reset();
  }
}

// Stale files not dismissed are kept as recoverable deletions. When the
// dismiss list cannot be read, nothing is deleted this time: every stale file
// is kept, since deleting rows that the user never dismissed cannot be undone.
// Returns whether any stale file was found.
bool prune_stale(index::Index& idx, const fs::path& root, const std::vector<std::string>& seen,
                 const index::PruneGuard& guard) {
  auto stale = idx.stale_files(seen);
  if (!stale) {
    log::warn(kTag, "[scan_library] 计算可恢复删除集合失败，本次不清理：" + stale.error().message);
    return true;
  }
  if (stale->empty()) return false;
  std::unordered_set<std::string> preserve;
  auto dismissed = sync::read_dismiss_list(root);
  if (!dismissed) log::warn(kTag, "[scan_library] 读 dismiss 清单失败，本次只标记删除、不清理：" + dismissed.error().text());
  for (auto& path : *stale)
    if (!dismissed || !dismissed->contains(path)) preserve.insert(std::move(path));
  if (auto r = idx.prune_preserving(seen, preserve, guard); !r)
    log::warn(kTag, "[scan_library] 清理已删条目失败：" + r.error().message);
  return true;
}

// Files whose ids lost their owner in pruning take them back now. Returns
// whether there were any.
bool reindex_dirty(index::Index& idx, const fs::path& root) {
  auto dirty = idx.dirty_files();
  if (!dirty) {
    log::warn(kTag, "[scan_library] 读待重建文件失败：" + dirty.error().message);
    return true;
  }
  for (const auto& rel : *dirty) {
    fs::path abs = root / rel;
    auto bytes = os::read_regular_file(abs);
    if (!bytes) continue;
    auto text = source_text(*bytes);
    if (!text) continue;
    std::vector<std::string> fragments;
    split_fragments(*text, fragments);
    if (auto r = idx.index_file(abs, rel, *bytes, fragments); !r)
      log::warn(kTag, "[scan_library] 索引失败：" + r.error().message);
  }
  return !dirty->empty();
}

std::vector<std::string> chapter_pieces(std::string_view chapter) {
  std::vector<std::string> pieces;
  while (true) {
    auto slash = chapter.find('/');
    auto piece = utf8::trim(chapter.substr(0, slash));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    chapter.remove_prefix(slash + 1);
  }
  return pieces;
}

void derive_folders_from_chapters(index::Index& idx, const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    // Read off the covering index of the stored columns, in row order, and
    // sorted here: sorted by the database, the rows would be read through
    // the qid index from the table, which pages the whole index in on a
    // first scan.
    auto stmt = idx.conn().prepare(
        "SELECT c0, c5 FROM questions_content WHERE c5<>'' AND c7 NOT IN (SELECT path FROM files WHERE tombstoned=1)");
    if (!stmt) {
      log::warn(kTag,
                "[scan_library] 首扫 chapter 查询失败，跳过 folder 派生（不影响题目索引）：" + stmt.error().message);
      return;
    }
    for (;;) {
      auto step = stmt->step();
      if (!step) {
        log::warn(kTag,
                  "[scan_library] 首扫 chapter 查询失败，跳过 folder 派生（不影响题目索引）：" + step.error().message);
        return;
      }
      if (*step == sqlite::Step::done) break;
      rows.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  folders::FolderTree tree;
  tree.schema = "0.2";
  tree.modification_time = folders::now_rfc3339();
  // The ids each folder holds, by folder id: a chapter may hold the whole library.
  std::unordered_map<std::string, std::unordered_set<std::string>> held;
  for (const auto& [qid, chapter] : rows) {
    auto pieces = chapter_pieces(chapter);
    if (pieces.empty()) continue;
    auto folder = folders::find_or_create_path(tree.folders, pieces);
    if (!folder) continue;  // deeper than a folder tree can hold
    if (held[(*folder)->id].insert(qid).second) (*folder)->items.push_back(qid);
  }
  if (tree.folders.empty()) return;
  if (auto r = folders::write_folders(root, tree); !r) {
    log::warn(kTag, "[scan_library] 首扫派生 folders.json 写入失败（不影响题目索引）：" + r.error().text());
    return;
  }
  if (auto r = idx.rebuild_folder_members(tree.folders); !r)
    log::warn(kTag, "[scan_library] 首扫派生 folder_members 重建失败（不影响本次索引结果）：" + r.error().message);
}

// What folders.json's status says of it: a file replaced or changed in any
// way has another stamp; none when there is no such file.
struct FoldersFileStamp {
  std::string text;
  std::int64_t ctime_sec = 0;
};
std::optional<FoldersFileStamp> folders_file_stamp(const fs::path& root) {
  struct stat st {};
  if (::stat((root / "folders.json").c_str(), &st) != 0) return std::nullopt;
  return FoldersFileStamp{fmt::format("{}:{}:{}.{}:{}.{}", st.st_ino, st.st_size, st.st_ctim.tv_sec,
                                      st.st_ctim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                          st.st_ctim.tv_sec};
}

// What folder_members mirrors of folders.json; it goes with the index's
// other tables when the index is reset.
constexpr std::string_view kMirroredKey = "folders_mirrored";

std::optional<std::string> mirrored_stamp(index::Index& idx) {
  auto stmt = idx.conn().prepare("SELECT v FROM schema_meta WHERE k=?1");
  if (!stmt || !stmt->bind(1, kMirroredKey)) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != sqlite::Step::row) return std::nullopt;
  return stmt->column_text(0);
}

// Run in the tree's turn: a folder command between the read and the members
// would lose its rows, and a tree derived while the file was missing would
// replace a folder made meanwhile.
void mirror_in_turn(index::Index& idx, const fs::path& root) {
  if (!folders::folders_file_exists(root)) return derive_folders_from_chapters(idx, root);
  // What the members were last made from: the file's stamp, taken before
  // its read, and the digest of the bytes read. The same settled stamp is
  // the same file; the same bytes make the same members.
  const auto stamp = folders_file_stamp(root);
  const auto mirrored = mirrored_stamp(idx);
  const auto bar = mirrored ? mirrored->find('|') : std::string::npos;
  if (stamp && bar != std::string::npos && std::string_view(*mirrored).substr(0, bar) == stamp->text &&
      os::settled(stamp->ctime_sec, idx.files_now()))
    return;
  auto text = os::read_text(root / "folders.json");
  if (!text) {
    log::warn(kTag, "[scan_library] folders.json 解析失败，本次跳过 folder_members 同步（不影响题目索引）：读 "
                    "folders.json 失败：" +
                        text.error().message);
    return;
  }
  const std::string digest = sha256::hex(*text);
  const std::string record = (stamp ? stamp->text : std::string()) + "|" + digest;
  if (bar == std::string::npos || std::string_view(*mirrored).substr(bar + 1) != digest) {
    auto tree = folders::parse_folders(*text);
    if (!tree) {
      log::warn(kTag, "[scan_library] folders.json 解析失败，本次跳过 folder_members 同步（不影响题目索引）：folders.json "
                      "解析失败：" +
                          tree.error().text());
      return;
    }
    if (auto r = idx.rebuild_folder_members(tree->folders); !r) {
      log::warn(kTag, "[scan_library] folder_members 重建失败（不影响本次索引结果）：" + r.error().message);
      return;
    }
  } else if (*mirrored == record) {
    return;
  }
  auto turn = idx.write_turn();
  if (auto put = idx.conn().prepare("INSERT OR REPLACE INTO schema_meta(k, v) VALUES (?1, ?2)"); put)
    (void)(put->bind_all(kMirroredKey, record) && put->run());
}

void mirror_folder_tree(index::Index& idx, const fs::path& root) {
  auto tree_turn = folders::TreeTurn::take(root);
  if (!tree_turn) return log_no_tree_turn(tree_turn.error());
  mirror_in_turn(idx, root);
}

// The walk's sources and the stats of the recorded ones, read ahead of it.
struct WalkedSources {
  library_walk::RecordedWalk walk;
  std::vector<SourceStamp> ahead;  // as Ahead::sources
};

// The sources below the scanned path, in walk order; a library's folders
// are listed only where they changed since the last scan listed them
// (`known`: the records read for that). The safe writes' temporaries the
// walk met go, when their writer is dead.
WalkedSources walk_sources(index::Index& idx, const fs::path& path, bool whole_library, std::int64_t started_sec,
                           library_walk::FolderRecords& known, runtime::Runtime* pool) {
  WalkedSources out;
  library_walk::RecordedWalk& walk = out.walk;
  if (whole_library) {
    known = read_folder_records(idx);
    const os::UniqueFd base = os::open_dir_beneath(idx.root(), "").value_or(os::UniqueFd());
    Ahead ahead = read_ahead(idx.root(), base, known, pool);
    library_walk::walk_recorded(idx.root(), known, started_sec, walk, ahead.folders);
    out.ahead = std::move(ahead.sources);
  } else {
    std::vector<fs::path> files;
    library_walk::walk(path, files, 0, library_walk::Walk{.temporaries = &walk.temporaries});
    for (const auto& file : files) walk.sources.push_back(file.filename().native());
  }
  // Left by saves that died between write and rename; nothing else removes them.
  os::remove_stale_tmps(walk.temporaries);
  return out;
}

// What one scan gathers on its way through the sources.
struct ScanPass {
  std::vector<std::string> seen;     // every source handed to indexing, by its index name
  std::vector<std::string> invalid;  // sources that are not UTF-8
  std::vector<Indexed> indexed;
  bool rows_written = false;
  std::size_t known_seen = 0;  // files rows the walk met

  void mark_seen(std::string rel, KnownFile* known) {
    if (known && !known->seen) {
      known->seen = true;
      ++known_seen;
    }
    seen.push_back(std::move(rel));
  }
};

// Tells the scan's listener how far it has got: at the start, at most about
// four times a second on the way, and at the end.
class ProgressTicker {
 public:
  ProgressTicker(const std::function<void(const ScanProgress&)>& listener, std::size_t total)
      : listener_(listener), total_(total) {
    tell(0);
  }
  void at(std::size_t done) {
    if (!listener_ || done % kCheckEvery != 0) return;
    if (std::chrono::steady_clock::now() - told_ >= kInterval) tell(done);
  }
  void end() { tell(total_); }

 private:
  static constexpr std::size_t kCheckEvery = 32;
  static constexpr auto kInterval = std::chrono::milliseconds(250);
  void tell(std::size_t done) {
    if (!listener_) return;
    told_ = std::chrono::steady_clock::now();
    listener_(ScanProgress{.done = done, .total = total_});
  }
  const std::function<void(const ScanProgress&)>& listener_;
  const std::size_t total_;
  std::chrono::steady_clock::time_point told_;
};

// Takes every source in: an unchanged one by its stamp, the others read and
// indexed. A source that cannot be read ends the scan; the files before it
// stay indexed.
Result<void, index::Error> index_sources(WriteBatch& batch, index::Index& idx, WalkedSources& walked,
                                         KnownFiles& known_rows, ScanPass& pass, const ScanOptions& options) {
  const fs::path& root = idx.root();
  const os::UniqueFd root_dir = os::open_dir_beneath(root, "").value_or(os::UniqueFd());
  const bool root_in_copy = inside_conflict_folder(root);
  KnownFiles::Cursor cursor;
  std::vector<std::string> fragments;
  std::vector<std::string>& sources = walked.walk.sources;
  const std::vector<SourceStamp> stamps =
      stamps_of(root, root_dir, sources, walked.walk.recorded, walked.ahead, options.pool);
  ProgressTicker progress(options.progress, sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    progress.at(i);
    auto& source = sources[i];
    if (is_conflict_copy(source, root_in_copy)) continue;
    // A name that is not UTF-8 has no path the index could give back to the
    // file: it is told as a file that is not UTF-8, by its name made readable.
    if (!utf8::is_valid(source)) {
      pass.invalid.push_back(readable_rel(source));
      continue;
    }
    std::string rel = std::move(source);
    KnownFile* known_file = known_rows.find(rel, cursor);
    // An unchanged file would be left alone by indexing; its one fragment is known.
    if (known_file && known_file->trusted && stamps[i].matches(*known_file)) {
      pass.indexed.push_back({pass.seen.size(), 1, true});
      pass.mark_seen(std::move(rel), known_file);
      continue;
    }
    const fs::path file = root / rel;
    auto read = os::read_regular_file_with_status(file);
    if (!read) {
      batch.finish();  // the files before it stay indexed
      return fail(index::Error::text(fmt::format("{}: {}", file.string(), read.error().message)));
    }
    auto text = source_text(read->bytes);
    if (!text) {
      pass.invalid.push_back(std::move(rel));
      batch.file_done();
      continue;
    }
    fragments.clear();
    split_fragments(*text, fragments);
    const auto stamp = index::stamp_of(read->status);
    if (auto r = batch.index_file(file, rel, std::move(read->bytes), fragments, stamp); r) {
      pass.indexed.push_back({pass.seen.size(), fragments.size(), false});
      pass.rows_written = pass.rows_written || *r;
    } else {
      log::warn(kTag, "[scan_library] 索引失败：" + r.error().message);
    }
    pass.mark_seen(std::move(rel), known_file);
    batch.file_done();
  }
  batch.finish();
  progress.end();
  return {};
}

// The rows of files the walk did not meet go (tombstoned or deleted), and
// files whose ids lost their owner take them back.
void prune_missing(index::Index& idx, ScanPass& pass, const KnownFiles& known_rows, const index::PruneGuard& guard) {
  // Every file the index held was met, and no other connection has written
  // since they were read (this one writes only files the walk met): none
  // is stale.
  const bool none_stale = known_rows.data_version >= 0 && pass.known_seen == known_rows.files.size() &&
                          data_version(idx).value_or(-1) == known_rows.data_version;
  if (!none_stale) pass.rows_written = prune_stale(idx, idx.root(), pass.seen, guard) || pass.rows_written;
  pass.rows_written = reindex_dirty(idx, idx.root()) || pass.rows_written;
}

void record_duration(std::chrono::steady_clock::time_point started) {
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  telemetry::record_interface_event_json("perf.scan.record", {{"durationMs", ms < 0 ? 0 : ms}});
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ScanReport& report) {
  j = nlohmann::ordered_json::object();
  j["count"] = report.count;
  j["skipped"] = report.skips.skipped;
  j["duplicateId"] = report.skips.duplicate_id;
  j["invalidUtf8Files"] = report.skips.invalid_utf8_files;
}

void split_fragments(std::string_view text, std::vector<std::string>& out) {
  if (text.find("\\begin{question}") == std::string_view::npos &&
      text.find("%%LORVIX-META") == std::string_view::npos)
    return;
  out.emplace_back(utf8::trim(text));
}

bool is_verified_library_root(const fs::path& path) { return library::read_library(path).has_value(); }

fs::path library_root_of(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return path;
  if (path.has_parent_path()) return path.parent_path();
  return path;
}

Result<ScanResult, index::Error> build_index(const fs::path& path, const ScanOptions& options) {
  auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail(index::Error::text(fmt::format("路径不存在：{}", path.string())));
  const fs::path root = library_root_of(path);
  const bool whole_library = fs::is_directory(path, ec);
  if (!options.database && whole_library) index_rebuild::sweep_leftovers(root);
  auto idx = TRY(options.database ? index::Index::open_file(root, *options.database) : index::Index::open(root));
  auto one_scan = idx.gate().scan_lock();
  // Before the walk: what single writers index from now on, the walk may
  // miss. The files' own clock, which the times of what they write follow.
  const index::PruneGuard guard{.written_mark = idx.gate().mark(), .walk_started_sec = idx.files_now()};
  library_walk::FolderRecords known;
  WalkedSources walked;
  KnownFiles known_rows = known_files_beside(idx, options.pool, [&] {
    walked = walk_sources(idx, path, whole_library, guard.walk_started_sec, known, options.pool);
  });

  ScanPass pass;
  pass.seen.reserve(walked.walk.sources.size());
  pass.indexed.reserve(walked.walk.sources.size());
  {
    WriteBatch batch(idx);
    write_folder_records(batch, idx, known, walked.walk);
    TRY(index_sources(batch, idx, walked, known_rows, pass, options));
  }
  if (whole_library) prune_missing(idx, pass, known_rows, guard);

  SkipReport report;
  if (!pass.indexed.empty()) TRY(count_skips(idx, pass.seen, pass.indexed, pass.rows_written, report));
  std::sort(pass.invalid.begin(), pass.invalid.end());
  report.invalid_utf8_files = std::move(pass.invalid);

  mirror_folder_tree(idx, root);
  record_duration(started);
  return ScanResult{std::move(idx), std::move(report)};
}

void refresh_files(index::Index& idx, const std::vector<std::string>& rel_paths,
                   const std::unordered_set<std::string>& keep_tombstoned) {
  std::vector<std::string> gone;
  std::vector<std::string> fragments;
  for (const auto& rel : rel_paths) {
    const fs::path abs = idx.root() / rel;
    auto read = os::read_regular_file_with_status(abs);
    auto text = read ? source_text(read->bytes) : std::nullopt;
    if (!text) {
      gone.push_back(rel);
      continue;
    }
    fragments.clear();
    split_fragments(*text, fragments);
    if (auto r = idx.index_file(abs, rel, read->bytes, fragments, index::Index::Unit::own, index::stamp_of(read->status));
        !r)
      log::warn(kTag, "[scan_library] 索引失败：" + r.error().message);
  }
  if (gone.empty()) return;
  // Every other file of the index counts as seen, so only these can go.
  auto all = idx.stale_files({});
  if (!all) {
    log::warn(kTag, "[scan_library] 计算可恢复删除集合失败，本次不清理：" + all.error().message);
    return;
  }
  const std::unordered_set<std::string> leaving(gone.begin(), gone.end());
  std::erase_if(*all, [&](const std::string& path) { return leaving.contains(path); });
  std::unordered_set<std::string> preserve;
  for (const auto& path : gone)
    if (keep_tombstoned.contains(path)) preserve.insert(path);
  if (auto r = idx.prune_preserving(*all, preserve); !r) log::warn(kTag, "[scan_library] 清理已删条目失败：" + r.error().message);
  (void)reindex_dirty(idx, idx.root());
}

void mirror_folders(index::Index& idx, const fs::path& root, const folders::TreeTurn&) { mirror_in_turn(idx, root); }

void log_no_tree_turn(const library::Error& e) {
  log::warn(kTag, "[scan_library] 取文件夹树的锁失败，本次跳过 folder_members 同步（不影响题目索引）：" + e.text());
}

}  // namespace lorvix::scan_cmds
