// import_list_pending and import_history run as processes through
// lorvix-invoke on a copy of the sample library: they return what the store
// and the event log hold.
#include "app/import_model/staging_cmds.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/import_model/events.hpp"
#include "app/import_model/store.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import {
namespace {

using nlohmann::json;
using test_support::TempDir;
using test_support::write_bytes;

struct Library {
  TempDir dir;
  fs::path root = dir / "library";
  Library() { fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library", root, fs::copy_options::recursive); }
};

testing::ProcessResult invoke(const std::string& name, const json& args) {
  return testing::run_process(LORVIX_INVOKE_BIN, {name, args.dump()}, {}, fs::temp_directory_path());
}

CandidateQuestion candidate(std::string id, std::string created_at, std::string status = "pending") {
  CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = "%%LORVIX-META v=0.1\n%% subject: 数学\n%%END-META\n已知 $x>0$，求证 \"不等式\"。";
  c.subject = "数学";
  c.confidence = 0.75;
  c.source_type = "text-ai";
  c.source_ref = "粘贴.txt";
  c.status = std::move(status);
  c.created_at = std::move(created_at);
  c.lint = {LintItem{"V-META", "warning", 1, "缺少 type"}};
  return c;
}

TEST(StagingCommands, ListPendingReturnsWhatTheStoreWrote) {
  Library lib;
  auto empty = invoke("import_list_pending", {{"libPath", lib.root.string()}});
  EXPECT_EQ(empty.out, "[]\n") << empty.err;
  EXPECT_EQ(empty.status, 0);

  const CandidateQuestion early = candidate("c-early", "2024-05-01T08:00:00Z");
  const CandidateQuestion late = candidate("c-late", "2024-05-02T08:00:00Z");
  ASSERT_TRUE(store::save_candidate(lib.root, late));
  ASSERT_TRUE(store::save_candidate(lib.root, early));
  ASSERT_TRUE(store::save_candidate(lib.root, candidate("c-failed", "2024-05-01T00:00:00Z", "failed")));
  write_bytes(lib.root / ".pending-import/c-broken/candidate.json", "{\"item_id\":\"c-broken\"}");
  const std::string expected = "[" + write_candidate(early, JsonLayout::Compact) + "," +
                               write_candidate(late, JsonLayout::Compact) + "]\n";
  // The library itself, or a file inside it.
  for (const fs::path& path : {lib.root, lib.root / ".lorvixlib"}) {
    auto listed = invoke("import_list_pending", {{"libPath", path.string()}});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, expected);
  }

  TempDir blocked;
  write_bytes(blocked / ".pending-import", "a file");
  auto refused = invoke("import_list_pending", {{"libPath", blocked.path().string()}});
  EXPECT_EQ(refused.status, 1);
  const json error = json::parse(refused.err);
  EXPECT_EQ(error["code"], "E-CMD-IO");
  EXPECT_TRUE(error["detail"].get<std::string>().starts_with("读暂存目录 " + (blocked / ".pending-import").string()))
      << refused.err;
}

TEST(StagingCommands, HistoryReturnsTheNewestRecordsOfTheLog) {
  Library lib;
  auto none = invoke("import_history", {{"libPath", lib.root.string()}});
  EXPECT_EQ(none.out, "[]\n") << none.err;

  emit_import_event(lib.root, "import.staged", "text", 3, "");
  const fs::path log = lib.root / ".index/import-events.jsonl";
  {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << "not json\n{\"ts\":\"t\"}\n\n";
  }
  emit_import_event(lib.root, "import.failed", "unknown", 0, "E-CMD-IMPORT-PARSE: 无法解析 \"题\"");
  emit_import_event(lib.root, "import.completed", "ocr", 1, "q1");

  auto all = invoke("import_history", {{"libPath", lib.root.string()}, {"limit", nullptr}});
  ASSERT_EQ(all.status, 0) << all.err;
  const json records = json::parse(all.out);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["event"], "import.completed");
  EXPECT_EQ(records[1]["detail"], "E-CMD-IMPORT-PARSE: 无法解析 \"题\"");
  EXPECT_EQ(records[2]["count"], 3);
  const std::string ts = records[0]["ts"];
  EXPECT_TRUE(all.out.starts_with(R"([{"ts":")" + ts + R"(","event":"import.completed","source_type":"ocr","count":1,"detail":"q1"},)"))
      << all.out;

  auto two = invoke("import_history", {{"libPath", lib.root.string()}, {"limit", 2}});
  EXPECT_EQ(json::parse(two.out).size(), 2u);
  auto bad_limit = invoke("import_history", {{"libPath", lib.root.string()}, {"limit", -1}});
  EXPECT_EQ(bad_limit.status, 1);

  fs::remove(log);
  fs::create_directory(log);
  auto refused = invoke("import_history", {{"libPath", lib.root.string()}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(json::parse(refused.err)["code"], "E-CMD-IO") << refused.err;
}

}  // namespace
}  // namespace lorvix::import
