// The index of one library: `.index/lib.db` beside the question files, its
// schema with the version reset and one-shot migrations, and the operations
// on the rows of one file that indexing, scans and recovery share.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/base/os/file_clock.hpp"
#include "app/base/sqlite.hpp"
#include "app/index/error.hpp"
#include "app/index/writer_gate.hpp"
#include "app/storage/folders.hpp"
#include "core/base/result.hpp"

namespace lorvix::index {

namespace fs = std::filesystem;

// The read side (browse.hpp, fetch.hpp, facets.hpp, stats.hpp) defines these.
namespace browse {
struct BrowseQuery;
struct QuestionRaw;
struct Subject;
struct Facets;
}  // namespace browse
namespace stats {
struct AccuracyDistribution;
struct KpTrendPoint;
struct KpStat;
struct QualityPoint;
}  // namespace stats

inline constexpr std::int64_t kSchemaVersion = 8;

// A database result with its error as an index error.
template <class T>
Result<T, Error> db(sqlite::SqlResult<T> r) {
  if (!r) return fail(es(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// The segmenter dictionary identifier stored in schema_meta; a change resets
// the index.
std::string_view tokenizer_dict_version();

// Stored in files.mtime when the recorded whole-second time cannot tell two
// writes apart (the file was written within two seconds of being indexed):
// the next check then falls back to the content hash.
inline constexpr std::int64_t kUnverifiedMtime = -1;

// What a file's status says of the bytes read from it: taken from the
// descriptor they were read through, it belongs to exactly those bytes.
struct FileStamp {
  std::int64_t mtime_sec = 0, mtime_nsec = 0, size = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& st);
// The stamp of `path` now; none when it cannot be read.
std::optional<FileStamp> stamp_of(const fs::path& path);

// What a scan's pruning must leave alone although its walk did not see it:
// files that single writers indexed after `written_mark` (WriterGate::mark
// before the walk), and files that are there now and changed since the walk
// began (another process made them).
struct PruneGuard {
  std::uint64_t written_mark = 0;
  std::int64_t walk_started_sec = 0;
};

class Index {
 public:
  // The library's index database, `.index/lib.db` below `root`.
  static fs::path file_of(const fs::path& root);
  static Result<Index, Error> open(const fs::path& root) { return open_file(root, file_of(root)); }
  // The index of `root` kept in another database file (a rebuilt index,
  // filled beside the library's own before it takes its place).
  static Result<Index, Error> open_file(const fs::path& root, const fs::path& db_file);
  // A connection of its own that only reads the index of `root` (in
  // `db_file`, the library's own by default); the database must exist (the
  // writer's open made and migrated it).
  static Result<Index, Error> open_reader(const fs::path& root, const std::optional<fs::path>& db_file = std::nullopt);

  // One-shot migration: runs `step` unless the mark `name` is "1", then sets it.
  static Result<void, Error> run_once(sqlite::Connection& conn, std::string_view name,
                                      const std::function<Result<void, Error>(sqlite::Connection&)>& step);

  const fs::path& root() const { return root_; }
  const fs::path& file() const { return file_; }
  sqlite::Connection& conn() { return conn_; }

  // How `index_file` guards the rows of one file.
  enum class Unit {
    // A savepoint of its own (a transaction outside the caller's): a failure
    // leaves the file's previous rows.
    own,
    // Straight into the caller's open transaction, the lookup structures
    // left queued for the caller to flush: a savepoint per file makes the
    // full-text tables write a segment per file. A failure can leave part of
    // the file's rows, so the caller must roll its transaction back.
    batch,
  };

  // Brings the rows of one file up to date; false when it was unchanged.
  // Every row is worked out before the first is written, and the file's
  // rows replace whatever rows the index holds for its path. `read_stamp`:
  // the stamp of the descriptor `content` was read through; when given and
  // the file has changed since (the changer indexes it, or the next scan),
  // nothing is written. Without it the file's status now is taken.
  Result<bool, Error> index_file(const fs::path& abs_path, std::string_view rel_path, std::string_view content,
                                 const std::vector<std::string>& fragments, Unit unit = Unit::own,
                                 const std::optional<FileStamp>& read_stamp = std::nullopt);
  // Many files for one writer that holds the index between its steps: their
  // rows in one transaction, the lookup structures flushed once at its end
  // (a transaction per file makes the full-text tables write a segment per
  // file). When one fails, it is rolled back and each file written again
  // under its own savepoint, so that only the failed files keep their
  // previous rows. One result per file, in order.
  struct FileText {
    fs::path abs_path;
    std::string rel_path;
    std::string_view content;
    std::vector<std::string> fragments;
  };
  std::vector<Result<bool, Error>> index_files(std::span<const FileText> files);
  Result<std::vector<std::string>, Error> docs_for(std::string_view rel_path);
  Result<void, Error> clear_tombstone(std::string_view rel_path);

  Result<std::vector<std::string>, Error> stale_files(const std::vector<std::string>& seen);
  // Tombstones the stale paths in `preserve`, deletes the rest; returns how
  // many were deleted. With a guard, the paths it covers are not stale, and
  // nothing is pruned when the gate cannot tell which files were written.
  Result<std::size_t, Error> prune_preserving(const std::vector<std::string>& seen,
                                              const std::unordered_set<std::string>& preserve,
                                              const std::optional<PruneGuard>& guard = std::nullopt);
  // Live files marked for re-indexing (an id they carry lost its owner).
  Result<std::vector<std::string>, Error> dirty_files();
  Result<void, Error> rebuild_folder_members(const folders::Nodes& folders);
  Result<std::optional<std::string>, Error> src_file_for_qid(std::string_view qid);
  // (live questions, live files).
  Result<std::pair<std::int64_t, std::int64_t>, Error> stats();
  // Ids that more than one live question file carries, each counted once
  // per file beyond the first.
  Result<std::int64_t, Error> duplicate_question_ids();

  // The process's gate for writers of this index, and a turn at it unless
  // the connection is already inside a transaction (whose owner then holds
  // the write lock, or a turn, already).
  WriterGate& gate() { return *gate_; }
  std::optional<WriterGate::Turn> write_turn();
  // The time of the file system the index lives on, what the library's file
  // times are compared with.
  std::int64_t files_now() { return file_clock_.now_secs(); }

  // Read side: browse and search, fetch, facets and the statistics views.
  Result<std::vector<std::string>, Error> browse(const browse::BrowseQuery& q);
  Result<std::vector<browse::QuestionRaw>, Error> get(const std::vector<std::string>& ids);
  Result<std::vector<std::pair<std::string, std::string>>, Error> questions_with_tag(std::string_view tag);
  Result<std::vector<browse::Subject>, Error> subjects();
  Result<browse::Facets, Error> facets(const std::optional<std::string>& subject,
                                       const std::vector<std::string>& exclude_ids);
  Result<stats::AccuracyDistribution, Error> accuracy_distribution(const std::string& subject,
                                                                   const std::optional<std::string>& chapter);
  Result<std::vector<stats::KpTrendPoint>, Error> knowledge_point_trend(const std::string& subject,
                                                                        const std::optional<std::string>& chapter);
  Result<std::vector<stats::KpStat>, Error> knowledge_point_aggregation(const std::string& subject,
                                                                        const std::optional<std::string>& chapter);
  Result<std::vector<stats::QualityPoint>, Error> quality_matrix();

 private:
  // open_file() without its account of a library it cannot write.
  static Result<Index, Error> open_writable(const fs::path& root, const fs::path& db_file);
  Index(fs::path root, fs::path file, sqlite::Connection conn, std::shared_ptr<WriterGate> gate)
      : root_(std::move(root)),
        file_(std::move(file)),
        conn_(std::move(conn)),
        gate_(std::move(gate)),
        file_clock_(root_ / ".index") {}
  fs::path root_;
  fs::path file_;
  sqlite::Connection conn_;
  std::shared_ptr<WriterGate> gate_;
  os::FileClock file_clock_;
};

}  // namespace lorvix::index
