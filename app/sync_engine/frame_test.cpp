// The common steps of the sync commands: the library argument, the two
// try-locks, and the library-metadata refresh against the fake.
#include "app/sync_engine/frame.hpp"

#include <gtest/gtest.h>

#include "app/sync_engine/test_env.hpp"
#include "app/cloud_sync/sync_error.hpp"

namespace lorvix::cloud_sync::engine_test {
namespace {

using testing::Fault;
using testing::Op;

// Blank and unusable paths fail with different texts, and both texts carry the task name given by
// the caller.
TEST(SyncFrame, LongTaskInput) {
  test_support::TempDir dir;
  write_bytes(dir / "file.txt", "x");
  // Whitespace alone counts as a missing argument, the same as an empty string.
  for (std::string blank : {"", "   ", "\t\n"}) {
    auto r = commands::validate_long_task_input("cloud_sync_push", blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), commands::kInvalidInput);
    EXPECT_EQ(r.error().as<error::Command>()->detail, "任务 cloud_sync_push 字段 library_path 缺失：必须提供题库目录");
  }
  // The last case puts a blank before a folder that exists. It is refused, so the path is used as
  // given rather than trimmed, and the message quotes it with the blank.
  for (const std::string& bad : {(dir / "file.txt").string(), (dir / "missing").string(), " " + dir.path().string()}) {
    auto r = commands::validate_long_task_input("cloud_sync_pull", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().as<error::Command>()->detail,
              "任务 cloud_sync_pull 字段 library_path 无效：目录不存在或不是目录 (" + bad + ")");
  }
  EXPECT_EQ(commands::validate_long_task_input("t", dir.path().string()).value(), dir.path());
}

// A record of a question passed over names any error's words: a file event
// or a panic as well as a command error.
TEST(SyncFrame, TheDetailOfEveryKindOfError) {
  using commands::detail_of;
  using commands::io_error;
  // The code that io_error adds stays out of the detail; only the text passed in comes back.
  EXPECT_EQ(detail_of(io_error("写 a 失败：x")), "写 a 失败：x");
  EXPECT_EQ(detail_of(AppError::file_event(error::FileEventKind::DiskFull, "/lib/a", "E-FILE-DISKFULL", "磁盘已满")),
            "磁盘已满");
  // A panic has no separate detail field, so its one-line text is expected, prefix included.
  EXPECT_EQ(detail_of(AppError{error::Panic{"boom", std::nullopt, std::nullopt}}), "panic: boom");
}

TEST(SyncFrame, TryLocksNeverWait) {
  // The guard lives inside the result, so the lock stays taken until the explicit unlock below.
  auto push = commands::try_take(commands::sync_push_lock());
  ASSERT_TRUE(push);
  auto second = commands::try_take(commands::sync_push_lock());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), commands::kInProgress);
  EXPECT_EQ(second.error().as<error::Command>()->detail, commands::kInProgressText);
  EXPECT_TRUE(commands::try_take(commands::sync_pull_lock())) << "a pull may run beside a push";
  push->unlock();
  // This guard is a temporary and gives the lock back at the end of the statement, leaving the
  // process-wide lock free for later tests.
  EXPECT_TRUE(commands::try_take(commands::sync_push_lock()));
}

class LibraryMetaRefresh : public SyncEnv {
 protected:
  library::LibraryMeta meta() { return *library::read_library(root); }
  Result<void, AppError> refresh(const library::LibraryMeta& m) {
    return commands::sync_library_meta_if_changed(api, m, db);
  }
  // Counts requests that reached the fake, refused ones included.
  std::size_t sent() const { return fake.requests(Op::register_library).size(); }

  // Initialized after the base fixture is constructed, so open() can rely on what that constructor
  // set up.
  db::SyncDb db = open();
};

// Blanks around subject and stage are trimmed before the signature; the
// name is signed as stored.
TEST_F(LibraryMetaRefresh, SendsOnlyWhatChanged) {
  // The database holds no signature yet, so the first refresh must send; the second, with the same
  // metadata, finds its signature stored and sends nothing.
  auto m = meta();
  ASSERT_TRUE(refresh(m));
  ASSERT_EQ(sent(), 1u);
  auto reg = fake.registration(uuid).value();
  EXPECT_EQ(reg.device_id, "device-a");
  EXPECT_EQ(reg.subject, "数学");
  EXPECT_FALSE(reg.organization_id);
  ASSERT_TRUE(refresh(m));
  EXPECT_EQ(sent(), 1u);

  m.subject = "  数学 ";
  m.stage = "高中\t";
  ASSERT_TRUE(refresh(m));
  EXPECT_EQ(sent(), 1u) << "blanks around subject and stage send nothing";
  m.name = " 测试库";
  ASSERT_TRUE(refresh(m));
  EXPECT_EQ(sent(), 2u) << "blanks around the name do";

  fake.add_organization("teacher", {.organization_id = "org-1", .name = "一中", .role = "owner",
                                    .subjects = {{.subject_id = "sub-1", .title = "数学", .code = "math"}}});
  ASSERT_TRUE(db.bind_graph_scope("org-1", "sub-1"));
  // The changed stage alone makes the signature differ, so a request goes out and the registration
  // read below shows the binding.
  m.stage = "初中";
  auto bound = refresh(m);
  ASSERT_TRUE(bound) << bound.error().to_string();
  reg = fake.registration(uuid).value();
  EXPECT_EQ(reg.organization_id, "org-1") << "the stored binding goes along";
  EXPECT_EQ(reg.subject_id, "sub-1");
}

TEST_F(LibraryMetaRefresh, ARefusedRefreshLeavesTheSignatureForTheNextPush) {
  auto m = meta();
  // The fault answers one request only; the retry further down gets through without clearing it.
  fake.fault(Op::register_library, Fault::answer(426, "too old"));
  auto r = refresh(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kSyncClientTooOld);
  // The signature is stored only after the service accepts. Stored earlier, it would make the
  // retry look unchanged and the metadata would stay unsent.
  EXPECT_FALSE(db.meta_get("lib_meta_sig").value());
  ASSERT_TRUE(refresh(m));
  EXPECT_EQ(sent(), 2u);
  EXPECT_TRUE(db.meta_get("lib_meta_sig").value());
}

}  // namespace
}  // namespace lorvix::cloud_sync::engine_test
