// A workbook commit killed at every kind of durable step it takes, and the
// retry a teacher makes after the restart.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/import/excel.hpp"
#include "app/import_model/store.hpp"
#include "app/storage/library.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/xlsx_sheet.hpp"

namespace lorvix {
namespace {

namespace fs = std::filesystem;
using test_support::names_in;
using test_support::TempDir;
using test_support::write_bytes;

// A workbook commit killed at any of its durable steps (a placed file, a
// synced folder, a candidate moved into the inbox): after the restart the
// teacher opens the inbox and, not finding the workbook's rows there, imports
// it again. The inbox never shows part of the workbook, and every row ends in
// it exactly once.
TEST(DurableWrites, AWorkbookCommitKilledAnywhereStagesEveryRowOnceOnItsRetry) {
  constexpr std::size_t kRows = import::excel::kCommitBatch + 60;  // two batches
  std::vector<std::vector<std::string>> rows = {{"题干"}};
  for (std::size_t i = 0; i < kRows; ++i) rows.push_back({fmt::format("第 {} 题", i + 1)});
  TempDir dir;
  const fs::path book = dir.path() / "表.xlsx";
  write_bytes(book, test_support::one_sheet_xlsx("S", rows).value());
  auto commit = [&](const fs::path& root) { return import::excel::commit_impl(root, book, "S", {"stem"}); };
  auto fresh = [&](const std::string& name) {
    const fs::path root = dir.path() / name;
    fs::create_directories(root);
    EXPECT_TRUE(library::create_library(root, "库", "数学", "高中"));
    return root;
  };
  // Every durable step beneath `root` counted; the k-th kills the process.
  auto count_steps = [](const fs::path& root, std::shared_ptr<std::atomic<int>> steps, int kill_at) {
    auto step = [=](const fs::path& at) {
      if (at.native().starts_with(root.native()) && ++*steps == kill_at) ::kill(::getpid(), SIGKILL);
    };
    os::test_hooks::set_before_rename(step);
    os::test_hooks::set_on_sync_dir(step);
  };

  const fs::path whole = fresh("whole");
  auto steps = std::make_shared<std::atomic<int>>(0);
  count_steps(whole, steps, 0);
  ASSERT_TRUE(commit(whole));
  os::test_hooks::set_before_rename(nullptr);
  os::test_hooks::set_on_sync_dir(nullptr);
  const int total = *steps;
  ASSERT_GT(total, static_cast<int>(3 * kRows)) << "a placement, a sync and a move per row";
  // Spread over the staging, in the middle of the moves, and at the very end.
  std::set<int> kill_at = {1, 2, total - static_cast<int>(kRows) / 2, total - 3, total - 2, total - 1, total};
  for (int i = 1; i < 8; ++i) kill_at.insert(total * i / 8);

  for (int k : kill_at) {
    SCOPED_TRACE(fmt::format("killed at step {} of {}", k, total));
    const fs::path root = fresh(fmt::format("lib-{}", k));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      count_steps(root, std::make_shared<std::atomic<int>>(0), k);
      (void)commit(root);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the commit never reached the step";

    // The restart: the inbox's listing sweeps first.
    import::store::sweep_orphan_staging_dirs(root, std::chrono::system_clock::now(), std::nullopt);
    auto shown = import::store::list_inbox_candidates(root);
    ASSERT_TRUE(shown) << shown.error().message();
    ASSERT_TRUE(shown->empty() || shown->size() == kRows) << shown->size() << " rows shown: part of the workbook";
    if (shown->empty()) {
      ASSERT_TRUE(commit(root));
    }

    auto staged = import::store::list_inbox_candidates(root);
    ASSERT_TRUE(staged);
    std::map<std::string, int> times;
    for (const auto& c : *staged) ++times[c.source_ref];
    ASSERT_EQ(times.size(), kRows);
    for (std::size_t i = 1; i <= kRows; ++i) ASSERT_EQ(times[fmt::format("表.xlsx!S!R{}", i)], 1) << i;
    for (const std::string& name : names_in(root / ".pending-import"))
      EXPECT_FALSE(name.starts_with(".publishing-")) << name;
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace lorvix
