// The library scan and the routines it shares with the save path.
#include "app/index/scan_cmds.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/index/lookup.hpp"
#include "app/index/query_fragments.hpp"
#include "app/logging/log.hpp"
#include "app/storage/folders.hpp"
#include "app/storage/library.hpp"
#include "app/storage/save.hpp"
#include "app/storage/sync.hpp"
#include "app/telemetry_events/event_sink.hpp"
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
// stays about the size of a batch.
class WriteBatch {
 public:
  explicit WriteBatch(index::Index& idx) : idx_(idx), conn_(idx.conn()) {
    (void)conn_.exec("PRAGMA wal_autocheckpoint=0");
    begin();
  }
  ~WriteBatch() { finish(); }

  Result<bool, index::Error> index_file(const fs::path& abs, std::string rel, std::string bytes,
                                        const std::vector<std::string>& fragments, const index::FileStamp& stamp) {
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
    if (finished_) return;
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
  bool finished_ = false;
  std::chrono::steady_clock::time_point started_;
};

bool is_conflict_copy(const fs::path& file) {
  const std::string file_name = file.filename().native();
  auto stem = sync::split_name(file_name).stem;
  if (utf8::is_valid(stem) && sync::strip_conflict_suffix(stem)) return true;
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const std::string name = dir.filename().native();
    if (utf8::is_valid(name) && name.size() > 1 && name.ends_with(".q") &&
        sync::strip_conflict_suffix(name.substr(0, name.size() - 2)))
      return true;
    if (dir == dir.parent_path()) break;
  }
  return false;
}

// Question rows per source file, in one pass over the index of the stored
// file column (the full-text table itself would read every question's text).
Result<std::unordered_map<std::string, std::int64_t>, index::Error> question_rows_by_file(index::Index& idx) {
  std::unordered_map<std::string, std::int64_t> rows;
  auto stmt = idx.conn().prepare("SELECT c7, COUNT(*) FROM questions_content GROUP BY c7");
  if (!stmt) return fail(index::es(stmt.error()));
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(index::es(step.error()));
    if (*step == sqlite::Step::done) return rows;
    rows[stmt->column_text(0)] = stmt->column_int64(1);
  }
}

// Fragments of indexed files that gave no question row, and live question
// rows beyond one per live id. Both come from one grouped pass over the
// question rows.
using RowsByFile = std::unordered_map<std::string, std::int64_t>;

// `known_rows`: the counts when the scan wrote no question row since reading them.
Result<void, index::Error> count_skips(index::Index& idx,
                                       const std::vector<std::pair<std::string, std::size_t>>& indexed,
                                       const std::optional<RowsByFile>& known_rows, SkipReport& report) {
  const RowsByFile rows = known_rows ? *known_rows : TRY(question_rows_by_file(idx));
  for (const auto& [path, fragments] : indexed) {
    auto it = rows.find(path);
    std::int64_t diff = static_cast<std::int64_t>(fragments) - (it == rows.end() ? 0 : it->second);
    if (diff > 0) report.skipped += static_cast<std::uint64_t>(diff);
  }
  std::unordered_set<std::string> tombstoned;
  {
    auto stmt = idx.conn().prepare("SELECT path FROM files WHERE tombstoned=1");
    if (!stmt) return fail(index::es(stmt.error()));
    for (;;) {
      auto step = stmt->step();
      if (!step) return fail(index::es(step.error()));
      if (*step == sqlite::Step::done) break;
      tombstoned.insert(stmt->column_text(0));
    }
  }
  std::int64_t live_questions = 0;
  for (const auto& [path, n] : rows)
    if (!tombstoned.contains(path)) live_questions += n;
  auto stmt = idx.conn().prepare(fmt::format("SELECT COUNT(*) FROM docs WHERE {}", index::kTombstoneCondition));
  if (!stmt) return fail(index::es(stmt.error()));
  auto step = stmt->step();
  if (!step) return fail(index::es(step.error()));
  std::int64_t diff = live_questions - (*step == sqlite::Step::row ? stmt->column_int64(0) : 0);
  report.duplicate_id = diff > 0 ? static_cast<std::uint64_t>(diff) : 0;
  return {};
}

// What the index recorded of a file.
struct RecordedStamp {
  std::int64_t mtime = 0, size = 0;
};

// Files whose rows a rescan can keep without reading them: live, verified
// rows (not marked for re-indexing) that hold questions, so that their text
// was one fragment with an id when it was indexed. For any other file the
// content decides (a fragment without id, a text without question).
std::unordered_map<std::string, RecordedStamp> trusted_files(index::Index& idx, std::optional<RowsByFile>& rows_out) {
  std::unordered_map<std::string, RecordedStamp> out;
  auto rows = question_rows_by_file(idx);
  if (!rows) return out;
  rows_out = *rows;
  auto stmt = idx.conn().prepare("SELECT path, mtime, size FROM files WHERE tombstoned=0 AND hash<>'' AND mtime>=0");
  if (!stmt) return out;
  for (;;) {
    auto step = stmt->step();
    if (!step || *step == sqlite::Step::done) return out;
    std::string path = stmt->column_text(0);
    if (auto it = rows->find(path); it != rows->end() && it->second > 0)
      out.emplace(std::move(path), RecordedStamp{stmt->column_int64(1), stmt->column_int64(2)});
  }
}

// Same whole-second time and size as the row, the test that indexing applies.
bool stamp_matches(const fs::path& file, const RecordedStamp& stamp) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
  return mtime == stamp.mtime && st.st_size == stamp.size;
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
  if (!dismissed) log::warn(kTag, "[scan_library] 读 dismiss 清单失败，本次只标记删除、不清理：" + dismissed.error());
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
  for (const auto& [qid, chapter] : rows) {
    auto pieces = chapter_pieces(chapter);
    if (pieces.empty()) continue;
    auto folder = folders::find_or_create_path(tree.folders, pieces);
    if (!folder) continue;  // deeper than a folder tree can hold
    auto& items = (*folder)->items;
    if (std::find(items.begin(), items.end(), qid) == items.end()) items.push_back(qid);
  }
  if (tree.folders.empty()) return;
  if (auto r = folders::write_folders(root, tree); !r) {
    log::warn(kTag, "[scan_library] 首扫派生 folders.json 写入失败（不影响题目索引）：" + r.error());
    return;
  }
  if (auto r = idx.rebuild_folder_members(tree.folders); !r)
    log::warn(kTag, "[scan_library] 首扫派生 folder_members 重建失败（不影响本次索引结果）：" + r.error().message);
}

void mirror_folder_tree(index::Index& idx, const fs::path& root) {
  if (!folders::folders_file_exists(root)) return derive_folders_from_chapters(idx, root);
  auto tree = folders::read_folders(root);
  if (!tree) {
    log::warn(kTag, "[scan_library] folders.json 解析失败，本次跳过 folder_members 同步（不影响题目索引）：" +
                        tree.error());
    return;
  }
  if (auto r = idx.rebuild_folder_members(tree->folders); !r)
    log::warn(kTag, "[scan_library] folder_members 重建失败（不影响本次索引结果）：" + r.error().message);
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

Result<ScanResult, index::Error> build_index(const fs::path& path) {
  auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail(index::Error::text(fmt::format("路径不存在：{}", path.string())));
  const fs::path root = library_root_of(path);
  auto idx = TRY(index::Index::open(root));
  auto one_scan = idx.gate().scan_lock();
  // Before the walk: what single writers index from now on, the walk may miss.
  const index::PruneGuard guard{.written_mark = idx.gate().mark(),
                                .walk_started_sec = static_cast<std::int64_t>(std::time(nullptr))};
  std::vector<fs::path> sources, temporaries;
  library_walk::walk(path, sources, 0, library_walk::Walk{.temporaries = &temporaries});
  // Left by saves that died between write and rename; nothing else removes them.
  os::remove_stale_tmps(temporaries);

  std::vector<std::string> seen, invalid;
  std::vector<std::pair<std::string, std::size_t>> indexed;
  std::vector<std::string> fragments;
  std::optional<RowsByFile> rows_before;
  const auto trusted = trusted_files(idx, rows_before);
  bool rows_written = false;
  WriteBatch batch(idx);
  for (const auto& file : sources) {
    if (is_conflict_copy(file)) continue;
    std::string rel = sync::rel_of(root, file);
    // An unchanged file would be left alone by indexing; its one fragment is known.
    if (auto it = trusted.find(rel); it != trusted.end() && stamp_matches(file, it->second)) {
      indexed.emplace_back(rel, 1);
      seen.push_back(std::move(rel));
      continue;
    }
    auto read = os::read_regular_file_with_status(file);
    if (!read) {
      batch.finish();  // the files before it stay indexed
      return fail(index::Error::text(fmt::format("{}: {}", file.string(), read.error().message)));
    }
    auto text = source_text(read->bytes);
    if (!text) {
      invalid.push_back(std::move(rel));
      batch.file_done();
      continue;
    }
    fragments.clear();
    split_fragments(*text, fragments);
    const auto stamp = index::stamp_of(read->status);
    if (auto r = batch.index_file(file, rel, std::move(read->bytes), fragments, stamp); r) {
      indexed.emplace_back(rel, fragments.size());
      rows_written = rows_written || *r;
    } else {
      log::warn(kTag, "[scan_library] 索引失败：" + r.error().message);
    }
    seen.push_back(std::move(rel));
    batch.file_done();
  }
  batch.finish();

  if (fs::is_directory(path, ec)) {
    rows_written = prune_stale(idx, root, seen, guard) || rows_written;
    rows_written = reindex_dirty(idx, root) || rows_written;
  }

  SkipReport report;
  if (!indexed.empty())
    TRY(count_skips(idx, indexed, rows_written ? std::nullopt : rows_before, report));
  std::sort(invalid.begin(), invalid.end());
  report.invalid_utf8_files = std::move(invalid);

  mirror_folder_tree(idx, root);

  auto elapsed = std::chrono::steady_clock::now() - started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  telemetry::record_interface_event_json("perf.scan.record", {{"durationMs", ms < 0 ? 0 : ms}});
  return ScanResult{std::move(idx), std::move(report)};
}

}  // namespace lorvix::scan_cmds
