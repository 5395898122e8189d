// A large import staged out of the inbox's sight: nothing of it listed until
// its end, its folders synced once per batch, and what a killed run left
// taken back by the sweep while a live run is left alone.
#include "app/import_model/hidden_staging.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import::store {
namespace {

using test_support::names_in;
using test_support::TempDir;
using test_support::write_bytes;

std::vector<CandidateQuestion> candidates(std::size_t n) {
  std::vector<CandidateQuestion> out;
  for (std::size_t i = 0; i < n; ++i) {
    CandidateQuestion c;
    c.item_id = fmt::format("row-{:04}", i);
    c.tex = fmt::format("%%LORVIX-META v=0.1\n%%END-META\n第 {} 题", i + 1);
    c.confidence = 1.0;
    c.source_type = "excel";
    c.source_ref = fmt::format("表.xlsx!S!R{}", i + 1);
    c.status = "pending";
    c.created_at = "2024-01-01T00:00:00Z";
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> ids_of(std::span<const CandidateQuestion> list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.item_id);
  return out;
}

std::vector<std::string> hidden_leftovers(const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(root / kStagingDir))
    if (name.starts_with(kHiddenPrefix)) out.push_back(name);
  return out;
}

std::size_t listed(const fs::path& root) {
  auto all = list_inbox_candidates(root);
  EXPECT_TRUE(all) << all.error().message();
  return all ? all->size() : 0;
}

TEST(HiddenStaging, NothingIsListedUntilTheEndAndTheStagingFolderIsSyncedOnlyAFewTimes) {
  TempDir lib;
  const fs::path staging = lib / kStagingDir;
  constexpr std::size_t kBatch = 40, kBatches = 3;
  const auto all = candidates(kBatch * kBatches);
  std::mutex mutex;
  std::map<fs::path, int> syncs;
  os::test_hooks::set_on_sync_dir([&](const fs::path& dir) {
    std::lock_guard lock(mutex);
    ++syncs[dir];
  });
  {
    auto hidden = HiddenStaging::open(lib.path(), ids_of(all));
    ASSERT_TRUE(hidden) << hidden.error().message();
    for (std::size_t b = 0; b < kBatches; ++b) {
      ASSERT_TRUE(hidden->stage(std::span(all).subspan(b * kBatch, kBatch), nullptr));
      EXPECT_EQ(listed(lib.path()), 0u) << "batch " << b << " showed before the end";
      // A live run is never taken for a killed one, however old it looks.
      sweep_orphan_staging_dirs(lib.path(), std::chrono::system_clock::now() + std::chrono::hours(48), std::nullopt);
      EXPECT_EQ(hidden_leftovers(lib.path()).size(), 2u) << "the folder and its lock";
    }
    ASSERT_TRUE(hidden->publish());
  }
  os::test_hooks::set_on_sync_dir(nullptr);

  auto shown = list_inbox_candidates(lib.path());
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, all);
  EXPECT_TRUE(hidden_leftovers(lib.path()).empty());
  // Once to make the hidden folder known, once for the whole publish: not per candidate.
  EXPECT_EQ(syncs[staging], 2);
  int hidden_syncs = 0;
  for (const auto& [dir, n] : syncs) {
    if (dir.parent_path() == staging && dir.filename().string().starts_with(kHiddenPrefix)) hidden_syncs += n;
    if (dir.parent_path().parent_path() == staging) {
      EXPECT_EQ(n, 1) << dir;  // each candidate's folder
    }
  }
  EXPECT_LE(hidden_syncs, static_cast<int>(kBatches) + 3) << "about once per batch";
}

TEST(HiddenStaging, AnUnfinishedImportLeavesNothing) {
  TempDir lib;
  const auto all = candidates(30);
  {
    auto hidden = HiddenStaging::open(lib.path(), ids_of(all));
    ASSERT_TRUE(hidden);
    ASSERT_TRUE(hidden->stage(all, nullptr));
  }  // never published: a failed or stopped commit
  EXPECT_EQ(listed(lib.path()), 0u);
  EXPECT_TRUE(hidden_leftovers(lib.path()).empty());
}

// A run killed while it moved its candidates into the staging folder: the
// inbox would show part of the import, until the sweep takes it back.
TEST(HiddenStaging, TheSweepTakesBackWhatAKilledRunHadShown) {
  TempDir lib;
  const auto all = candidates(60);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto moves = std::make_shared<std::atomic<int>>(0);
    os::test_hooks::set_before_rename([moves](const fs::path& shown) {
      if (shown.parent_path().filename().string().starts_with(kHiddenPrefix) && !shown.has_extension() &&
          ++*moves == 25)
        ::kill(::getpid(), SIGKILL);
    });
    auto hidden = HiddenStaging::open(lib.path(), ids_of(all));
    if (!hidden || !hidden->stage(all, nullptr)) ::_exit(2);
    (void)hidden->publish();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run never reached its publish";
  EXPECT_EQ(listed(lib.path()), 24u) << "the moves before the kill";
  // A stray lock of a run that died before it made its folder goes too.
  write_bytes(lib / kStagingDir / (std::string(kHiddenPrefix) + "gone.lock"), "");

  EXPECT_EQ(sweep_cut_stagings(lib.path()), 1u);
  EXPECT_EQ(listed(lib.path()), 0u);
  EXPECT_TRUE(hidden_leftovers(lib.path()).empty());
}

}  // namespace
}  // namespace lorvix::import::store
