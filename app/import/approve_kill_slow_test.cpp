// Approval killed at every durable step: a child process approves a batch of
// candidates (one by one, or as 导入所选's batch does) and dies at the k-th
// placement or folder sync of the file layer, for every k its batch reaches. The next start scans the library and
// lists the inbox, which finishes the approvals cut short after their
// question was written, so no candidate waits beside its question; the
// teacher approves again what the inbox still shows. Every candidate then
// ends in the library exactly once, with its images, the inbox is empty,
// and the sweep leaves nothing of the killed run in the staging folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/base/os/file.hpp"
#include "app/import/approve.hpp"
#include "app/import/inbox.hpp"
#include "app/import_model/clock.hpp"
#include "app/import_model/store.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/plugin/hooks.hpp"
#include "app/storage/library.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import::approve {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

std::string question_text(std::string_view id, std::string_view body, std::string_view media = {}) {
  return fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n{}%%END-META\n\n"
                     "\\begin{{question}}\n{}\n\\end{{question}}\n",
                     id, media.empty() ? std::string() : fmt::format("%% media: [{}]\n", media), body);
}

struct Staged {
  std::string item_id;
  std::string qid;  // the id in its text
  std::string body;
  std::map<std::string, std::string> images;
  bool reassign = false;  // its id is taken: approved with a new one
};

// One of each kind: plain, with an image kept by the question, with a video
// in the shared store, one whose id an older question holds, and one with
// two images.
const std::vector<Staged>& batch() {
  static const std::vector<Staged> staged = {
      {"cand-plain", "kill-plain", "求 1+1 的值。", {}, false},
      {"cand-image", "kill-image", "如图，求阴影面积。", {{"fig.png", "\x89PNG figure"}}, false},
      {"cand-video", "kill-video", "听录像回答问题。", {{"clip.mp4", "a small video"}}, false},
      {"cand-taken", "taken", "换一个编号再入库。", {}, true},
      {"cand-images", "kill-images", "看图说话。", {{"a.png", "\x89PNG a"}, {"b.png", "\x89PNG b"}}, false},
  };
  return staged;
}

// The batch in the order a teacher approves it, started at `first`: each
// order puts other steps next to each other.
std::vector<const Staged*> in_order(std::size_t first) {
  std::vector<const Staged*> out;
  for (std::size_t i = 0; i < batch().size(); ++i) out.push_back(&batch()[(first + i) % batch().size()]);
  return out;
}

std::string media_of(const Staged& s) {
  std::string media;
  for (const auto& [name, bytes] : s.images) media += media.empty() ? name : ", " + name;
  return media;
}

void make_template(const fs::path& root) {
  fs::create_directories(root);
  ASSERT_TRUE(library::create_library(root, "库", "数学", "高中"));
  write_bytes(root / "items" / "taken.q" / "source.lrq", question_text("taken", "一道老题。"));
  for (const Staged& s : batch()) {
    CandidateQuestion c;
    c.item_id = s.item_id;
    for (const auto& [name, bytes] : s.images) ASSERT_TRUE(store::stage_candidate_asset(root, s.item_id, name, bytes));
    c.tex = question_text(s.qid, s.body, media_of(s));
    c.source_type = "text-direct";
    c.confidence = 0.9;
    c.status = "pending";
    c.created_at = now_rfc3339();
    ASSERT_TRUE(store::save_candidate(root, c));
  }
  ASSERT_TRUE(scan_cmds::build_index(root));
}

const Staged* staged_of(std::string_view item_id) {
  for (const Staged& s : batch())
    if (s.item_id == item_id) return &s;
  return nullptr;
}

// What the inbox's approve button does for one candidate.
Result<ApproveOutcome, CodedError> approve_one(const fs::path& root, const Staged& s, index::Index& idx) {
  plugin::PassThroughHooks hooks;
  auto prepared = TRY(prepare_approval(root, s.item_id, &hooks));
  const ApprovalTurn turn = TRY(take_approval_turn(root, os::monotonic_now()));
  return commit_approval(root, s.item_id, s.reassign, false, prepared, idx, turn);
}

// The questions of the library whose text, id line aside, is the candidate's.
std::vector<std::string> questions_holding(const fs::path& root, const Staged& s) {
  auto without_id = [](std::string text) {
    const auto at = text.find("%% id: ");
    return at == std::string::npos ? text : text.erase(at, text.find('\n', at) - at + 1);
  };
  const std::string wanted = without_id(question_text(s.qid, s.body, media_of(s)));
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(root / "items")) {
    const fs::path source = entry.path() / "source.lrq";
    if (fs::exists(source) && without_id(read_bytes(source)) == wanted)
      found.push_back(entry.path().filename().replace_extension().string());
  }
  return found;
}

// Approves the batch in its order in the child; false when it failed on its own.
using ApproveAll = std::function<bool(const fs::path& root, const std::vector<const Staged*>& order, index::Index& idx)>;

void kill_at_every_step(const ApproveAll& approve_all, int least_kills) {
  TempDir dir;
  const fs::path original = dir.path() / "template";
  make_template(original);

  int kills = 0;
  std::size_t leftovers = 0;  // folders of killed runs the later sweep took
  for (std::size_t first = 0; first < batch().size(); ++first) {
    const std::vector<const Staged*> order = in_order(first);
    for (int k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("order from {}, killed at step {}", order.front()->item_id, k));
      const fs::path root = dir.path() / fmt::format("lib-{}-{}", first, k);
      fs::copy(original, root, fs::copy_options::recursive);

      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto steps = std::make_shared<std::atomic<int>>(0);
        auto step = [steps, k, root](const fs::path& at) {
          if (at.native().starts_with(root.native()) && ++*steps == k) ::kill(::getpid(), SIGKILL);
        };
        os::test_hooks::set_before_rename(step);
        os::test_hooks::set_on_sync_dir(step);
        auto idx = index::Index::open(root);
        if (!idx) ::_exit(2);
        if (!approve_all(root, order, *idx)) ::_exit(3);
        ::_exit(0);  // the whole batch passed step k: this order is done
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the batch failed on its own";
        fs::remove_all(root);
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      ++kills;

      // The next start: a scan and the inbox, then approve again what it shows.
      auto scanned = scan_cmds::build_index(root);
      ASSERT_TRUE(scanned) << scanned.error();
      auto listed = inbox::inbox_list_impl(root, scanned->index, nullptr);
      ASSERT_TRUE(listed) << listed.error().to_string();
      for (const inbox::InboxItem& item : *listed) {
        if (item.origin != "pending") continue;
        const Staged* s = staged_of(item.candidate->item_id);
        ASSERT_NE(s, nullptr) << item.id;
        EXPECT_TRUE(questions_holding(root, *s).empty()) << item.id << " is listed beside its question";
        auto again = approve_one(root, *s, scanned->index);
        ASSERT_TRUE(again) << item.id << ": " << again.error();
      }

      EXPECT_TRUE(store::list_inbox_candidates(root)->empty());
      // A later start, a day on: what the killed run left is swept.
      const fs::path staging = root / store::kStagingDir;
      if (fs::exists(staging)) leftovers += test_support::names_in(staging).size();
      const auto later = std::chrono::system_clock::now() + std::chrono::hours(48);
      store::sweep_orphan_staging_dirs(root, later, later - std::chrono::hours(1));
      EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging))
          << "left in the staging folder: " << fmt::format("{}", fmt::join(test_support::names_in(staging), ", "));
      for (const Staged& s : batch()) {
        SCOPED_TRACE(s.item_id);
        const std::vector<std::string> holders = questions_holding(root, s);
        ASSERT_EQ(holders.size(), 1u) << "the candidate is in the library " << holders.size() << " times";
        const fs::path assets = root / "items" / (holders.front() + ".q") / "assets";
        for (const auto& [name, bytes] : s.images) {
          if (name.ends_with(".mp4")) {
            EXPECT_TRUE(fs::exists(assets / (name + ".mediaref"))) << name;
          } else {
            EXPECT_EQ(read_bytes(assets / name), bytes) << name;
          }
        }
        EXPECT_TRUE(scanned->index.src_file_for_qid(holders.front()).value()) << "not indexed";
      }
      EXPECT_EQ(read_bytes(root / "items" / "taken.q" / "source.lrq"), question_text("taken", "一道老题。"));
      if (::testing::Test::HasFailure()) return;
      fs::remove_all(root);
    }
  }
  EXPECT_GE(kills, least_kills) << "the batches passed fewer durable steps than expected";
  std::printf("killed %d times, at every durable step of the batch in %zu orders; %zu leftover folders swept\n", kills,
              batch().size(), leftovers);
}

TEST(ApprovalKills, OneByOneEveryCandidateEndsInTheLibraryExactlyOnce) {
  kill_at_every_step(
      [](const fs::path& root, const std::vector<const Staged*>& order, index::Index& idx) {
        for (const Staged* s : order)
          if (!approve_one(root, *s, idx)) return false;
        return true;
      },
      200);
}

// 导入所选's batch, each of its phases over the whole batch (no pool: one
// after another, so that a kill meets every step in a known order): the one
// whose id is taken fails in it, to be approved with a new id afterwards.
TEST(ApprovalKills, InABatchEveryCandidateEndsInTheLibraryExactlyOnce) {
  kill_at_every_step(
      [](const fs::path& root, const std::vector<const Staged*>& order, index::Index& idx) {
        std::vector<std::string> ids;
        for (const Staged* s : order) ids.push_back(s->item_id);
        auto turn = take_approval_turn(root, os::monotonic_now());
        PoisonMutex<std::optional<index::Index>> slot(std::move(idx));
        plugin::PassThroughHooks hooks;
        auto out = turn ? approve_many(root, ids, slot, ApproveRun{.hooks = &hooks}, *turn)
                        : Result<ApproveManyOutcome, AppError>(fail(to_app_error(std::move(turn).error())));
        return out && out->failed.size() == 1 && out->failed[0].item_id == "cand-taken";
      },
      170);
}

}  // namespace
}  // namespace lorvix::import::approve
