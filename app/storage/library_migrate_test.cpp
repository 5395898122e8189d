// The in-place layout migration on real folders: the swap, the lock, the
// roll-back, recovery of interrupted runs and validation.
#include "app/storage/library_migrate.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/storage/folders.hpp"
#include "app/storage/library_migrate_test_support.hpp"
#include "app/storage/test_support.hpp"

namespace lorvix::library_migrate {
namespace {

using storage_test::names_in;
using storage_test::read_bytes;
using storage_test::TempDir;
using storage_test::write_bytes;

const fs::path kFixture = fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/legacy-library";

using migrate_test::marker;

std::string question(std::string_view id) { return migrate_test::old_question(id); }

// A library folder `name` in the scratch folder with a 0.1 marker.
fs::path old_library(const TempDir& dir, std::string_view name) {
  fs::path lib = dir / std::string(name);
  write_bytes(lib / ".lorvixlib", marker("0.1"));
  return lib;
}

// On a failed run this records the error text and returns an empty result, so the caller carries
// on and its checks compare against empty fields instead of dereferencing a null pointer.
Migrated expect_migrated(const MigrationOutcome& outcome) {
  if (auto* f = std::get_if<Failed>(&outcome)) ADD_FAILURE() << f->error;
  auto* m = std::get_if<Migrated>(&outcome);
  return m ? *m : Migrated{};
}

// The placeholder matches no expected message, so a run that unexpectedly succeeds shows up as a
// readable mismatch.
std::string failure(const MigrationOutcome& outcome) {
  auto* f = std::get_if<Failed>(&outcome);
  return f ? f->error.text() : "<not failed>";
}

TEST(LibraryMigrate, FixtureBecomesANativeLibraryBesideItsBackup) {
  TempDir dir;
  const fs::path lib = dir / "旧库";
  // The run renames the library folder itself, so it works on a copy and the fixture stays as it
  // was for the byte comparison below.
  fs::copy(kFixture, lib, fs::copy_options::recursive);

  const Migrated m = expect_migrated(migrate_and_swap(lib));
  EXPECT_EQ(m.native_path, dir / "旧库.library");
  EXPECT_EQ(m.questions, 3u);
  EXPECT_TRUE(m.backup_path.filename().string().starts_with("旧库.v0.1-backup-"));
  EXPECT_FALSE(fs::exists(lib));
  EXPECT_EQ(read_bytes(m.backup_path / "数学/集合.lrq"), read_bytes(kFixture / "数学/集合.lrq"));
  for (const auto& name : names_in(dir.path())) EXPECT_EQ(name.find(".migrating-"), std::string::npos) << name;

  auto meta = library::read_library(m.native_path);
  ASSERT_TRUE(meta.has_value()) << meta.error();
  // The backup still carries the old marker. Raising only its schema and then comparing whole
  // values shows that the id, name, uuid and the other fields crossed over unchanged.
  auto old_meta = library::read_library(m.backup_path).value();
  old_meta.schema = "0.2";
  EXPECT_EQ(*meta, old_meta);

  auto tree = folders::read_folders(m.native_path).value();
  ASSERT_EQ(tree.folders.size(), 2u);
  EXPECT_EQ(tree.folders[0].name, "数学");  // byte order: 数 (E6 95 B0) before 物 (E7 89 A9)
  EXPECT_EQ(tree.folders[0].items.size(), 2u);
  EXPECT_EQ(tree.folders[1].name, "物理");
  ASSERT_EQ(tree.folders[1].items.size(), 1u);
  // A folder lists bare item ids; the item's directory on disk is that id with ".q" appended.
  const fs::path physics = m.native_path / "items" / (tree.folders[1].items[0] + ".q");
  EXPECT_NE(read_bytes(physics / "source.lrq").find("%% subject: 物理\n%%END-META"), std::string::npos);
  EXPECT_EQ(read_bytes(m.native_path / "shared/media/ab/abcdef012345.png"), "shared object");
  EXPECT_FALSE(fs::exists(m.native_path / "README.txt"));

  // The migrated library needs nothing more.
  EXPECT_TRUE(std::holds_alternative<NotNeeded>(migrate_and_swap(m.native_path)));
}

TEST(LibraryMigrate, FolderNamedLibraryIsMigratedIntoItsOwnPath) {
  TempDir dir;
  fs::path lib = old_library(dir, "x.library");
  write_bytes(lib / "a.lrq", question("q-a"));
  const Migrated m = expect_migrated(migrate_and_swap(lib));
  // The name already ends in ".library", so the native path equals the old one. The new library
  // can take it only after the old folder has moved to the backup, whose name keeps the full
  // "x.library".
  EXPECT_EQ(m.native_path, lib);
  EXPECT_EQ(library::read_library(lib).value().schema, "0.2");
  EXPECT_TRUE(m.backup_path.filename().string().starts_with("x.library.v0.1-backup-"));
}

TEST(LibraryMigrate, HeldLockRefusesAndLeavesTheLibraryAlone) {
  TempDir dir;
  fs::path lib = old_library(dir, "lib");
  write_bytes(lib / "a.lrq", question("q-a"));
  {
    auto first = MigrationLock::try_acquire(lib).value();
    ASSERT_TRUE(first.has_value());
    // A second attempt from the same process gives a successful result holding no lock, not an
    // error; migrate_and_swap turns that into kBusy.
    EXPECT_FALSE(MigrationLock::try_acquire(lib).value().has_value());
    EXPECT_EQ(failure(migrate_and_swap(lib)), kBusy);
  }
  // Another process: a second open file description of the lock file.
  auto other = process_lock::try_lock_file(dir / ".lib.migrate.lock").value();
  // The lock is free again only because `first` was destroyed at the end of the block above.
  ASSERT_EQ(other.state, process_lock::LockState::acquired);
  EXPECT_EQ(failure(migrate_and_swap(lib)), kBusy);
  // A refused run stops before it creates a temporary folder or a backup, so the lock file is the
  // only addition.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".lib.migrate.lock", "lib"}));
  EXPECT_EQ(names_in(lib), (std::vector<std::string>{".lorvixlib", "a.lrq"}));
  // Letting go of the lock is enough for the next run, although the lock file itself still exists:
  // the held lock counts, not the file.
  other.lock.reset();
  expect_migrated(migrate_and_swap(lib));
}

TEST(LibraryMigrate, FailedSwapRollsBackOrNamesBothFolders) {
  for (bool rollback_fails : {false, true}) {
    SCOPED_TRACE(rollback_fails);
    TempDir dir;
    fs::path lib = old_library(dir, "lib");
    write_bytes(lib / "a.lrq", question("q-a"));
    int calls = 0;
    auto rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
      ++calls;
      // The moves come in a fixed order: call 1 takes the library to the backup, call 2 brings the
      // new library in, call 3 is the roll-back. Another move made through this hook before them
      // would shift the numbers and fail the wrong step.
      if (calls == 2 || (calls == 3 && rollback_fails)) return std::make_error_code(std::errc::permission_denied);
      return plain_rename(from, to);
    };
    const MigrationOutcome outcome = migrate_and_swap(lib, rename);
    const std::string msg = failure(outcome);
    auto siblings = scan_siblings(lib).value();
    if (!rollback_fails) {
      EXPECT_TRUE(msg.starts_with("E-LIB-MIGRATE-FAILED: 新库换入失败，已回滚：Permission denied")) << msg;
      EXPECT_FALSE(needs_manual_recovery(std::get<Failed>(outcome).error));
      EXPECT_EQ(read_bytes(lib / "a.lrq"), question("q-a"));
      EXPECT_TRUE(siblings.backups.empty());
      EXPECT_TRUE(siblings.tmps.empty());
    } else {
      // With the roll-back failed too, both folders must survive, since the backup is then the
      // only copy of the old content and the message points to both.
      ASSERT_EQ(siblings.backups.size(), 1u);
      ASSERT_EQ(siblings.tmps.size(), 1u);
      EXPECT_EQ(msg, fmt::format("E-LIB-MIGRATE-ROLLBACK-FAILED: 新库换入失败（系统错误 13：Permission denied），"
                                 "回滚也失败（系统错误 13：Permission denied）；库内容现位于备份目录 {}，"
                                 "迁移好的新库仍留在临时目录 {}，需人工恢复",
                                 siblings.backups[0].path.string(), siblings.tmps[0].path.string()));
      EXPECT_TRUE(needs_manual_recovery(std::get<Failed>(outcome).error));
      // The next run finds the interrupted state and puts the library back first.
      EXPECT_EQ(find_interrupted(lib), siblings.backups[0].path);
      expect_migrated(migrate_and_swap(lib));
    }
  }
}

TEST(LibraryMigrate, InterruptedRunIsRestoredFromTheNewestPairedBackup) {
  TempDir dir;
  const fs::path lib = dir / "lib";
  const std::string older = "100-0f6d2c1a-3b4e-4f5a-8c7d-9e0a1b2c3d4e";
  const std::string newer = "200-1f6d2c1a-3b4e-4f5a-8c7d-9e0a1b2c3d4e";
  const std::string unpaired = "300-2f6d2c1a-3b4e-4f5a-8c7d-9e0a1b2c3d4e";
  for (const auto& token : {older, newer, unpaired}) {
    fs::path backup = backup_path_for(lib, token).value();
    write_bytes(backup / ".lorvixlib", marker("0.1"));
    // The first three characters of the token become the question id, for example "q-200", which
    // later tells which backup was moved back.
    write_bytes(backup / "which.lrq", question("q-" + token.substr(0, 3)));
    // A backup counts as interrupted only when a temporary folder with the same token exists.
    // Token 300 is the newest but gets none, so it stands for a finished run and 200 must win over
    // it.
    if (token != unpaired) write_bytes(migrating_tmp_path_for(lib, token).value() / "partial", "x");
  }
  // The suffix is not a valid token, so the sweep must treat this as somebody else's folder.
  write_bytes(dir / "lib.migrating-not-a-token" / "keep", "x");

  EXPECT_EQ(find_interrupted(lib), backup_path_for(lib, newer).value());
  EXPECT_EQ(restore_interrupted(lib), true);
  EXPECT_EQ(read_bytes(lib / "which.lrq"), question("q-200"));
  // The sweep takes the temporary folder of the older run 100 as well, not just the one paired
  // with the restored backup.
  EXPECT_TRUE(scan_siblings(lib).value().tmps.empty());
  EXPECT_TRUE(fs::exists(dir / "lib.migrating-not-a-token/keep"));
  EXPECT_EQ(find_interrupted(lib), std::nullopt);  // the library is back
  EXPECT_EQ(restore_interrupted(lib), false);
}

TEST(LibraryMigrate, ValidationGuardsAgainstLostOrBrokenQuestions) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expect;  // prefix of the failure, or empty for success
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"no meta", {{"a.lrq", "\\begin{question}x\\end{question}\n"}}, "E-LIB-MIGRATE-FAILED: 迁移后校验失败 items/"},
      {"dup id", {{"a.lrq", question("same")}, {"b/a.lrq", question("same")}}, "E-LIB-MIGRATE-FAILED: 迁移后校验失败 items/"},
      {"bad charset only warns", {{"a.lrq", question("Bad_Id")}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path lib = old_library(dir, "lib");
    for (const auto& [rel, text] : c.files) write_bytes(lib / rel, text);
    auto outcome = migrate_and_swap(lib);
    if (c.expect.empty()) {
      const Migrated m = expect_migrated(outcome);
      EXPECT_EQ(m.questions, c.files.size());
      EXPECT_EQ(fs::exists(m.native_path / "folders.json"), !c.files.empty());  // grouped by subject
    } else {
      EXPECT_TRUE(failure(outcome).starts_with(c.expect)) << failure(outcome);
      // Validation runs before the first rename, so a rejected conversion leaves no backup, and
      // its temporary folder is removed.
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".lib.migrate.lock", "lib"}));
    }
  }

  TempDir dir;
  fs::path lib = old_library(dir, "lib");
  // The link points at the library's own parent, so following it would lead back into the library.
  // It yields a warning and no question. Zero questions with a warning blocks the run, whereas the
  // empty library above, with no warning, passes.
  fs::create_directory_symlink(dir.path(), lib / "link");
  EXPECT_TRUE(failure(migrate_and_swap(lib)).starts_with("E-LIB-MIGRATE-FAILED: 迁移后题目数为 0，但迁移过程中产生了 1 条警告"));
}

TEST(LibraryMigrate, WarningsOfBadIdsReachTheOutcome) {
  TempDir dir;
  fs::path lib = old_library(dir, "lib");
  write_bytes(lib / "a.lrq", question("Bad_Id"));
  const Migrated m = expect_migrated(migrate_and_swap(lib));
  ASSERT_FALSE(m.warnings.empty());
  // Conversion warnings come first and lint warnings from validation are appended, so the same bad
  // id appears at both ends of the list.
  EXPECT_TRUE(m.warnings.front().starts_with("META id `Bad_Id` 含非法字符")) << m.warnings.front();
  EXPECT_TRUE(m.warnings.back().starts_with("内容质量警告（不阻塞迁移）items/")) << m.warnings.back();
}

TEST(LibraryMigrate, TokensAndPathRules) {
  // The part before the first dash must be an unsigned 64-bit number, with a leading plus
  // accepted; 18446744073709551616 is 2^64, one too large. The rest may be any of several uuid
  // spellings: plain, without dashes, in braces or as a urn.
  for (auto [token, ok] : std::vector<std::pair<std::string, bool>>{
           {"17-0f6d2c1a-3b4e-4f5a-8c7d-9e0a1b2c3d4e", true},
           {"+17-0f6d2c1a3b4e4f5a8c7d9e0a1b2c3d4e", true},
           {"17-{0f6d2c1a-3b4e-4f5a-8c7d-9e0a1b2c3d4e}", true},
           {"17-urn:uuid:0f6d2c1a-3b4e-4f5a-8c7d-9e0a1b2c3d4e", true},
           {"-0f6d2c1a-3b4e-4f5a-8c7d-9e0a1b2c3d4e", false},
           {"18446744073709551616-0f6d2c1a-3b4e-4f5a-8c7d-9e0a1b2c3d4e", false},
           {"17-not-a-uuid", false},
           {"17", false}}) {
    EXPECT_EQ(is_token(token), ok) << token;
  }
  // Only the seconds are read here; the rest is not checked, so "42-x" gives 42 although it is no
  // valid token.
  EXPECT_EQ(token_epoch("42-x"), 42u);
  EXPECT_EQ(token_epoch("x"), 0u);
  EXPECT_TRUE(is_token(make_token()));
  EXPECT_EQ(native_path_for("/a/b").value(), fs::path("/a/b.library"));
  EXPECT_EQ(native_path_for("/").error(), "库路径没有父目录");
  // A path ending in ".." has no folder name to build the sibling names from, and it gets the same
  // message as a name with the invalid byte 0xFF.
  EXPECT_EQ(native_path_for("/a/..").error(), "库路径文件名非法 UTF-8");
  EXPECT_EQ(native_path_for(std::string("/a/\xff")).error(), "库路径文件名非法 UTF-8");
  EXPECT_EQ(failure(migrate_and_swap("/")), "E-LIB-MIGRATE-FAILED: 库路径没有父目录");
}

}  // namespace
}  // namespace lorvix::library_migrate
