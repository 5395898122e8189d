// The scan of a library for sync, the META block as sent, the change
// classification and the duplicate-id guard, on real library folders.
#include "app/sync_engine/detect.hpp"

#include <gtest/gtest.h>

#include "app/sync_engine/test_env.hpp"
#include "app/cloud_sync/hash.hpp"
#include "app/index/index.hpp"

namespace lorvix::cloud_sync::engine_test {
namespace {

class Detect : public SyncEnv {};

TEST_F(Detect, ScanListsReadableSourcesAndWhyOthersAreLeftOut) {
  // At this point the library root has no items folder yet, which must give an empty scan and not
  // an error.
  EXPECT_TRUE(detect::scan_library(root)->questions.empty()) << "no items folder scans as empty";
  add("b");
  add("a");
  // A question folder with no source in it is expected in neither list.
  fs::create_directories(root / "items" / "empty.q");
  // 0xff can never occur in UTF-8, so this file exists but fails to decode.
  write_bytes(item("bad"), "\xff\xfe not text");
  // Both copies hold a readable source, so their names alone must keep them out.
  add("a (冲突副本)");
  add("c (conflicted copy 2024-01-01)");
  auto scan = detect::scan_library(root);
  ASSERT_TRUE(scan) << scan.error().to_string();
  ASSERT_EQ(scan->questions.size(), 2u);
  EXPECT_EQ(scan->questions[0].local_qid, "a");
  EXPECT_EQ(scan->questions[0].rel_path, "items/a.q/source.lrq");
  EXPECT_EQ(scan->questions[0].hash, hash::source_hash(source("a")));
  std::vector<std::string> left_out;
  for (const auto& u : scan->unreadable) left_out.push_back(u.local_qid);
  // Entries come in the byte order of the folder names, with conflict copies and unreadable files
  // mixed.
  EXPECT_EQ(left_out, (std::vector<std::string>{"a (冲突副本)", "bad", "c (conflicted copy 2024-01-01)"}));
  EXPECT_EQ(scan->unreadable[0].reason, detect::kConflictCopyReason);
  EXPECT_EQ(scan->unreadable[0].cause, detect::Cause::conflict_folder);
  EXPECT_EQ(detect::to_json(scan->unreadable[1]).dump(),
            R"({"localQid":"bad","reason":"源文件含非 UTF-8 字节，请先转码为 UTF-8","cause":"unreadableSource"})");
}

TEST_F(Detect, MetaToJson) {
  // The keys are out of order on purpose, and there is one value for each kind: string, integers,
  // float, overflowing float, list and boolean.
  const std::string text =
      "%%LORVIX-META v=0.1\n%% zeta: 文本\n%% id: q1\n%% difficulty: -3\n%% score: 2.5\n%% big: 1e999\n"
      "%% tags: [甲, 乙]\n%% done: true\n%%END-META\n正文\n";
  EXPECT_EQ(detect::meta_to_json(text).dump(),
            R"({"big":null,"difficulty":-3,"done":true,"id":"q1","score":2.5,"tags":["甲","乙"],"zeta":"文本"})");
  EXPECT_EQ(detect::meta_to_json("没有元数据"), nlohmann::json::object());
}

TEST_F(Detect, ChangesAreCountedAgainstThisDevicesRows) {
  add("new");
  add("same");
  add("edited");
  auto db = open();
  auto scan = detect::scan_library(root).value();
  // The stored hash equals that of the file just written, so "same" must drop out. "edited" gets a
  // hash that cannot match, and "new" gets no row.
  ASSERT_TRUE(db.upsert_state({"c1", "same", "items/same.q/source.lrq", hash::source_hash(source("same")), 1, 1}));
  ASSERT_TRUE(db.upsert_state({"c2", "edited", "items/edited.q/source.lrq", "old hash", 1, 1}));
  auto changes = detect::detect_changes(scan.questions, db).value();
  ASSERT_EQ(changes.size(), 2u);
  // Changes keep the order of the scan, so "edited" comes before "new" although it was added
  // later.
  EXPECT_EQ(changes[0].question.local_qid, "edited");
  EXPECT_TRUE(changes[0].had_state);
  EXPECT_EQ(changes[1].question.local_qid, "new");
  EXPECT_FALSE(changes[1].had_state);
}

TEST_F(Detect, DuplicateIdsAreRefused) {
  add("q1");
  ASSERT_TRUE(detect::ensure_no_duplicate_ids(root));
  // A second index row of the same file is not a second question.
  {
    // The inner scope closes this index before the next check opens the library's index again.
    auto idx = index::Index::open(root);
    ASSERT_TRUE(idx);
    ASSERT_TRUE(idx->conn().exec(
        "INSERT INTO questions(qid, src_file, body) SELECT qid, src_file, body FROM questions WHERE qid='q1'"));
  }
  ASSERT_TRUE(detect::ensure_no_duplicate_ids(root));
  // The folder is called "copy", but the text inside carries the id q1. The id in the source
  // decides, not the folder name.
  write_bytes(root / "items" / "copy.q" / "source.lrq", source("q1"));
  auto r = detect::ensure_no_duplicate_ids(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), commands::kDuplicateId);
  EXPECT_EQ(r.error().as<error::Command>()->detail,
            "库内有 1 处重复的题目 id，同步会让它们在云端互相覆盖。请先运行 lorvix-lint 修复重复 id 后再同步。");
}

}  // namespace
}  // namespace lorvix::cloud_sync::engine_test
