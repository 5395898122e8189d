// For the benchmarks of a large workbook's import: the workbook, a fresh
// library and the command table with every state, as the window has them.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/command_table/all.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/storage/library.hpp"
#include "bench/support/timing.hpp"
#include "tests/support/xlsx_sheet.hpp"

namespace bench_support {

// One sheet "题库": a header row and `rows` questions of six columns (stem,
// four options, answer).
inline std::string quiz_workbook(int rows) {
  std::vector<std::vector<std::string>> cells = {{"题干", "选项A", "选项B", "选项C", "选项D", "答案"}};
  for (int i = 0; i < rows; ++i) {
    std::vector<std::string> row = {fmt::format("第 {} 题：已知 x^2 = {}，且 x 为正数，则 x 的值为多少？", i + 1, i)};
    for (char c = 'B'; c <= 'E'; ++c) row.push_back(fmt::format("选项 {}{}", c, i));
    row.push_back(std::string(1, static_cast<char>('A' + i % 4)));
    cells.push_back(std::move(row));
  }
  auto bytes = lorvix::test_support::one_sheet_xlsx("题库", cells);
  if (!bytes) die("zip");
  return *bytes;
}

inline std::filesystem::path fresh_library(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (!lorvix::library::create_library(dir, "基准库", "数学", "高中")) die("create library");
  return dir;
}

// A run from its command line ([work-dir] [rounds]): the work folder made
// afresh (`name` in the temporary folder by default) with the workbook of
// `rows` in it, and the mapping of its columns.
struct WorkbookRun {
  std::filesystem::path work;
  int rounds = 3;
  std::filesystem::path book;
  nlohmann::json mapping;
};
inline WorkbookRun workbook_run(int argc, char** argv, std::string_view name, int rows) {
  WorkbookRun run;
  run.work = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / name;
  run.rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::filesystem::remove_all(run.work);
  std::filesystem::create_directories(run.work);
  run.book = run.work / "题库.xlsx";
  if (!lorvix::os::atomic_write(run.book, quiz_workbook(rows))) die("write workbook");
  run.mapping = {{"sheet", "题库"}, {"roles", {"stem", "choice-a", "choice-b", "choice-c", "choice-d", "answer"}}};
  return run;
}

struct CommandHost {
  lorvix::commands::StateRegistry states;
  lorvix::commands::Registry registry;
  lorvix::commands::AppHandle app{states, nullptr};

  CommandHost() {
    lorvix::commands::register_all_commands(registry);
    lorvix::commands::manage_all_states(states);
  }
  // The command dispatched as the window dispatches it, `answer` given its
  // reply on the worker that ran it (where the window's bridge writes it
  // out); a failure ends the run.
  template <class F>
  auto call_with(std::string_view name, nlohmann::json args, F answer)
      -> std::invoke_result_t<F&, const lorvix::commands::Reply&> {
    std::promise<std::invoke_result_t<F&, const lorvix::commands::Reply&>> answered;
    auto reply = answered.get_future();
    const bool known =
        registry.dispatch(name, lorvix::commands::Payload{std::move(args)}, app,
                          [&](lorvix::Result<lorvix::commands::Reply, lorvix::commands::Failure> r) {
                            if (!r) die(fmt::format("{}: {}", name, r.error().payload().dump()));
                            answered.set_value(answer(*r));
                          });
    if (!known) die(fmt::format("no command {}", name));
    return reply.get();
  }

  // The library's index, as a finished scan leaves it.
  void load(const std::filesystem::path& root) {
    auto scanned = lorvix::scan_cmds::build_index(root);
    if (!scanned) die("scan");
    auto* search = states.find<lorvix::SearchState>();
    if (!search) die("no search state");
    **search->index.lock() = std::move(scanned->index);
  }
};

}  // namespace bench_support
