// The floor of a rescan with nothing changed: the same detection with bare
// calls. The recorded size and time of every file and the recorded listing
// of every folder are read from the index with one bare statement each; a
// folder whose inode and change time are its record's is taken from the
// record, any other is listed (by descriptor, entries typed by the listing);
// every question source is stat'ed and compared with its record.
// With --stat-only it reads nothing of the index: the folders and question
// sources, listed before the clock starts, are only stat'ed.
//
// bench_scan_walk [--stat-only] <library root>
// Prints "<seconds> <write calls> <peak RSS KiB>" on stdout, as the scans do.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bench/scan/self_io.hpp"
#include "bench/support/timing.hpp"

namespace {

struct Recorded {
  long long mtime = 0, size = 0;
};

struct Folder {
  unsigned long long inode = 0;
  long long ctime_sec = 0, ctime_nsec = 0;
  std::string entries;  // kind and name of each, ended by "/"
};

std::unordered_map<std::string, Recorded> files;
std::unordered_map<std::string, Folder> folders;
std::size_t changed = 0, seen = 0, listed = 0, taken = 0;
int root_fd = -1;

void source(const std::string& path) {
  ++seen;
  struct stat st {};
  auto it = files.find(path);
  if (::fstatat(root_fd, path.c_str(), &st, 0) != 0 || it == files.end() || it->second.mtime != st.st_mtim.tv_sec ||
      it->second.size != st.st_size)
    ++changed;
}

// The entries of the folder `at` below the root, by name, dot names left out.
std::vector<std::pair<std::string, unsigned char>> listing(const std::string& at) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  int fd = ::openat(root_fd, at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* d = ::fdopendir(fd);
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') entries.emplace_back(e->d_name, e->d_type);
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  return entries;
}

void walk(const std::string& rel) {
  const std::string at = rel.empty() ? "." : rel;
  auto known = folders.find(rel);
  struct stat st {};
  if (known != folders.end() && ::fstatat(root_fd, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_ino == known->second.inode && st.st_ctim.tv_sec == known->second.ctime_sec &&
      st.st_ctim.tv_nsec == known->second.ctime_nsec) {
    ++taken;
    const std::string& e = known->second.entries;
    for (std::size_t i = 0; i < e.size();) {
      const std::size_t end = e.find('/', i);
      const std::string path = rel.empty() ? e.substr(i + 1, end - i - 1) : rel + "/" + e.substr(i + 1, end - i - 1);
      if (e[i] == 'd') walk(path);
      else source(path);
      i = end + 1;
    }
    return;
  }
  ++listed;
  if (std::getenv("BARE_WALK_DEBUG")) std::fprintf(stderr, "listed [%s]\n", rel.c_str());
  for (const auto& [name, type] : listing(at)) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (type == DT_DIR) walk(path);
    else if (type == DT_REG && name.size() > 4 && name.ends_with(".lrq")) source(path);
  }
}

std::string blob_text(sqlite3_stmt* st, int column) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(st, column));
  return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(st, column))) : std::string();
}

// Every folder and question source below `rel`, folders before what they hold.
void list_paths(const std::string& rel, std::vector<std::pair<std::string, int>>& out) {
  const std::string at = rel.empty() ? "." : rel;
  out.emplace_back(at, AT_SYMLINK_NOFOLLOW);
  for (const auto& [name, type] : listing(at)) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (type == DT_DIR) list_paths(path, out);
    else if (type == DT_REG && name.size() > 4 && name.ends_with(".lrq")) out.emplace_back(path, 0);
  }
}

int stat_only(const std::string& root) {
  root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::pair<std::string, int>> paths;
  list_paths("", paths);
  ::close(root_fd);
  std::size_t missing = 0;
  double seconds = bench_support::seconds_of([&] {
    root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    for (const auto& [path, flags] : paths)
      if (::fstatat(root_fd, path.c_str(), &st, flags) != 0) ++missing;
    ::close(root_fd);
  });
  if (missing != 0) bench_support::die(fmt::format("{} of {} paths are gone", missing, paths.size()));
  std::fprintf(stderr, "stat-only walk: %zu paths\n", paths.size());
  fmt::print("{:.6f} {} {}\n", seconds, bench_scan::self_write_calls(), bench_scan::self_peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--stat-only") return stat_only(argv[2]);
  if (argc != 2) bench_support::die("usage: bench_scan_walk [--stat-only] <library root>");
  const std::string root = argv[1];
  double seconds = bench_support::seconds_of([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((root + "/.index/lib.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      bench_support::die("open");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT path, mtime, size FROM files WHERE tombstoned=0", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      files.emplace(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                    Recorded{sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2)});
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "SELECT path, inode, ctime_sec, ctime_nsec, entries FROM scan_folders", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      folders.emplace(
          blob_text(st, 0),
          Folder{static_cast<unsigned long long>(sqlite3_column_int64(st, 1)), sqlite3_column_int64(st, 2),
                 sqlite3_column_int64(st, 3),
                 blob_text(st, 4)});
    sqlite3_finalize(st);
    sqlite3_close(db);
    root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    walk("");
    ::close(root_fd);
  });
  if (changed != 0) bench_support::die(fmt::format("{} of {} sources differ from their records", changed, seen));
  std::fprintf(stderr, "bare walk: %zu folders listed, %zu taken from their records\n", listed, taken);
  fmt::print("{:.6f} {} {}\n", seconds, bench_scan::self_write_calls(), bench_scan::self_peak_rss_kib());
  return 0;
}
