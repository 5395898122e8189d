// A large import staged out of the inbox's sight: nothing of it listed until
// its end, its folders synced once per batch, and what a killed run left
// taken back by the sweep while a live run is left alone.
#include "app/import_model/hidden_staging.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/import_model/history.hpp"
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
  auto all = candidates(kBatch * kBatches);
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

TEST(HiddenStaging, APictureIsShownWithItsCandidateOrGoesWithIt) {
  TempDir lib;
  for (const bool published : {false, true}) {
    SCOPED_TRACE(published ? "published" : "never published: a failed or stopped import");
    auto all = candidates(30);
    {
      auto hidden = HiddenStaging::open(lib.path(), ids_of(all));
      ASSERT_TRUE(hidden);
      ASSERT_TRUE(hidden->pictures()(all[3].item_id, "fig.png", "png bytes"));
      ASSERT_TRUE(hidden->stage(all, nullptr));
      EXPECT_FALSE(fs::exists(lib / kStagingDir / all[3].item_id)) << "shown before the end";
      if (published) {
        ASSERT_TRUE(hidden->publish());
      }
    }
    EXPECT_EQ(listed(lib.path()), published ? 30u : 0u);
    EXPECT_EQ(fs::exists(lib / kStagingDir / all[3].item_id / "assets" / "fig.png"), published);
    EXPECT_TRUE(hidden_leftovers(lib.path()).empty());
    for (const auto& c : all) (void)remove_candidate(lib.path(), c.item_id);
  }
}

// A run killed while it moved its candidates into the staging folder: the
// listing passes over the part it had shown, and the sweep takes it back
// with a line in the import history.
TEST(HiddenStaging, TheSweepTakesBackWhatAKilledRunHadShown) {
  TempDir lib;
  auto all = candidates(60);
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
  EXPECT_EQ(names_in(lib / kStagingDir).size(), 24u + 2u) << "the moves before the kill, the run's folder and lock";
  EXPECT_EQ(listed(lib.path()), 0u) << "part of the import listed";
  // A stray lock of a run that died before it made its folder goes too.
  write_bytes(lib / kStagingDir / (std::string(kHiddenPrefix) + "gone.lock"), "");

  EXPECT_EQ(sweep_cut_stagings(lib.path()), 1u);
  EXPECT_EQ(listed(lib.path()), 0u);
  EXPECT_TRUE(names_in(lib / kStagingDir).empty());
  auto history = history::read_history(lib.path(), std::nullopt);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].event, "import.failed");
  EXPECT_EQ((*history)[0].source_type, "excel");
  EXPECT_EQ((*history)[0].detail, "上次导入未完成，已撤回 60 条");
}

// A run in the place of waiting candidates (the pieces of a re-split beside
// the id they replace, a page group under the ids it had), killed at every
// move of its showing: once swept, the inbox holds the old candidates or the
// new, whole, never both and never neither.
TEST(HiddenStaging, AReplacingRunKilledWhileItShowsLeavesTheOldOrTheNew) {
  struct Case {
    std::string name;
    std::size_t old_count;
    bool same_ids;
  };
  for (const Case& c : std::vector<Case>{{"re-split", 1, false}, {"page group", 4, true}}) {
    SCOPED_TRACE(c.name);
    const auto old = candidates(c.old_count);
    auto fresh = candidates(c.same_ids ? c.old_count : 5);
    for (auto& f : fresh) {
      if (!c.same_ids) f.item_id = "new-" + f.item_id;
      f.tex += "（新）";
    }
    const auto texts = [](std::span<const CandidateQuestion> cs) {
      std::vector<std::string> out;
      for (const auto& x : cs) out.push_back(x.tex);
      std::sort(out.begin(), out.end());
      return out;
    };
    // Each move of the showing, then the two syncs of the run's folder: before
    // its list goes and after.
    const std::size_t moves = c.old_count + fresh.size();
    for (std::size_t kill_at = 1; kill_at <= moves + 2; ++kill_at) {
      SCOPED_TRACE(fmt::format("killed at step {} of {}", kill_at, moves + 2));
      TempDir lib;
      for (const auto& o : old) ASSERT_TRUE(save_candidate(lib.path(), o));
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto hidden = HiddenStaging::open(lib.path(), ids_of(fresh), {.replaces = ids_of(old)});
        if (!hidden || !hidden->stage(fresh, nullptr)) ::_exit(2);
        auto seen = std::make_shared<std::atomic<std::size_t>>(0);
        os::test_hooks::set_before_rename([seen, kill_at](const fs::path&) {
          if (++*seen == kill_at) ::kill(::getpid(), SIGKILL);
        });
        os::test_hooks::set_on_sync_dir([seen, kill_at](const fs::path& dir) {
          if (dir.filename().string().starts_with(kHiddenPrefix) && ++*seen == kill_at) ::kill(::getpid(), SIGKILL);
        });
        (void)hidden->publish();
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the run never reached the move";
      sweep_orphan_staging_dirs(lib.path(), std::chrono::system_clock::now(), std::nullopt);
      auto shown = list_inbox_candidates(lib.path());
      ASSERT_TRUE(shown);
      const auto now = texts(*shown);
      EXPECT_TRUE(now == texts(old) || now == texts(fresh)) << now.size() << " candidates";
      EXPECT_TRUE(hidden_leftovers(lib.path()).empty());
    }
  }
}

// A showing that fails (here one of its ids is taken by another waiting
// candidate) shows nothing and leaves what it was to replace where it was.
TEST(HiddenStaging, AFailedShowingKeepsWhatItReplaces) {
  TempDir lib;
  const auto waiting = candidates(3);
  for (const auto& c : waiting) ASSERT_TRUE(save_candidate(lib.path(), c));
  auto fresh = candidates(5);
  for (auto& c : fresh) c.item_id = "new-" + c.item_id;
  fresh[3].item_id = waiting[2].item_id;  // not among those it replaces
  {
    auto hidden = HiddenStaging::open(lib.path(), ids_of(fresh), {.replaces = {waiting[0].item_id, waiting[1].item_id}});
    ASSERT_TRUE(hidden);
    ASSERT_TRUE(hidden->stage(fresh, nullptr));
    auto shown = hidden->publish();
    ASSERT_FALSE(shown);
    EXPECT_EQ(listed(lib.path()), 3u);
  }
  auto left = list_inbox_candidates(lib.path());
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, waiting);
  EXPECT_TRUE(hidden_leftovers(lib.path()).empty());
}

// A list left behind names candidates that another import staged, finished,
// or that were planted under its name: they stay. Only the candidates whose
// record names the dead run are its to take back.
TEST(HiddenStaging, TheSweepTakesBackOnlyWhatTheDeadRunStaged) {
  TempDir lib;
  auto finished = candidates(10);
  {
    auto hidden = HiddenStaging::open(lib.path(), ids_of(finished));
    ASSERT_TRUE(hidden && hidden->stage(finished, nullptr) && hidden->publish());
  }
  const fs::path planted = lib / kStagingDir / (std::string(kHiddenPrefix) + "aaaa");
  std::string list;
  for (const auto& c : finished) list += c.item_id + "\n";
  write_bytes(planted / "ids", list);
  // A candidate the dead run did move out, which does go.
  CandidateQuestion moved = candidates(11).back();
  moved.import_run = "aaaa";
  ASSERT_TRUE(save_candidate(lib.path(), moved));
  write_bytes(planted / "ids", list + moved.item_id + "\n");

  sweep_orphan_staging_dirs(lib.path(), std::chrono::system_clock::now(), std::nullopt);
  auto shown = list_inbox_candidates(lib.path());
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, finished);
  EXPECT_TRUE(hidden_leftovers(lib.path()).empty());
}

// An import that finished unheard is imported again: each of its questions
// is staged once more, marked as the duplicate of the copy waiting in the
// inbox, as long as the source, the place in it and the body are the same.
TEST(HiddenStaging, ACopyOfAWaitingCandidateOfTheSameSourceIsMarked) {
  TempDir lib;
  const HiddenStaging::Options source{.source_hash = std::string(64, 'a')};
  auto first = candidates(4);
  ASSERT_TRUE(stage_all(lib.path(), first, source));

  auto again = candidates(4);
  for (std::size_t i = 0; i < again.size(); ++i) {
    again[i].item_id = fmt::format("again-{}", i);
    // Another META block (a fresh question id) is still the same question.
    again[i].tex = fmt::format("%%LORVIX-META v=0.1\n%% id: q-{}\n%%END-META\n第 {} 题\n", i, i + 1);
  }
  again[1].source_ref = "表.xlsx!S!R9";
  again[2].tex += "改过";
  again[3].dup_hint = DupHint{"q-lib", 0.8};  // a library duplicate stays the leading hint
  again[3].duplicates = {DuplicateHit{"q-lib", 0.8, "local", "库题"}};
  auto other_source = candidates(1);
  other_source[0].item_id = "other-0";
  ASSERT_TRUE(stage_all(lib.path(), other_source, {.source_hash = std::string(64, 'b')}));
  ASSERT_TRUE(stage_all(lib.path(), again, source));

  EXPECT_EQ(again[0].dup_hint, (DupHint{first[0].item_id, 1.0}));
  EXPECT_EQ(again[0].copy_digest, first[0].copy_digest);
  EXPECT_FALSE(again[1].dup_hint) << "another place in the source";
  EXPECT_FALSE(again[2].dup_hint) << "another body";
  EXPECT_EQ(again[3].dup_hint, (DupHint{"q-lib", 0.8}));
  EXPECT_FALSE(other_source[0].dup_hint) << "another source";
  EXPECT_EQ(load_candidate(lib.path(), "again-0").value(), again[0]);
  for (const auto& c : again) {
    EXPECT_EQ(c.copy_digest.value_or("").size(), 64u);
    EXPECT_TRUE(c.import_run && !c.import_run->empty());
  }

  // A large inbox is read by the last bytes of each record: a long text
  // before them, even one that quotes the keys, changes nothing.
  auto long_one = candidates(1);
  long_one[0].item_id = "long-0";
  long_one[0].source_ref = "长.md";
  long_one[0].tex += std::string(100'000, 'x') + R"("copy_digest": ")" + std::string(64, 'f') + "\"";
  ASSERT_TRUE(stage_all(lib.path(), long_one, source));
  auto long_again = long_one;
  long_again[0].item_id = "long-1";
  long_again[0].dup_hint.reset();
  ASSERT_TRUE(stage_all(lib.path(), long_again, source));
  EXPECT_EQ(long_again[0].dup_hint, (DupHint{"long-0", 1.0}));
}

}  // namespace
}  // namespace lorvix::import::store
