// The media database on a real SQLite file: schema creation, the reference
// count kept by add_ref and remove_ref, and their edge cases.
#include "app/storage/media_db.hpp"

#include <gtest/gtest.h>

#include "app/storage/test_support.hpp"

namespace lorvix::media_db {
namespace {

using storage_test::TempDir;
namespace fs = std::filesystem;

std::int64_t count_of(sqlite::Connection& db, const std::string& hash) {
  const auto objects = list_objects(db).value();
  for (const auto& o : objects)
    if (o.hash == hash) return o.ref_count;
  return -1;
}

TEST(MediaDb, OpenCreatesFolderFileAndTablesOnce) {
  TempDir dir;
  {
    auto db = open(dir / "lib");
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_TRUE(list_objects(*db)->empty());
    EXPECT_TRUE(list_refs(*db)->empty());
    ASSERT_EQ(upsert_object(*db, "aaaaaaaaaaaa", "mp4", 5, "video/mp4", 100).value(), 1);
  }
  auto again = open(dir / "lib");
  ASSERT_TRUE(again);
  EXPECT_EQ(list_objects(*again)->size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "lib" / ".index" / "media.db"));
  auto mode = again->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value() == sqlite::Step::row);
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(MediaDb, IndexFolderThatCannotBeMadeIsCantOpen) {
  TempDir dir;
  storage_test::write_bytes(dir / "lib" / ".index", "not a folder");
  auto db = open(dir / "lib");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code, 14);
  EXPECT_TRUE(db.error().message.starts_with("建 .index/ 失败："));
}

TEST(MediaDb, ReferenceCountFollowsAddAndRemove) {
  TempDir dir;
  auto db = open(dir.path()).value();
  ASSERT_EQ(upsert_object(db, "h1", "mp4", 5, "video/mp4", 100).value(), 1);
  // A present hash keeps its row.
  ASSERT_EQ(upsert_object(db, "h1", "mov", 9, "video/quicktime", 200).value(), 0);
  EXPECT_EQ(list_objects(db)->at(0).ext, "mp4");

  ASSERT_TRUE(add_ref(db, "q1", "a.mp4", "h1"));
  ASSERT_TRUE(add_ref(db, "q2", "a.mp4", "h1"));
  EXPECT_EQ(count_of(db, "h1"), 2);
  // The same pair again, even with another hash, changes nothing.
  ASSERT_TRUE(add_ref(db, "q1", "a.mp4", "h2"));
  EXPECT_EQ(count_of(db, "h1"), 2);
  EXPECT_EQ(list_refs(db)->size(), 2u);
  // A reference to an unknown object is kept; no count changes.
  ASSERT_TRUE(add_ref(db, "q3", "b.mp4", "nohash"));
  EXPECT_EQ(list_refs(db)->size(), 3u);

  ASSERT_TRUE(remove_ref(db, "q1", "a.mp4"));
  EXPECT_EQ(count_of(db, "h1"), 1);
  ASSERT_TRUE(remove_ref(db, "q1", "a.mp4"));  // gone already: no error
  EXPECT_EQ(count_of(db, "h1"), 1);

  ASSERT_TRUE(db.exec("UPDATE media_objects SET ref_count = 0"));
  ASSERT_TRUE(remove_ref(db, "q2", "a.mp4"));
  EXPECT_EQ(count_of(db, "h1"), 0);
  EXPECT_EQ(list_refs(db)->size(), 1u);
}

TEST(MediaDb, FailedLookupInRemovalIsAnError) {
  TempDir dir;
  auto db = open(dir.path()).value();
  ASSERT_TRUE(db.exec("DROP TABLE media_refs"));
  auto removed = remove_ref(db, "q1", "a.mp4");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message.find("media_refs"), std::string::npos);
  EXPECT_FALSE(db.in_transaction());
}

}  // namespace
}  // namespace lorvix::media_db
