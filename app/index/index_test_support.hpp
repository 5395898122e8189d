// Helpers of the index tests: question texts, file times and row queries on
// the real database file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/base/sqlite.hpp"
#include "app/index/index.hpp"
#include "app/storage/test_support.hpp"

namespace lorvix::index_test {

namespace fs = std::filesystem;
using storage_test::read_bytes;
using storage_test::TempDir;
using storage_test::write_bytes;

inline std::string question(std::string_view id, std::string_view body = "求 $x^2=4$ 的解。",
                            std::string_view extra_meta = "") {
  std::string meta = id.empty() ? "" : fmt::format("%% id: {}\n", id);
  return fmt::format("%%LORVIX-META v=0.2\n{}%% type: 解答题\n%% subject: 数学\n{}%%END-META\n\n"
                     "\\begin{{question}}\n{}\n\\end{{question}}\n",
                     meta, extra_meta, body);
}

// Sets the modification time (whole seconds) of a file.
inline void set_mtime(const fs::path& p, std::time_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

inline constexpr std::time_t kOld = 1600000000;  // long before any test runs

// Writes a question file with an old modification time, so that the index
// trusts time and size for it.
inline void write_old(const fs::path& p, const std::string& text, std::time_t secs = kOld) {
  write_bytes(p, text);
  set_mtime(p, secs);
}

inline std::vector<std::string> column(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare_uncached(sql);
  std::vector<std::string> out;
  if (!stmt) return {"<error: " + stmt.error().message + ">"};
  while (true) {
    auto step = stmt->step();
    if (!step || *step == sqlite::Step::done) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

inline std::string scalar(sqlite::Connection& conn, const std::string& sql) {
  auto rows = column(conn, sql);
  return rows.empty() ? "<none>" : rows.front();
}

}  // namespace lorvix::index_test
