// The floor of a rescan with nothing changed: the same detection with bare
// calls. The recorded size and time of every file are read from the index
// with one bare statement, the library's folders are listed (by descriptor,
// entries typed by the listing), and every question source is stat'ed and
// compared with its record.
//
// bench_scan_walk <library root>
// Prints "<seconds> <write calls> <peak RSS KiB>" on stdout, as the scans do.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bench/scan/self_io.hpp"
#include "bench/support/timing.hpp"

namespace {

struct Recorded {
  long long mtime = 0, size = 0;
};

std::size_t changed = 0, seen = 0;

void walk(int dir_fd, const std::string& rel, const std::unordered_map<std::string, Recorded>& recorded) {
  int fd = ::openat(dir_fd, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = rel.empty() ? e->d_name : rel + "/" + e->d_name;
    if (e->d_type == DT_DIR) {
      walk(dir_fd, path, recorded);
    } else if (e->d_type == DT_REG && std::strlen(e->d_name) > 4 && path.ends_with(".lrq")) {
      ++seen;
      struct stat st {};
      auto it = recorded.find(path);
      if (::fstatat(dir_fd, path.c_str(), &st, 0) != 0 || it == recorded.end() ||
          it->second.mtime != st.st_mtim.tv_sec || it->second.size != st.st_size)
        ++changed;
    }
  }
  ::closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) bench_support::die("usage: bench_scan_walk <library root>");
  const std::string root = argv[1];
  double seconds = bench_support::seconds_of([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((root + "/.index/lib.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      bench_support::die("open");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT path, mtime, size FROM files WHERE tombstoned=0", -1, &st, nullptr);
    std::unordered_map<std::string, Recorded> recorded;
    while (sqlite3_step(st) == SQLITE_ROW)
      recorded.emplace(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                       Recorded{sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2)});
    sqlite3_finalize(st);
    sqlite3_close(db);
    int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    walk(root_fd, "", recorded);
    ::close(root_fd);
  });
  if (changed != 0) bench_support::die(fmt::format("{} of {} sources differ from their records", changed, seen));
  fmt::print("{:.6f} {} {}\n", seconds, bench_scan::self_write_calls(), bench_scan::self_peak_rss_kib());
  return 0;
}
