// Start of the command-line tool as a script meets it: whole processes of
// `lorvix version`, of every other subcommand given arguments it answers at
// once (its short usage, or an empty folder to lint), and of `lorvix search`
// (plain and filtered queries whose answers stay under 1,000 ids) on the
// generated 50,000-question library of bench_search; each beside
// bare_sqlite, a C program that opens the same index and runs the statements
// the search ran (recorded here from SQLite's statement trace with their
// values in place), for the rest one statement. The two take turns; p50 and
// p99 of each and the ratio of the medians. Every subcommand's shared
// objects are listed as its process maps them when it ends (through the
// program `lorvix` becomes), and a window library among them is flagged.
//
//   bench_cli_start [library folder] [runs per kind] [keep]   (keep: leave the recorded statements)
//   LORVIX_CLI_PROGRAM=<another lorvix> bench_cli_start ...  (an earlier build, for the figures before a change)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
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

// The environment and working folder of every run: a home and settings of
// their own, and an empty folder (what `lint` with no paths reads).
struct Scene {
  std::vector<std::string> env;
  std::string cwd;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// One whole process; its exit status must be `status`.
double run_ms(const Scene& scene, std::vector<std::string> args, int status_wanted = 0) {
  std::vector<std::string> env = scene.env;
  auto argv = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, scene.cwd.c_str());
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) die("spawn " + args[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != status_wanted)
    die(fmt::format("{} {} ended with {}", args[0], args.size() > 1 ? args[1] : "", status));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&fa);
  return ms;
}

// The shared objects the process maps when it ends, after every program it
// became: read from its maps at the exit stop of a traced child.
std::set<std::string> mapped_objects(const Scene& scene, std::vector<std::string> args) {
  std::vector<std::string> env = scene.env;
  auto argv = pointers(args);
  auto envp = pointers(env);
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(scene.cwd.c_str()) != 0) ::_exit(126);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::set<std::string> out;
  int status = 0;
  ::waitpid(pid, &status, 0);  // the stop before the exec
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC));
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (::waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    int deliver = 0;
    if (WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::ifstream maps(fmt::format("/proc/{}/maps", pid));
      for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) out.insert(fs::path(path).filename().string());
      }
    } else if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  return out;
}

// The libraries of the window, which no command-line process may load.
bool is_window_library(const std::string& name) {
  for (std::string_view w : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup"})
    if (name.starts_with(w)) return true;
  return false;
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
  if (!ids) die(ids.error().message);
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

  const char* other = std::getenv("LORVIX_CLI_PROGRAM");
  const std::string program = other && *other ? other : LORVIX_PROGRAM;
  const fs::path empty = work / "empty";
  fs::create_directories(empty);
  const Scene scene{.env = {"HOME=" + (work / "home").string(), "LORVIX_APP_CONFIG_DIR=" + (work / "config").string(),
                            "PATH=/usr/bin:/bin"},
                    .cwd = empty.string()};
  const fs::path one = work / "version.sql";
  std::ofstream(one) << "SELECT count(*) FROM sqlite_master";
  const std::vector<std::string> bare_one{LORVIX_BARE_SQLITE, db, one.string()};

  std::printf("%s\n\n", program.c_str());
  std::printf("%-34s %6s %9s %9s %9s %9s %7s\n", "whole process", "ids", "p50 ms", "p99 ms", "bare p50", "bare p99",
              "ratio");
  auto compare = [&](const std::string& name, std::size_t ids, const std::vector<std::string>& ours, int status,
                     const std::vector<std::string>& bare) {
    std::vector<double> a, b;
    for (int r = 0; r < runs; ++r) {
      if (r % 2 == 0) {
        a.push_back(run_ms(scene, ours, status));
        b.push_back(run_ms(scene, bare));
      } else {
        b.push_back(run_ms(scene, bare));
        a.push_back(run_ms(scene, ours, status));
      }
    }
    std::printf("%-34s %6zu %9.2f %9.2f %9.2f %9.2f %6.2fx\n", name.c_str(), ids, pct(a, 0.5), pct(a, 0.99),
                pct(b, 0.5), pct(b, 0.99), pct(a, 0.5) / pct(b, 0.5));
  };

  // Every subcommand with arguments it answers at once, and its exit status.
  struct Start {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Start> starts = {
      {{"version"}, 0},       {{"help"}, 0},          {{"config"}, 1},     {{"install", "--x"}, 1},
      {{"search"}, 1},        {{"get"}, 1},           {{"lint"}, 0},       {{"migrate"}, 0},
      {{"scan"}, 1},          {{"migrate-library"}, 1}, {{"export"}, 1},   {{"import"}, 1},
      {{"compose"}, 1},       {{"import-ocr"}, 1},    {{"serve"}, 1},
  };
  std::map<std::string, std::set<std::string>> objects;
  for (const Start& start : starts) {
    std::vector<std::string> args{program};
    args.insert(args.end(), start.args.begin(), start.args.end());
    std::string name = "lorvix";
    for (const auto& a : start.args) name += " " + a;
    objects[start.args.front()] = mapped_objects(scene, args);
    compare(name, 0, args, start.status, bare_one);
  }
  std::printf("\n%-16s %8s  %s\n", "subcommand", "objects", "shared objects mapped at its end");
  for (const Start& start : starts) {
    const auto& names = objects[start.args.front()];
    std::string listed, window;
    for (const auto& n : names) {
      listed += n + " ";
      if (is_window_library(n)) window += n + " ";
    }
    std::printf("%-16s %8zu  %s%s\n", start.args.front().c_str(), names.size(),
                window.empty() ? "" : ("WINDOW LIBRARIES: " + window + "| ").c_str(), listed.c_str());
  }
  std::printf("\n");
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
    std::vector<std::string> ours{program, "search", s.query, "--lib", root.string()};
    if (s.type) ours.insert(ours.end(), {"--type", *s.type});
    if (s.subject) ours.insert(ours.end(), {"--subject", *s.subject});
    compare(s.name, ids, ours, 0, {LORVIX_BARE_SQLITE, db, file.string()});
  }
  std::printf("targets: lorvix search p99 <= 50 ms for answers under 1,000 ids; every subcommand's start <= 3x bare; no window library in any\n");
  if (argc > 3 && std::string(argv[3]) == "keep") std::printf("statements kept in %s\n", work.c_str());
  else fs::remove_all(work);
  return 0;
}
