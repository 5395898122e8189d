// The sync database on real files: how open_db names, versions, creates and
// resets it, and what every SyncDb operation reads and writes, with rows
// read all or nothing.
#include "app/sync_engine/db.hpp"

#include <gtest/gtest.h>

#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/test_env.hpp"

namespace lorvix::cloud_sync::engine_test {
namespace {

using db::SyncState;

// Falls back to the full printed error when it is not a Command, so a failed comparison still
// shows what came back.
std::string command_detail(const AppError& e) {
  const auto* c = e.as<error::Command>();
  return c ? c->detail : e.to_string();
}

class OpenDb : public SyncEnv {};

TEST_F(OpenDb, TheUuidFormsNameOneFolderAndABadOneCreatesNothing) {
  // Upper-cased and hyphen-free copies are built from the fixture's own uuid, so that each form
  // below denotes the same value.
  std::string upper = uuid, bare;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char c : uuid)
    if (c != '-') bare.push_back(c);
  // Five spellings are opened in turn: as given, upper case, without hyphens, in braces and as an
  // upper-case URN. The later opens also find the database that the first one created.
  for (const std::string& form : {uuid, upper, bare, "{" + uuid + "}", "urn:uuid:" + upper}) {
    auto db = commands::open_db(paths(), form);
    ASSERT_TRUE(db) << form << ": " << db.error().to_string();
  }
  // Comparing the whole listing proves two things at once: no spelling made a second folder, and
  // the folder bears the fixture's spelling whichever form was passed.
  EXPECT_EQ(test_support::names_in(dir / "data" / "sync"), std::vector<std::string>{uuid});

  // The refusals get a directory of their own. The opens above have already created `dir /
  // "data"`, so its absence could not be checked there.
  test_support::TempDir other;
  auto elsewhere = paths();
  elsewhere.app_data_dir = [&]() -> Result<fs::path> { return other / "data"; };
  // In order: plain words, nothing, 31 hex digits, a final `g`, and 32 valid digits with the first
  // hyphen one place late (groups of 9 and 3 instead of 8 and 4). The last would pass a parser
  // that merely strips hyphens.
  for (std::string_view bad : {"not-a-uuid", "", "0b7d2c1e9c1a4a538f0e3f1f6a0c2d1", "0b7d2c1e-9c1a-4a53-8f0e-3f1f6a0c2d1g",
                               "0b7d2c1e9-c1a-4a53-8f0e-3f1f6a0c2d11"}) {
    auto db = commands::open_db(elsewhere, bad);
    ASSERT_FALSE(db) << bad;
    EXPECT_EQ(db.error().code(), commands::kNoUuid);
    EXPECT_EQ(command_detail(db.error()),
              "题库 uuid 不是合法的 UUID：\"" + std::string(bad) + "\"。请检查 .lorvixlib 是否被外部修改过。");
  }
  // Not even the data folder exists, so the uuid is judged before anything is created on disk.
  EXPECT_FALSE(fs::exists(other / "data"));
}

TEST_F(OpenDb, AStoredVersionIsCheckedBeforeAnyWrite) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> refusal;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"3", "sync.db 版本 3 高于本应用支持的 2，拒绝打开以免降级丢失同步数据，请升级应用"},
      {"abc", "sync.db 版本号 abc 无法识别，拒绝打开以免降级丢失同步数据，请升级应用"},
      {"-1", "sync.db 版本号 -1 无法识别，拒绝打开以免降级丢失同步数据，请升级应用"},
      {"2", std::nullopt},
      {"+2", std::nullopt},
      {"1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from a newly created database. The handle from `open()` lives in its own
    // block and is closed before the raw connection alters the version row.
    fs::remove_all(dir / "data");
    { auto first = open(); }
    {
      auto conn = sqlite::Connection::open(db_file().string());
      ASSERT_TRUE(conn);
      // Leaving WAL mode puts the whole content in the main file, so the byte comparison below
      // covers the version row too. The row is deleted first in each case; the case without a
      // stored version simply does not put one back.
      ASSERT_TRUE(conn->exec("PRAGMA journal_mode=DELETE; DELETE FROM sync_meta WHERE k = 'schema_version'"));
      if (c.stored) {
        auto st = conn->prepare("INSERT INTO sync_meta (k, v) VALUES ('schema_version', ?1)");
        ASSERT_TRUE(st && st->bind(1, *c.stored) && st->run());
      }
    }
    // Taken after the raw connection has closed, so that nothing but `open_db` can account for a
    // difference.
    const std::string before = read_bytes(db_file());
    auto db = commands::open_db(paths(), uuid);
    if (c.refusal) {
      ASSERT_FALSE(db) << *c.stored;
      EXPECT_EQ(db.error().code(), commands::kIo);
      EXPECT_EQ(command_detail(db.error()), *c.refusal);
      EXPECT_EQ(read_bytes(db_file()), before) << "a refused file is left as it was";
    } else {
      ASSERT_TRUE(db) << c.stored.value_or("(none)") << ": " << db.error().to_string();
      // Every accepted case ends with exactly "2": "1" is raised, "+2" is rewritten in plain form
      // and a missing row is filled in.
      EXPECT_EQ(db->meta_get("schema_version").value(), "2");
    }
  }
}

// Another device's file keeps what belongs to the library, not to the device.
TEST_F(OpenDb, ADeviceChangeClearsOnlyTheLinks) {
  {
    auto db = open();
    ASSERT_TRUE(db.upsert_state({"c1", "q1", "items/q1.q/source.lrq", "h", 3, 100}));
    ASSERT_TRUE(db.put_base("c1", "base text"));
    // Raw SQL is used because SyncDb has no writer for the two graph tables. The tombstone omits
    // `pushed` and relies on the column's default, which must mean unreported for the pending
    // count below to be 1.
    ASSERT_TRUE(db.connection().exec(
        "INSERT INTO sync_tombstone (cloud_uuid, local_qid, deleted_at, device_id) VALUES ('c2', 'q2', 5, 'device-a');"
        "INSERT INTO graph_snapshot (entity_type, entity_id, payload, rev) VALUES ('node', 'n1', '{}', 4);"
        "INSERT INTO graph_conflict (op_id, entity_type, entity_id, fields_json) VALUES ('o1', 'node', 'n1', '[]');"));
    ASSERT_TRUE(db.meta_set("last_pull_rev", "42"));
    ASSERT_TRUE(db.set_media_snapshot("q1", "[]"));
    ASSERT_TRUE(db.set_media_sync_blocked("q1", true));
    ASSERT_TRUE(db.bind_graph_scope("org", "sub"));
    // A non-zero revision is planted so that the 0 expected later shows a reset and not merely a
    // value that was never changed.
    ASSERT_TRUE(db.connection().exec("UPDATE graph_binding SET graph_rev = 9"));
  }
  { EXPECT_EQ(open().all_states()->size(), 1u) << "the same device keeps its rows"; }

  *device = "device-b";
  // Opening under the changed device id is what triggers the clearing; no other call is made
  // between the two states.
  auto db = open();
  EXPECT_TRUE(db.all_states()->empty());
  EXPECT_EQ(db.meta_get("device_id").value(), "device-b");
  // Values kept per question go together with the links, while the library-wide pull revision and
  // the merge bases below stay.
  EXPECT_FALSE(db.meta_get("media_snapshot:q1").value());
  EXPECT_FALSE(db.media_sync_blocked("q1").value());
  EXPECT_EQ(db.meta_get("last_pull_rev").value(), "42");
  EXPECT_EQ(db.get_base("c1").value(), "base text");
  EXPECT_EQ(db.pending_tombstones()->size(), 1u);
  // The binding survives with its organisation, but its revision falls from 9 to 0, in step with
  // the emptied snapshot and conflict tables.
  auto binding = db.graph_binding().value();
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->organization_id, "org");
  EXPECT_EQ(binding->graph_rev, 0);
  // `count(*)` gives one row even for an empty table, so a single step is enough.
  auto count = [&](std::string_view table) {
    auto st = db.connection().prepare("SELECT count(*) FROM " + std::string(table));
    (void)st->step();
    return st->column_int64(0);
  };
  EXPECT_EQ(count("graph_snapshot"), 0);
  EXPECT_EQ(count("graph_conflict"), 0);
}

class SyncDbOps : public SyncEnv {
 protected:
  // Initialised after the SyncEnv base, which `open()` needs, and anew for each test, since
  // GoogleTest constructs a fixture object per test.
  db::SyncDb db = open();
};

TEST_F(SyncDbOps, StatesAndMetaKeys) {
  EXPECT_TRUE(db.all_states()->empty());
  // "b" goes in before "a", so insertion order and id order differ and the order check below can
  // tell them apart.
  ASSERT_TRUE(db.upsert_state({"c-b", "b", "items/b.q/source.lrq", "hb", 1, 10}));
  ASSERT_TRUE(db.upsert_state({"c-a", "a", "items/a.q/source.lrq", "ha", 2, 20}));
  auto all = db.all_states().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].local_qid, "a") << "by local id, not by insertion";
  EXPECT_FALSE(db.get_state("zz").value());
  EXPECT_FALSE(db.get_state_by_cloud_uuid("zz").value());

  // An upsert of the same cloud uuid overwrites; another uuid for a linked id is refused.
  ASSERT_TRUE(db.upsert_state({"c-a", "a", "items/a.q/source.lrq", "ha2", 5, 30}));
  EXPECT_EQ(db.get_state("a").value()->base_hash, "ha2");
  // The cloud uuid is new but local id "a" already belongs to "c-a", so the insert breaks a
  // constraint instead of moving the link. Relinking therefore needs the old row deleted first.
  auto clash = db.upsert_state({"c-new", "a", "items/a.q/source.lrq", "x", 1, 1});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().message.starts_with("写 sync_state 失败：")) << clash.error();
  EXPECT_EQ(clash.error().sqlite_code, 19 /* SQLITE_CONSTRAINT */) << "the database's code comes with the words";

  // An update that matches no row is a success, so callers cannot use the result to learn whether
  // the question was linked.
  ASSERT_TRUE(db.touch_state_synced_at("nobody", 99));
  ASSERT_TRUE(db.touch_state_synced_at("c-b", 99));
  EXPECT_EQ(db.get_state_by_cloud_uuid("c-b").value()->synced_at, 99);

  // Written through `meta_set` to plant a value that looks like "off". Unblocking has to remove
  // the key, because storing any value under it would still block.
  ASSERT_TRUE(db.meta_set("media_sync_blocked:q9", "0"));
  EXPECT_TRUE(db.media_sync_blocked("q9").value()) << "only the key's presence counts";
  ASSERT_TRUE(db.set_media_sync_blocked("q9", false));
  ASSERT_TRUE(db.set_media_sync_blocked("q9", false)) << "clearing an absent key succeeds";
  EXPECT_FALSE(db.media_sync_blocked("q9").value());
}

TEST_F(SyncDbOps, RowsAreReadAllOrNothingWithStrictTypes) {
  ASSERT_TRUE(db.upsert_state({"c1", "q1", "items/q1.q/source.lrq", "h", 1, 1}));
  ASSERT_TRUE(db.upsert_state({"c2", "q2", "items/q2.q/source.lrq", "h", 1, 1}));
  // SQLite keeps 'seven' as text because it cannot be converted to a number. The sound row "c1"
  // must not be returned either: one bad row fails the whole list.
  ASSERT_TRUE(db.connection().exec("UPDATE sync_state SET base_rev = 'seven' WHERE cloud_uuid = 'c2'"));
  auto all = db.all_states();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().message.starts_with("读 sync_state 行失败：")) << all.error();
  // `base_rev` is repaired in the same statement, leaving the blob in `rel_path` as the only
  // reason for the read to fail.
  ASSERT_TRUE(db.connection().exec("UPDATE sync_state SET base_rev = 1, rel_path = X'31' WHERE cloud_uuid = 'c2'"));
  EXPECT_FALSE(db.all_states()) << "a blob is no text";
  // A lookup of one row applies the same strictness but has its own message prefix, distinct from
  // that of the list read.
  auto one = db.get_state("q2");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().message.starts_with("读 sync_state 失败：")) << one.error();

  // The last value is `pushed`. "t1" with 2 must be left out as reported; "t3" (time 5) must come
  // before "t2" (time 10) although it was inserted later.
  ASSERT_TRUE(db.connection().exec(
      "INSERT INTO sync_tombstone VALUES ('t1', 'q1', 20, 'd', 2);"
      "INSERT INTO sync_tombstone VALUES ('t2', 'q2', 10, 'd', 0);"
      "INSERT INTO sync_tombstone VALUES ('t3', 'q3', 5, 'd', 0);"));
  auto pending = db.pending_tombstones().value();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].cloud_uuid, "t3") << "oldest first";
  auto st = db.connection().prepare("SELECT cloud_uuid, local_qid, deleted_at, device_id, pushed FROM sync_tombstone WHERE cloud_uuid = 't1'");
  ASSERT_TRUE(st && st->step());
  EXPECT_TRUE(db::row_to_tombstone(*st)->pushed) << "any non-zero value reads as pushed";
}

TEST_F(SyncDbOps, BindGraphScope) {
  // A subject of blanks counts as empty. The refusal comes before any write, as the missing
  // binding shows.
  auto refused = db.bind_graph_scope("org", "   ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "知识图谱绑定参数无效");
  EXPECT_EQ(refused.error().sqlite_code, 0) << "not the database's failure";
  EXPECT_FALSE(db.graph_binding().value());

  ASSERT_TRUE(db.bind_graph_scope(" org ", "sub"));
  EXPECT_EQ(db.graph_binding().value()->organization_id, " org ") << "stored untrimmed";
  ASSERT_TRUE(db.bind_graph_scope(" org ", "sub")) << "the same binding is kept";
  // The stored " org " and this "org" are compared exactly, so a difference in blanks alone makes
  // it another organisation.
  auto other = db.bind_graph_scope("org", "sub");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "既有同步库已绑定其它组织或学科，请先解除同步");
}

}  // namespace
}  // namespace lorvix::cloud_sync::engine_test
