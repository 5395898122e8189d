// migrate-library end to end: the built lorvix on a copy of the 0.1 fixture
// library, in text and JSON, a second run, a held lock and bad arguments.
#include "cli/cmd_migrate_library.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/process_lock.hpp"
#include "cli/cli_test_fixture.hpp"

namespace lorvix::cmd_migrate_library {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Copies the 0.1 fixture library into the test's work folder, runs `lorvix migrate-library` on the
// copy and inspects the folders left beside it. snapshot records a tree so that it can be compared
// before and after a run, and backup_of finds the folder in which the old library was kept. The
// tests cover a text run, a JSON run, a lock held by the test process, and wrong arguments or
// paths.
const fs::path kFixture = fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/legacy-library";

// Every path below `dir` with its bytes, for before/after comparisons.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string bytes = e.is_regular_file() ? testing::CliTest::read_file(e.path()).value_or("") : "<dir>";
    // Paths are stored relative to dir, so a library and its renamed backup give equal snapshots.
    // Folders are listed as well, so an empty one that disappears is noticed.
    out.emplace_back(e.path().lexically_relative(dir).string(), bytes);
  }
  // Directory iteration has no fixed order, so two snapshots are comparable only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

class MigrateLibraryCli : public testing::CliTest {
 protected:
  // The program prints resolved paths, so the copy's path is resolved here too; a symlink above
  // root_ would otherwise break the text comparisons.
  fs::path copy_fixture(const std::string& name) {
    fs::path lib = root_ / "work" / name;
    fs::copy(kFixture, lib, fs::copy_options::recursive);
    return fs::canonical(lib);
  }
  // The part of the name after the prefix is not known to the test, so the folder is found by its
  // start. An empty path means there is no backup.
  fs::path backup_of(const fs::path& lib) {
    for (const auto& e : fs::directory_iterator(lib.parent_path()))
      if (e.path().filename().string().starts_with(lib.filename().string() + ".v0.1-backup-")) return e.path();
    return {};
  }
};

TEST_F(MigrateLibraryCli, TextRunMigratesThenReportsNothingToDo) {
  const fs::path lib = copy_fixture("旧库");
  const auto before = snapshot(lib);
  // The name is relative and not ASCII, so this run also shows that it is resolved and printed
  // back unharmed.
  auto r = lorvix({"migrate-library", "旧库"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path native = lib.parent_path() / "旧库.library";
  const fs::path backup = backup_of(lib);
  ASSERT_FALSE(backup.empty());
  // Just the beginning is compared, because warning lines may follow the hint.
  EXPECT_TRUE(r.out.starts_with(fmt::format(
      "迁移完成：3 道题，新路径 {}，备份在 {}\n"
      "提示：如果你用 `lorvix config` 设置过默认库路径，记得更新为新路径（`lorvix config set default_lib <新路径>`）\n",
      native.string(), backup.string())))
      << r.out;
  // The backup must be the old library byte for byte, which shows that the conversion did not
  // alter the original.
  EXPECT_EQ(snapshot(backup), before);
  // Offset 4 means that schema is the first key in an indented file: the brace, the newline and
  // two spaces come before it.
  EXPECT_EQ(testing::CliTest::read_file(native / ".lorvixlib")->find("\"schema\": \"0.2\""), 4u);
  EXPECT_TRUE(fs::exists(native / "folders.json"));
  EXPECT_TRUE(fs::exists(native / "shared/media/ab/abcdef012345.png"));
  // Each exists() adds 0 or 1, so these end up as the number of questions with a source file and
  // the number with a picture.
  std::size_t questions = 0, pictures = 0;
  for (const auto& e : fs::directory_iterator(native / "items")) {
    questions += fs::exists(e.path() / "source.lrq");
    pictures += fs::exists(e.path() / "assets/fig.png");
  }
  EXPECT_EQ(questions, 3u);
  EXPECT_EQ(pictures, 1u);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(native / ".index/lib.db"));  // rebuilt after the swap

  auto again = lorvix({"migrate-library", native.string()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, native.string() + " 已是 0.2 原生库，无需迁移\n");
  EXPECT_FALSE(fs::exists(native.parent_path() / ".旧库.library.migrate.lock"));  // no lock was taken
}

TEST_F(MigrateLibraryCli, JsonRunListsTheReportInKeyOrder) {
  const fs::path lib = copy_fixture("lib");
  auto r = lorvix({"migrate-library", lib.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One newline means the report is a single line, warnings included.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  // Parsing into ordered_json keeps the keys as printed. Plain json would sort them, and the order
  // check below could not fail.
  auto j = ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backupPath", "migrated", "newLibRoot", "questionsProcessed", "warnings"}));
  EXPECT_EQ(j["backupPath"], backup_of(lib).string());
  EXPECT_EQ(j["migrated"], true);
  EXPECT_EQ(j["newLibRoot"], (lib.parent_path() / "lib.library").string());
  EXPECT_EQ(j["questionsProcessed"], 3);
  EXPECT_TRUE(j["warnings"].is_array());

  // The flag stands before the path this time; its position does not matter.
  auto again = lorvix({"migrate-library", "--json", j["newLibRoot"].get<std::string>()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "{\"migrated\":false}\n");
}

TEST_F(MigrateLibraryCli, HeldLockFailsAndLeavesTheLibraryUntouched) {
  const fs::path lib = copy_fixture("lib");
  const auto before = snapshot(lib);
  // The lock file lies beside the library, named after it with a leading dot. held has to live
  // until the end of the test, so that both runs find the lock taken.
  auto held = process_lock::try_lock_file(lib.parent_path() / ".lib.migrate.lock").value();
  // The call can succeed without getting the lock, so the state is checked separately.
  ASSERT_EQ(held.state, process_lock::LockState::acquired);

  auto r = lorvix({"migrate-library", lib.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(library_migrate::kBusy) + "\n");
  auto j = lorvix({"migrate-library", lib.string(), "--json"});
  EXPECT_EQ(j.status, 1);
  // A busy lock needs no repair by hand, so recoveryRequired is false and the status is 1, not 2.
  EXPECT_EQ(j.err, ordered_json({{"error", library_migrate::kBusy}, {"recoveryRequired", false}}).dump() + "\n");
  EXPECT_EQ(snapshot(lib), before);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(lib.parent_path())) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  // Neither a half-made new library nor a backup may remain beside the original.
  EXPECT_EQ(beside, (std::vector<std::string>{".lib.migrate.lock", "lib"}));
}

TEST_F(MigrateLibraryCli, ArgumentAndPathErrors) {
  fs::create_directories(root_ / "work/plain");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The folders a and b do not exist, yet the messages are about the arguments, so those are
  // checked before the disk is looked at. With --json alone, the usage text itself arrives as
  // JSON.
  const std::vector<Case> cases = {
      {{"migrate-library"}, "用法：lorvix migrate-library <路径> [--json]\n"},
      {{"migrate-library", "--json"}, "{\"error\":\"用法：lorvix migrate-library <路径> [--json]\"}\n"},
      {{"migrate-library", "a", "b"}, "只能指定一个库路径，收到多个：b\n"},
      {{"migrate-library", "a", "--force"}, "未知参数：--force\n"},
      {{"migrate-library", "missing"}, "目录不存在或无法访问：missing（系统错误 2：No such file or directory）\n"},
  };
  for (const Case& c : cases) {
    auto r = lorvix(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A folder without a marker goes to the migration, which fails on reading it.
  auto r = lorvix({"migrate-library", "plain", "--json"});
  EXPECT_EQ(r.status, 1);
  auto j = ordered_json::parse(r.err);
  EXPECT_EQ(j["recoveryRequired"], false);
  // The message names the resolved path, because run passes the canonical root on to the
  // migration.
  EXPECT_EQ(j["error"], "不是题库目录（缺 .lorvixlib）：" + fs::canonical(root_ / "work/plain").string());
}

}  // namespace
}  // namespace lorvix::cmd_migrate_library
