// Cloud conflicts through the command table, on a real library loaded in
// SearchState and its real sync database: the listing, each choice written
// and re-indexed, and the refusals that must leave everything as it was.
#include "app/sync_engine/conflicts.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/base/os/unique_fd.hpp"
#include "app/command_table/all.hpp"
#include "app/commands/registry.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/write_lock.hpp"
#include "app/storage/save.hpp"
#include "app/sync_engine/pull.hpp"
#include "app/sync_engine/push.hpp"
#include "app/sync_engine/test_env.hpp"

namespace lorvix::cloud_sync::engine_test {
namespace {

using nlohmann::json;

// Both names contain kCopyMark and start with digit runs of equal width, so byte order of the
// names is also their age order. Changing the width of one would change which copy counts as the
// newest.
constexpr std::string_view kOlder = "00000001700000000000-source (云端冲突副本).lrq";
constexpr std::string_view kNewer = "00000001700000009999-source (云端冲突副本).lrq";

// Brings up the command table, two added questions and a library push, so that q-a has a sync
// record before a test starts. The order in the constructor matters: the push needs the questions,
// `cloud_a` comes from the record the push wrote, and load() indexes the finished library.
class CloudConflicts : public SyncEnv {
 protected:
  CloudConflicts() {
    lorvix::commands::register_all_commands(registry);
    states.emplace<commands::SyncPaths>(paths());
    states.emplace<SearchState>();
    add("q-a", "本地的题干。");
    add("q-b");
    auto db = open();
    auto pushed = push::push_library(api, uuid, *device, root, db);
    EXPECT_TRUE(pushed) << pushed.error().to_string();
    cloud_a = state_of("q-a").cloud_uuid;
    load();
  }

  // A failed lookup is reported and yields a blank state, so the caller goes on with empty fields
  // instead of dereferencing a missing row.
  db::SyncState state_of(std::string_view qid) {
    auto db = open();
    auto row = db.get_state(qid);
    EXPECT_TRUE(row && *row) << qid;
    return row && *row ? **row : db::SyncState{};
  }
  // ASSERT leaves this helper alone, not the test that called it; after a failed scan the index
  // simply stays as it was.
  void load() {
    auto scanned = scan_cmds::build_index(root);
    ASSERT_TRUE(scanned) << scanned.error();
    auto guard = search().index.lock();
    **guard = std::move(scanned->index);
  }
  void unload() { **search().index.lock() = std::nullopt; }
  SearchState& search() { return *states.find<SearchState>(); }

  fs::path folder(std::string_view cloud) const { return root / ".index" / "sync-conflicts" / std::string(cloud); }
  // What a pull leaves, with the copy's name fixed so that two can be ordered.
  void leave_conflict(std::string_view theirs_body, std::string_view merged, std::string_view name = kOlder) {
    // `theirs_body` is wrapped into a full question by source(), while `merged` is written as
    // given, so a caller that means to resolve with "merged" has to pass a whole file.
    const fs::path dir = folder(cloud_a);
    write_bytes(dir / "mine.lrq", read_bytes(item("q-a")));
    write_bytes(dir / "theirs.lrq", source("q-a", theirs_body));
    write_bytes(dir / std::string(name), std::string(merged));
  }

  Result<json, lorvix::commands::Failure> call(std::string_view name, json args = json::object()) {
    lorvix::commands::AppHandle app{states, nullptr};
    return registry.invoke(name, lorvix::commands::Payload{std::move(args)}, app);
  }
  json list() {
    // Gives a null JSON on failure, which differs from the empty array expected when there are no
    // conflicts.
    auto r = call("cloud_sync_list_conflicts");
    EXPECT_TRUE(r) << r.error().payload().dump();
    return r ? *r : json();
  }
  Result<json, lorvix::commands::Failure> resolve(std::string_view cloud, std::string_view choice) {
    return call("cloud_sync_resolve_conflict", {{"cloudUuid", cloud}, {"choice", choice}});
  }
  // The qids whose indexed text holds `needle`.
  std::vector<std::string> indexed_with(std::string_view needle) {
    // Needs a loaded library, since the optional index is dereferenced unchecked. The lock is held
    // until the rows are copied out. A step that fails ends the loop like the last row does, so it
    // shows up as a shorter list in the caller's comparison.
    auto guard = search().index.lock();
    auto stmt = (**guard)->conn().prepare("SELECT qid FROM docs WHERE instr(raw, ?1) > 0 ORDER BY qid");
    EXPECT_TRUE(stmt->bind(1, needle));
    std::vector<std::string> out;
    while (true) {
      auto step = stmt->step();
      if (!step || *step != sqlite::Step::row) break;
      out.push_back(stmt->column_text(0));
    }
    return out;
  }
  std::size_t backups_of(std::string_view qid) {
    std::error_code ec;
    std::size_t n = 0;
    // A question without backups may have no folder: opening it then sets `ec`, the loop does not
    // run and the count is 0.
    for (auto it = fs::directory_iterator(save::backup_dir(root, qid), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }

  lorvix::commands::Registry registry;
  lorvix::commands::StateRegistry states;
  std::string cloud_a;
};

TEST_F(CloudConflicts, ListingReadsWhatPullsLeave) {
  EXPECT_EQ(list(), json::array()) << "no conflicts folder";

  const fs::path dir = folder(cloud_a);
  // Bare letters are enough here because listing returns the texts without linting them.
  write_bytes(dir / "mine.lrq", "m");
  write_bytes(dir / "theirs.lrq", "t");
  EXPECT_EQ(list(), json::array()) << "mine and theirs alone are no conflict";

  // The newer copy is written first, so the expected older-then-newer order has to come from
  // sorting and not from the order of creation.
  write_bytes(dir / std::string(kNewer), "new");
  write_bytes(dir / std::string(kOlder), "old");
  write_bytes(root / ".index/sync-conflicts/stray.txt", "x");
  // The bytes FF FE are not valid UTF-8, so `merged` must be null while the entry itself stays
  // listed. The folder has no sync record either, hence the null `localQid`.
  write_bytes(folder("unknown-cloud") / std::string(kOlder), "\xff\xfe");
  json want = json::array();
  want.push_back({{"cloudUuid", cloud_a}, {"localQid", "q-a"},
                  {"copyRel", ".index/sync-conflicts/" + cloud_a + "/" + std::string(kOlder)},
                  {"mine", "m"}, {"theirs", "t"}, {"merged", "old"}});
  // A folder yields one entry per merged copy; the two share `mine` and `theirs` and differ in
  // `copyRel` and `merged`.
  want.push_back(want[0]);
  want[1]["copyRel"] = ".index/sync-conflicts/" + cloud_a + "/" + std::string(kNewer);
  want[1]["merged"] = "new";
  want.push_back({{"cloudUuid", "unknown-cloud"}, {"localQid", nullptr},
                  {"copyRel", ".index/sync-conflicts/unknown-cloud/" + std::string(kOlder)},
                  {"mine", nullptr}, {"theirs", nullptr}, {"merged", nullptr}});
  EXPECT_EQ(list(), want);
  // The compact dump opens with `[{`, so offset 2 is the opening quote of the first key.
  EXPECT_EQ(list().dump().find("\"cloudUuid\""), 2u) << "keys in order";

  // A missing side turns null by itself and does not take the entry or the other side with it.
  fs::remove(dir / "theirs.lrq");
  fs::create_directory_symlink(dir, root / ".index/sync-conflicts/linked");
  for (const auto& c : list()) {
    EXPECT_NE(c["cloudUuid"], "linked");
    if (c["cloudUuid"] == cloud_a) {
      EXPECT_TRUE(c["theirs"].is_null() && c["mine"] == "m");
    }
  }

  // No link is followed at any level: a text beyond one is never read.
  const fs::path outside = this->dir / "outside";
  write_bytes(outside / "secret.lrq", "外面的文字");
  write_bytes(outside / "folder" / std::string(kOlder), "外面的副本");
  fs::remove(dir / std::string(kNewer));
  // A link cannot be created over an existing file, so it is made under a spare name and renamed
  // over mine.lrq; rename replaces the entry itself. The newer copy was removed beforehand for the
  // same reason.
  fs::create_symlink(outside / "secret.lrq", dir / "mine.lrq.tmp");
  fs::rename(dir / "mine.lrq.tmp", dir / "mine.lrq");
  fs::create_symlink(outside / "secret.lrq", dir / std::string(kNewer));
  fs::create_directory_symlink(outside / "folder", folder("linked-cloud"));
  auto listed = list();
  EXPECT_EQ(listed.dump().find("外面"), std::string::npos) << listed.dump();
  // The three entries are cloud_a's older copy, cloud_a's linked newer copy and the one of
  // unknown-cloud. The folder linked-cloud adds none.
  ASSERT_EQ(listed.size(), 3u) << "a linked copy is still listed, without its text: " << listed.dump();
  EXPECT_TRUE(listed[0]["mine"].is_null());
  EXPECT_TRUE(listed[1]["merged"].is_null());
  // The real folder is moved out with its contents and linked back in its old place, so the empty
  // listing below can come from nothing but the link.
  fs::rename(root / ".index/sync-conflicts", outside / "conflicts");
  fs::create_directory_symlink(outside / "conflicts", root / ".index/sync-conflicts");
  EXPECT_EQ(list(), json::array()) << "a linked conflicts folder lists nothing";
}

TEST_F(CloudConflicts, ListingRefusesWithoutALoadedLibrary) {
  // A conflict is left on disk first, so the refusal cannot be confused with having nothing to
  // list.
  leave_conflict("云端", "合并");
  unload();
  auto r = call("cloud_sync_list_conflicts");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload()["detail"], "题库尚未加载");
  EXPECT_EQ(r.error().payload()["messageKey"], "errors.cmd.io");
}

TEST_F(CloudConflicts, EachChoiceWritesIndexesAndClears) {
  const std::string original = read_bytes(item("q-a"));
  struct Case {
    std::string choice;
    std::string written;
  };
  const std::vector<Case> cases = {{"mine", original},
                                   {"theirs", source("q-a", "云端的题干。")},
                                   {"merged", source("q-a", "较新的合并。")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    // The previous round rewrote the question and removed the conflict folder, so both are put
    // back before the next choice.
    write_bytes(item("q-a"), original);
    leave_conflict("云端的题干。", source("q-a", "较早的合并。"), kOlder);
    // The two copies carry different texts: the "merged" case passes only if the newest one by
    // name was taken.
    write_bytes(folder(cloud_a) / std::string(kNewer), source("q-a", "较新的合并。"));
    {
      auto db = open();
      // Sets the stamp back to 1, so a fresh one is recognised by being greater, even if push and
      // resolution fall within the same second.
      ASSERT_TRUE(db.touch_state_synced_at(cloud_a, 1));
    }
    // Backups pile up over the rounds, so the growth is checked and not the total. It is one for
    // "mine" as well, although that choice writes back the text the file already has.
    const std::size_t backups = backups_of("q-a");

    auto r = resolve(cloud_a, c.choice);
    ASSERT_TRUE(r) << r.error().payload().dump();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(read_bytes(item("q-a")), c.written);
    EXPECT_EQ(backups_of("q-a"), backups + 1);
    EXPECT_FALSE(fs::exists(folder(cloud_a)));
    EXPECT_GT(state_of("q-a").synced_at, 1);
    EXPECT_EQ(list(), json::array());
    const std::string body = c.choice == "mine" ? "本地的题干。" : c.choice == "theirs" ? "云端的题干。" : "较新的合并。";
    // The texts of "theirs" and "merged" did not exist when the library was loaded, so finding
    // them in the index shows that the question was indexed again.
    EXPECT_EQ(indexed_with(body), std::vector<std::string>{"q-a"});
  }
}

TEST_F(CloudConflicts, RefusalsChangeNothing) {
  leave_conflict("云端的题干。", source("q-a", "合并。"));
  // This folder holds a copy of a full question, so what is left to refuse is the missing sync
  // record.
  write_bytes(folder("no-record") / std::string(kOlder), source("q-a"));
  const std::string original = read_bytes(item("q-a"));
  const std::int64_t stamp = state_of("q-a").synced_at;
  // Created unlocked; the "sync lock held" case locks it around its call. The resolution runs on
  // this same thread, so it has to refuse at once: waiting for the lock would hang the test.
  auto db_lock = std::unique_lock(commands::sync_pull_lock(), std::defer_lock);

  struct Case {
    std::string name, cloud, choice, code, detail;
    std::function<void()> before = [] {};
    std::function<void()> after = [] {};
  };
  const std::string broken = "%LORVIX-META v=0.1\n% id: q-a\n% type: 解答题\n";
  // `detail` is compared as a prefix, so the cases that give "" check the code alone. The lambdas
  // refer to locals declared above, which therefore have to outlive the table.
  const std::vector<Case> cases = {
      {"upper case", "ABC", "theirs", "E-CMD-SYNC-INVALID-ID", "\"ABC\"："},
      {"slash", "a/b", "theirs", "E-CMD-SYNC-INVALID-ID", "\"a/b\"："},
      {"dots", "..", "theirs", "E-CMD-SYNC-INVALID-ID", "\"..\"："},
      {"too long", std::string(65, 'a'), "theirs", "E-CMD-SYNC-INVALID-ID", "\"" + std::string(65, 'a') + "\"："},
      {"no record", "no-record", "theirs", "E-CMD-IO", "账本里没有 no-record 的同步状态"},
      {"wrong case", cloud_a, "Theirs", "E-CMD-IO", "未知选择 \"Theirs\"（应为 mine/theirs/merged）"},
      {"empty choice", cloud_a, "", "E-CMD-IO", "未知选择 \"\"（应为 mine/theirs/merged）"},
      {"lint error", cloud_a, "theirs", "E-CMD-IO", "校验失败，拒绝写入：",
       [&] { write_bytes(folder(cloud_a) / "theirs.lrq", broken); },
       [&] { write_bytes(folder(cloud_a) / "theirs.lrq", source("q-a", "云端的题干。")); }},
      {"sync lock held", cloud_a, "theirs", "E-CMD-SYNC-IN-PROGRESS", "已有一轮同步正在进行",
       [&] { db_lock.lock(); }, [&] { db_lock.unlock(); }},
      {"write lock poisoned", cloud_a, "theirs", "E-CMD-LOCK", "",
       [] {
         // Throwing while the guard is alive destroys it during unwinding, which is what poisons
         // the lock. The exception is dropped here, and `after` clears the poison for the next
         // case.
         try {
           auto g = index::library_write_lock().lock();
           throw 1;
         } catch (int) {
         }
       },
       [] { index::library_write_lock().clear_poison(); }},
      {"index poisoned", cloud_a, "theirs", "E-CMD-LOCK", "",
       [&] {
         try {
           auto g = search().index.lock();
           throw 1;
         } catch (int) {
         }
       },
       [&] { search().index.clear_poison(); }},
      {"not loaded", cloud_a, "theirs", "E-CMD-IO", "题库尚未加载", [&] { unload(); }, [&] { load(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto r = resolve(c.cloud, c.choice);
    // State is restored before the assertions, because a failing ASSERT leaves the test at once
    // and the checks below read the library and its database again.
    c.after();
    ASSERT_FALSE(r);
    const json e = r.error().payload();
    EXPECT_EQ(e["code"], c.code);
    EXPECT_TRUE(e["detail"].get<std::string>().starts_with(c.detail)) << e.dump();
    EXPECT_EQ(read_bytes(item("q-a")), original);
    EXPECT_TRUE(fs::exists(folder(cloud_a) / std::string(kOlder)));
    EXPECT_EQ(state_of("q-a").synced_at, stamp);
    // Zero backups shows that the refusal came before the write path had begun to save the old
    // text.
    EXPECT_EQ(backups_of("q-a"), 0u);
  }

  // No copy: refused for every choice, "mine" too.
  fs::remove(folder(cloud_a) / std::string(kOlder));
  // mine.lrq and theirs.lrq are still in the folder, so it is the missing merged copy that makes
  // the conflict count as gone.
  for (std::string choice : {"mine", "theirs", "merged"}) {
    auto r = resolve(cloud_a, choice);
    ASSERT_FALSE(r) << choice;
    EXPECT_EQ(r.error().payload()["detail"], "没有找到 " + cloud_a + " 的冲突副本（可能已解决）");
  }
  // With the folder itself gone the failure moves one step earlier, to reading the directory, and
  // the message changes with it.
  fs::remove_all(folder(cloud_a));
  auto gone = resolve(cloud_a, "mine");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().payload()["detail"].get<std::string>().starts_with("读冲突副本目录失败：")) << gone.error().payload();
  EXPECT_EQ(read_bytes(item("q-a")), original);
}

// Makes removal of `file` fail until the guard ends: a read-only folder for
// a user, an immutable file for root (who ignores folder modes).
class Pinned {
 public:
  explicit Pinned(fs::path file) : file_(std::move(file)) {
    // Removing a file needs write permission on its folder, not on the file, so the mode of the
    // parent is what changes.
    if (geteuid() != 0) {
      ok_ = ::chmod(file_.parent_path().c_str(), 0555) == 0;
      return;
    }
    os::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    // Reads the present flags and adds one bit, so the others are kept. The && chain stops at the
    // first failure and leaves `ok_` false, for instance on a file system without these flags; the
    // test then skips.
    ok_ = fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0);
  }
  // Undoes the pin so that the files can be deleted afterwards. It runs even when pinning failed;
  // clearing a bit that is not set writes the same flags back.
  ~Pinned() {
    if (geteuid() != 0) {
      ::chmod(file_.parent_path().c_str(), 0755);
      return;
    }
    os::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    }
  }
  // A copy would lift the pin when the first of the two objects ended.
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path file_;
  bool ok_ = false;
};

TEST_F(CloudConflicts, AFolderThatStaysStillResolves) {
  leave_conflict("云端的题干。", source("q-a", "合并。"));
  // Has to follow leave_conflict(), which writes into the folder being pinned. As a local it ends
  // before the fixture does, so the pin is gone by teardown.
  Pinned pinned(folder(cloud_a) / std::string(kOlder));
  if (!pinned.ok()) GTEST_SKIP() << "this file system cannot pin a file";
  auto r = resolve(cloud_a, "theirs");
  // Failing to remove the folder does not fail the resolution: the chosen text is already in the
  // question's file.
  ASSERT_TRUE(r) << r.error().payload().dump();
  EXPECT_EQ(read_bytes(item("q-a")), source("q-a", "云端的题干。"));
  EXPECT_EQ(list().size(), 1u) << "the conflict stays listed";
}

}  // namespace
}  // namespace lorvix::cloud_sync::engine_test
