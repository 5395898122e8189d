// The commands of the window's thread at library scale: every command still
// registered to run synchronously, called as the interface calls it on a
// generated library of 50,000 questions whose index is loaded, each beside
// the dispatch of one that does nothing (event_nonce), with the target of
// 0.1 s each. The commands the window hands to the pool are timed after
// them, for the record: their answers come later, the window waits for none.
//
// bench_window_commands [library] [rounds=3]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/command_table/all.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/library/scan_library.hpp"
#include "app/storage/library.hpp"
#include "bench/library_gen.hpp"
#include "bench/support/timing.hpp"
#include "tests/support/window_thread_calls.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::die;
using bench_support::seconds_of;
using nlohmann::json;

namespace {

constexpr int kQuestions = 50'000;
// In seconds. A command that takes exactly this long still passes.
constexpr double kTarget = 0.1;

// What a command needs in order to be called without a window. `app` is built from `states`, so
// `states` has to be declared first. States and commands must be registered before call() or
// best() is used.
struct Bench {
  commands::StateRegistry states;
  commands::AppHandle app{states, nullptr};
  commands::Registry registry;

  // Goes through the registry by name, so a timing includes the dispatch as well as the command's
  // own work.
  Result<commands::Reply, commands::Failure> call(std::string_view name, const json& args) {
    return registry.invoke(name, commands::Payload{args}, app);
  }
  // A scan a command started runs to its end before the next is timed.
  void settle() {
    // The in-flight scans must already be among the managed states, as the result of find is
    // dereferenced at once. The lock lasts only for the check and is let go before the sleep, so a
    // scan can take it to remove itself.
    auto& scans = *states.find<scan_library::InFlightScans>();
    while (!scans.scans.lock_or_recover()->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The fastest of `rounds` calls, in seconds; with no rounds it would return the starting 1e300.
  // Waiting for scans is outside the timed span. A call that answers with an error is timed like
  // the others, and `failure` keeps the first 90 bytes of the last such answer.
  double best(std::string_view name, const json& args, int rounds, std::string* failure = nullptr) {
    double t = 1e300;
    for (int r = 0; r < rounds; ++r) {
      // A placeholder that lets the lambda assign the answer, so it can be looked at after the
      // clock has stopped.
      Result<commands::Reply, commands::Failure> reply = commands::Reply();
      t = std::min(t, seconds_of([&] { reply = call(name, args); }));
      settle();
      if (failure && !reply) *failure = reply.error().payload().dump().substr(0, 90);
    }
    return t;
  }
};

// Points the home and XDG folders into `dir` and the cloud and sync services at the loopback
// interface, so commands that go by these variables leave the user's own files and account alone.
// Has to run before the states are created, as they may read them.
void scratch_environment(const fs::path& dir) {
  for (const char* d : {"home", "config", "data", "cache", "state"}) fs::create_directories(dir / d);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("LORVIX_CLOUD_API_BASE", "http://127.0.0.1:9", 1);
  ::setenv("LORVIX_SYNC_API_BASE", "http://127.0.0.1:9", 1);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(LORVIX_BENCH_LIBRARY);
  // Zero or text that is not a number becomes one round, so best() always has a sample.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // Sits beside the library, not in it: a library "lib" gets "lib-scratch". It is emptied at the
  // start, while the library is left for reuse.
  const fs::path scratch = root.parent_path() / (root.filename().string() + "-scratch");
  fs::remove_all(scratch);
  scratch_environment(scratch / "user");

  {
    const bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
    if (bench_library::keep_or_generate(gen, root, kQuestions, bench_library::question_folder_path))
      fmt::print("generated {} questions\n", kQuestions);
    // A library from an earlier run already has its marker, so it is created only when missing.
    if (!fs::exists(root / ".lorvixlib") && !library::create_library(root, "基准库", "数学", "高中"))
      die("create the library's marker");
  }
  Bench b;
  commands::manage_all_states(b.states);
  test_support::manage_desktop_states(b.states, scratch / "user" / "app");
  commands::register_all_commands(b.registry);
  {
    const double took = seconds_of([&] {
      // The index is built before the lock is taken; only the swap and the publishing happen under
      // it. Publishing comes second so that it sees the new index.
      auto scanned = scan_cmds::build_index(root);
      if (!scanned) die("scan: " + scanned.error().message);
      auto& search = *b.states.find<SearchState>();
      auto guard = search.index.lock_or_recover();
      *guard = std::move(scanned->index);
      search_state::publish(search, guard);
    });
    fmt::print("library of {} questions scanned in {:.1f} s\n\n", kQuestions, took);
  }

  std::vector<std::string> qids;
  // Gives q00001 to q00020.
  for (int n = 1; n <= 20; ++n) qids.push_back(fmt::format("q{:05}", n));
  const auto calls = test_support::window_thread_calls(root, scratch, qids);
  // The cost of dispatch alone, taken over at least five rounds because it is so short that noise
  // would show.
  const double floor = b.best("event_nonce", json::object(), std::max(rounds, 5));

  fmt::print("{:<34} {:>10}   {:<28} {:>9}   target\n", "synchronous command", "best", "floor", "");
  int over = 0, timed = 0;
  for (const auto& row : commands::command_table()) {
    if (row.mode != commands::Mode::Sync) continue;
    const std::string name(row.name);
    auto call = calls.find(name);
    // A synchronous command without sample arguments ends the run instead of being left out.
    // Whoever adds one must also add its call to window_thread_calls.
    if (call == calls.end()) die(name + " has no call");
    // Fresh for each command, so an error answer is not shown again on the next row.
    std::string failure;
    const double t = b.best(name, call->second, rounds, &failure);
    ++timed;
    // Only time counts here: a command that answers with an error is marked in its row but does
    // not fail the benchmark.
    if (t > kTarget) ++over;
    fmt::print("{:<34} {:>7.2f} ms   {:<28} {:>6.3f} ms   <= {:.0f} ms{}{}\n", name, t * 1e3, "event_nonce dispatch",
               floor * 1e3, kTarget * 1e3, t > kTarget ? "  OVER" : "",
               failure.empty() ? "" : "   (answered " + failure + ")");
  }
  fmt::print("\n{} synchronous commands, {} over {:.0f} ms\n\n", timed, over, kTarget * 1e3);

  // Handed to the pool: their time is how long the answer takes, not how
  // long the window waits.
  const json lib = {{"libPath", root.string()}};
  // A list of pairs and not a map, because "search" appears twice with different sort orders.
  const std::vector<std::pair<std::string, json>> pooled = {
      {"inbox_list", lib},
      {"list_conflicts", json::object()},
      {"list_recoverable_deletions", json::object()},
      {"facets", {{"excludeIds", json::array()}}},
      {"quality_matrix", json::object()},
      {"search", {{"query", {{"sort", "difficulty"}}}}},
      {"search", {{"query", {{"sort", "p_value"}}}}},
      {"import_stage_text", {{"libPath", root.string()}, {"fileName", "a.txt"}, {"content", "1. 已知函数 f(x)=x^2，求 f(2)。"}}},
      {"cloud_sync_status", {{"libraryPath", root.string()}}},
  };
  fmt::print("{:<34} {:>10}\n", "handed to the pool", "best");
  for (const auto& [name, args] : pooled) {
    std::string failure;
    const double t = b.best(name, args, rounds, &failure);
    // The sort order tells the two searches apart, as in "search difficulty". It is read only for
    // them, since the other arguments have no "query" and a const json must not be indexed by a
    // missing key.
    fmt::print("{:<34} {:>7.2f} ms{}\n", name + (name == "search" ? " " + args["query"]["sort"].get<std::string>() : ""),
               t * 1e3, failure.empty() ? "" : "   (answered " + failure + ")");
  }
  fs::remove_all(scratch);
  // The exit code reflects the synchronous commands alone; the pooled times never change it.
  return over == 0 ? 0 : 1;
}
