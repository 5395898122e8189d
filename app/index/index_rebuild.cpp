// The rebuild beside the old index: the work file, the catch-up with the old
// index's writers, and the copy into the library's file.
#include "app/index/index_rebuild.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/index/index.hpp"
#include "app/logging/log.hpp"

namespace lorvix::index_rebuild {
namespace {

constexpr std::string_view kTag = "scan_library";

std::function<void()>& before_copy_hook() {
  static std::function<void()> hook;
  return hook;
}

fs::path lock_file(const fs::path& root) { return root / ".index" / "rebuild.lock"; }

// The work file and what SQLite keeps beside it.
void remove_work_files(const fs::path& root) {
  const fs::path work = work_file(root);
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".writers"}) {
    fs::path file = work;
    file += suffix;
    fs::remove(file, ec);
  }
}

// What the files table says of one source.
struct FileRow {
  std::int64_t mtime = 0, size = 0;
  std::string hash;
  bool tombstoned = false;
  bool operator==(const FileRow&) const = default;
};
using FileRows = std::map<std::string, FileRow, std::less<>>;

// The files rows of the library's own index: none when there is no index
// yet; an error when it cannot be read (then nothing written to it can be
// caught up with).
Result<FileRows, index::Error> live_rows(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(index::Index::file_of(root), ec)) return FileRows{};
  auto reader = TRY(index::Index::open_reader(root));
  auto stmt = TRY(index::db(reader.conn().prepare_uncached("SELECT path, mtime, size, hash, tombstoned FROM files")));
  FileRows rows;
  while (TRY(index::db(stmt.step())) == sqlite::Step::row)
    rows.emplace(stmt.column_text(0), FileRow{.mtime = stmt.column_int64(1),
                                              .size = stmt.column_int64(2),
                                              .hash = stmt.column_text(3),
                                              .tombstoned = stmt.column_int64(4) != 0});
  return rows;
}

// The sources whose rows a writer changed between the two readings.
std::vector<std::string> changed_between(const FileRows& before, const FileRows& now) {
  std::vector<std::string> out;
  auto b = before.begin();
  auto n = now.begin();
  while (b != before.end() || n != now.end()) {
    if (n == now.end() || (b != before.end() && b->first < n->first)) {
      out.push_back((b++)->first);
    } else if (b == before.end() || n->first < b->first) {
      out.push_back((n++)->first);
    } else {
      if (!(b->second == n->second)) out.push_back(b->first);
      ++b;
      ++n;
    }
  }
  return out;
}

std::unordered_set<std::string> tombstoned_in(const FileRows& rows, const std::vector<std::string>& paths) {
  std::unordered_set<std::string> out;
  for (const auto& path : paths)
    if (auto it = rows.find(path); it != rows.end() && it->second.tombstoned) out.insert(path);
  return out;
}

// Writers of the old index are caught up with in the new one while they go
// on, until what is left is this small; the rest is done while they wait.
constexpr std::size_t kLeftForTheSwap = 64;
constexpr int kCatchUpRounds = 3;

bool file_is_broken(const sqlite::Error& e) { return e.code == SQLITE_CORRUPT || e.code == SQLITE_NOTADB; }

// Copies the complete new index into the library's file. A library file
// that is not a database at all (the reason for many a rebuild) cannot take
// a copy: it goes, with its log, and the copy makes a new one.
Result<void, index::Error> copy_in(index::Index& fresh, const fs::path& root) {
  const fs::path live = index::Index::file_of(root);
  (void)fresh.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  auto copy = [&]() -> sqlite::SqlResult<void> {
    auto dest = TRY(sqlite::Connection::open(live.string()));
    // The copy goes into the log; folding it into the file takes longer
    // than the copy and is left for after the writers are let go.
    (void)dest.exec("PRAGMA wal_autocheckpoint=0");
    return dest.replace_content_with(fresh.conn());
  };
  auto copied = copy();
  if (copied || !file_is_broken(copied.error())) return index::db(std::move(copied));
  log::warn(kTag, "[scan_library] 旧索引文件已损坏，删除后写入重建的索引：" + copied.error().message);
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = live;
    file += suffix;
    fs::remove(file, ec);
  }
  return index::db(copy());
}

}  // namespace

fs::path work_file(const fs::path& root) { return root / ".index" / "lib.db.rebuild"; }

Result<std::optional<Lock>, index::Error> Lock::try_take(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root / ".index", ec);
  auto file = os::FileLock::open(lock_file(root));
  if (!file) return fail(index::Error::text("打开重建锁失败：" + file.error().message));
  auto taken = file->try_lock();
  if (!taken) return fail(index::Error::text("打开重建锁失败：" + taken.error().message));
  if (!*taken) return std::optional<Lock>();
  return std::optional<Lock>(Lock(std::move(*file)));
}

void sweep_leftovers(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(work_file(root), ec)) return;
  auto held = Lock::try_take(root);
  if (held && *held) remove_work_files(root);
}

Result<scan_cmds::ScanResult, index::Error> rebuild(const Lock&, const fs::path& root,
                                                    const scan_cmds::ScanOptions& options, const Build& build) {
  remove_work_files(root);
  // What the old index holds before the walk: whatever a writer changes in
  // it from now on, the new one catches up with.
  auto before = live_rows(root);
  if (!before) log::warn(kTag, "[scan_library] 读旧索引失败，重建期间的保存由下次扫描补上：" + before.error().message);

  scan_cmds::ScanOptions into_work = options;
  into_work.database = work_file(root);
  auto built = build(root, into_work);
  if (!built) {
    remove_work_files(root);
    return fail(std::move(built).error());
  }
  // A build that filled the library's own file has nothing to put in place.
  if (built->index.file() != *into_work.database) return built;

  auto catch_up = [&](const FileRows& now) {
    if (!before) return;
    const auto changed = changed_between(*before, now);
    if (!changed.empty()) scan_cmds::refresh_files(built->index, changed, tombstoned_in(now, changed));
    *before = now;
  };
  for (int round = 0; before && round < kCatchUpRounds; ++round) {
    auto now = live_rows(root);
    if (!now) break;
    if (changed_between(*before, *now).size() <= kLeftForTheSwap) break;
    catch_up(*now);
  }

  Result<void, index::Error> swapped;
  {
    // The folder tree's turn first, as every writer that takes both takes
    // them (one in the tree's turn waiting for the writers' would wait for
    // ever), and held through the copy, so that no folder change lands
    // between the members' mirror and the copy.
    auto tree_turn = folders::TreeTurn::take(root);
    if (!tree_turn) scan_cmds::log_no_tree_turn(tree_turn.error());
    // Every writer of the old index, here and in other processes, waits
    // from here until the copy is in.
    auto gate = index::WriterGate::of(index::Index::file_of(root));
    auto turn = gate->take_exclusive();
    if (before) {
      if (auto now = live_rows(root)) catch_up(*now);
      else log::warn(kTag, "[scan_library] 读旧索引失败，重建期间的保存由下次扫描补上：" + now.error().message);
    }
    if (tree_turn) scan_cmds::mirror_folders(built->index, root, *tree_turn);
    if (auto& hook = before_copy_hook()) hook();
    swapped = copy_in(built->index, root);
  }
  scan_cmds::SkipReport report = std::move(built->report);
  { [[maybe_unused]] index::Index closing = std::move(built->index); }  // the work file closes before it goes
  remove_work_files(root);
  if (!swapped) return fail(std::move(swapped).error());
  auto opened = TRY(index::Index::open(root));
  // The copy is in the log, which is as large as the index: folded into the
  // file here, beside the writers (a checkpoint holds none of them off), so
  // that none of their commits has to; its room is given back now unless a
  // reader still reads the old pages, else when this connection next starts
  // the log over.
  (void)opened.conn().exec("PRAGMA wal_checkpoint(PASSIVE)");
  (void)opened.conn().exec("PRAGMA journal_size_limit=67108864");
  {
    auto no_wait = opened.conn().no_wait();
    (void)opened.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  return scan_cmds::ScanResult{std::move(opened), std::move(report)};
}

namespace test_hooks {
void set_before_copy(std::function<void()> hook) { before_copy_hook() = std::move(hook); }
}  // namespace test_hooks

}  // namespace lorvix::index_rebuild
