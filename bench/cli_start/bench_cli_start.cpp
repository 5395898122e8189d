// Start of the command-line tool as a script meets it: whole processes of
// `lorvix version` and `lorvix search` (plain and filtered queries whose
// answers stay under 1,000 ids) on the generated 50,000-question library of
// bench_search, each beside bare_sqlite, a C program that opens the same
// index and runs the statements the search ran (recorded here from SQLite's
// statement trace with their values in place); for version, one statement.
// The two take turns; p50 and p99 of each and the ratio of the medians.
//
//   bench_cli_start [library folder] [runs per kind] [keep]   (keep: leave the recorded statements)
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/index/index.hpp"
#include "app/index/jieba_seg.hpp"
#include "app/index/scan_cmds.hpp"
#include "bench/library_gen.hpp"
#include "bench/support/timing.hpp"
#include "cli/cmd_search.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::die;

extern char** environ;

namespace {

constexpr int kQuestions = 50000;

double run_ms(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("spawn " + args[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Search {
  std::string name, query;
  std::optional<std::string> type, subject;
};

int trace_statement(unsigned, void* out, void* stmt, void* text) {
  if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;  // a trigger's
  if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
    static_cast<std::vector<std::string>*>(out)->push_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

// The statements a search runs after opening the index, and its answer's size.
std::size_t record(const fs::path& root, const Search& s, const fs::path& file) {
  auto idx = index::Index::open(root);
  if (!idx) die(idx.error().message);
  std::vector<std::string> statements;
  sqlite3_trace_v2(idx->conn().handle(), SQLITE_TRACE_STMT, trace_statement, &statements);
  auto ids = cmd_search::collect_qids(*idx, s.query, s.type, s.subject);
  if (!ids) die(ids.error());
  sqlite3_trace_v2(idx->conn().handle(), 0, nullptr, nullptr);
  std::ofstream out(file, std::ios::binary);
  for (std::size_t i = 0; i < statements.size(); ++i) out << (i ? "\n;;\n" : "") << statements[i];
  return ids->size();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(LORVIX_BENCH_LIBRARY);
  const int runs = argc > 2 ? std::stoi(argv[2]) : 40;
  {
    bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
    bench_library::keep_or_generate(gen, root, kQuestions);
  }
  jieba_seg::warm_up();
  if (auto scanned = scan_cmds::build_index(root); !scanned) die(scanned.error().message);
  const std::string db = (root / ".index" / "lib.db").string();
  const fs::path work = fs::temp_directory_path() / fmt::format("lorvix-bench-cli-{}", ::getpid());
  fs::create_directories(work);

  {
    // The shared libraries the program loads, as the loader lists them.
    std::string listed;
    if (std::FILE* p = ::popen(fmt::format("ldd '{}'", LORVIX_PROGRAM).c_str(), "r")) {
      char line[512];
      int count = 0;
      while (std::fgets(line, sizeof line, p)) {
        std::string_view l(line);
        l.remove_prefix(std::min(l.find_first_not_of(" \t"), l.size()));
        listed += std::string(l.substr(0, l.find_first_of(" \n"))) + " ";
        ++count;
      }
      ::pclose(p);
      std::printf("lorvix loads %d shared objects: %s\n\n", count, listed.c_str());
    }
  }
  std::printf("%-34s %6s %9s %9s %9s %9s %7s\n", "whole process", "ids", "p50 ms", "p99 ms", "bare p50", "bare p99",
              "ratio");
  auto compare = [&](const std::string& name, std::size_t ids, const std::vector<std::string>& ours,
                     const std::vector<std::string>& bare) {
    std::vector<double> a, b;
    for (int r = 0; r < runs; ++r) {
      if (r % 2 == 0) {
        a.push_back(run_ms(ours));
        b.push_back(run_ms(bare));
      } else {
        b.push_back(run_ms(bare));
        a.push_back(run_ms(ours));
      }
    }
    std::printf("%-34s %6zu %9.2f %9.2f %9.2f %9.2f %6.2fx\n", name.c_str(), ids, pct(a, 0.5), pct(a, 0.99),
                pct(b, 0.5), pct(b, 0.99), pct(a, 0.5) / pct(b, 0.5));
  };

  {
    const fs::path one = work / "version.sql";
    std::ofstream(one) << "SELECT count(*) FROM sqlite_master";
    compare("lorvix version", 0, {LORVIX_PROGRAM, "version"}, {LORVIX_BARE_SQLITE, db, one.string()});
  }
  const std::vector<Search> searches = {
      {"search 洛必达法则", "洛必达法则", {}, {}},
      {"search eigenvalue", "eigenvalue", {}, {}},
      {"search 函数 --subject 物理 --type 计算题", "函数", "计算题", "物理"},
      {"search 函数 --subject 生物", "函数", {}, "生物"},
      {"search 反应 --subject 化学 --type 判断题", "反应", "判断题", "化学"},
      {"search 柯西不等式 --subject 数学", "柯西不等式", {}, "数学"},
      {"search 速度 --subject 语文", "速度", {}, "语文"},
  };
  for (std::size_t i = 0; i < searches.size(); ++i) {
    const auto& s = searches[i];
    const fs::path file = work / fmt::format("search-{}.sql", i);
    const std::size_t ids = record(root, s, file);
    std::vector<std::string> ours{LORVIX_PROGRAM, "search", s.query, "--lib", root.string()};
    if (s.type) ours.insert(ours.end(), {"--type", *s.type});
    if (s.subject) ours.insert(ours.end(), {"--subject", *s.subject});
    compare(s.name, ids, ours, {LORVIX_BARE_SQLITE, db, file.string()});
  }
  std::printf("targets: lorvix search p99 <= 50 ms for answers under 1,000 ids; lorvix version <= 3x bare\n");
  if (argc > 3 && std::string(argv[3]) == "keep") std::printf("statements kept in %s\n", work.c_str());
  else fs::remove_all(work);
  return 0;
}
