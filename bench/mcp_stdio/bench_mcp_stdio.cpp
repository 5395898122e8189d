// MCP stdio benchmark, one run, each figure beside its baseline: a tools/call
// of get_question and of search sent to `lorvix serve --mcp` on a scanned
// copy of the sample library and answered over its pipes, against
// mcp::tools::dispatch in this process plus the same answer encoding (the
// pretty result text inside a JSON-RPC answer). The two take turns call by
// call, so that a machine whose speed drifts weighs on both alike; each
// side's best round median per call is reported.
//
// Each call opens and drops its own index connection on both sides. Over
// stdio the server also parses the request, runs the dispatch on its
// blocking pool and, once the answer is written, queues the call's log rows
// to their writers, which write them beside the following calls. A second table holds another connection
// to the index open for the whole run in a process of its own, as the
// desktop application does, so that neither side shares that process's
// state of the database file.
//
// bench_mcp_stdio [calls per round=300] [rounds=5]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/index/index.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/mcp/tools.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

extern char** environ;

namespace {

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `lorvix serve --mcp` with pipes on both ends.
class Child {
 public:
  Child(const fs::path& library, const fs::path& config) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env_text{"LORVIX_LIBRARY=" + library.string(), "LORVIX_APP_CONFIG_DIR=" + config.string(),
                                      "HOME=" + config.string()};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = LORVIX_BIN, serve = "serve", mcp = "--mcp";
    char* argv[] = {prog.data(), serve.data(), mcp.data(), nullptr};
    if (::posix_spawn(&pid_, LORVIX_BIN, &actions, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }

  std::string call(const std::string& line) {
    std::string l = line + "\n";
    for (std::string_view rest = l; !rest.empty();) {
      const ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n <= 0) std::abort();
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// A child process that holds a read connection to the index until it ends.
class Keeper {
 public:
  explicit Keeper(const fs::path& library) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      auto index = index::Index::open_reader(library);
      if (!index || !index->conn().exec("SELECT count(*) FROM questions")) ::_exit(1);
      if (::write(ready[1], "k", 1) != 1) ::_exit(1);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    to_ = hold[1];
    char c;
    const bool opened = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!opened) std::abort();
  }
  ~Keeper() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
};

// The answer as the server writes it, from the dispatcher's value.
std::string encode(int id, const json& value) {
  nlohmann::ordered_json content = nlohmann::ordered_json::array(
      {nlohmann::ordered_json{{"type", "text"}, {"text", value.dump(2, ' ', false)}}});
  nlohmann::ordered_json answer{{"jsonrpc", "2.0"}, {"id", id},
                                {"result", nlohmann::ordered_json{{"content", std::move(content)}, {"isError", false}}}};
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct Case {
  const char* name;
  const char* tool;
  json arguments;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path work = fs::temp_directory_path() / fmt::format("lorvix-bench-mcp-{}", ::getpid());
  const fs::path library = work / "lib", config = work / "config";
  fs::create_directories(config);
  fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library", library, fs::copy_options::recursive);
  if (auto scanned = scan_cmds::build_index(library); !scanned) {
    std::fprintf(stderr, "scan: %s\n", scanned.error().message.c_str());
    return 1;
  }
  std::ofstream(config / "mcp-settings.json") << R"({"enabled": true})";

  const Case cases[] = {
      {"get_question", "get_question", json{{"id", "chn-idiom-001"}}},
      {"search (20 hits)", "search", json{{"query", "的"}}},
  };
  for (const bool held : {false, true}) {
    std::optional<Keeper> keeper;
    if (held) keeper.emplace(library);
    std::printf("%s\n", held ? "index held open elsewhere:" : "index opened by each call alone:");
    Child child(library, config);
    child.call(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    child.call(R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
    std::printf("%-18s %14s %14s %8s\n", "tools/call", "stdio us/call", "in-proc us/call", "ratio");
    for (const auto& c : cases) {
      const std::string request =
          json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", c.tool}, {"arguments", c.arguments}}}}
              .dump();
      const std::string check = child.call(request);
      if (check.find("\"isError\":false") == std::string::npos) {
        std::fprintf(stderr, "%s failed: %s\n", c.name, check.c_str());
        return 1;
      }
      std::vector<double> stdio_rounds, local_rounds;
      std::size_t sink = 0;
      for (int r = 0; r < rounds; ++r) {
        std::vector<double> stdio_per, local_per;
        for (int i = 0; i < calls; ++i) {
          auto t = Clock::now();
          sink += child.call(request).size();
          stdio_per.push_back(us_since(t));
          t = Clock::now();
          auto out = mcp::tools::dispatch(library, c.tool, &c.arguments);
          sink += encode(1, **out).size();
          local_per.push_back(us_since(t));
        }
        stdio_rounds.push_back(median(stdio_per));
        local_rounds.push_back(median(local_per));
      }
      const double stdio = *std::min_element(stdio_rounds.begin(), stdio_rounds.end());
      const double local = *std::min_element(local_rounds.begin(), local_rounds.end());
      std::printf("%-18s %14.1f %14.1f %7.2fx\n", c.name, stdio, local, stdio / local);
      if (sink == 0) std::printf(" ");
    }
  }
  fs::remove_all(work);
  return 0;
}
