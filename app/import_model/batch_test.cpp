// The import-batch database on real SQLite files: schema and settings, the
// status fallbacks, the batch status kept in step with its files (also under
// two writers), and an update that fails changing nothing.
#include "app/import_model/batch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "app/ocr_model/jobs.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import::batch {
namespace {

using test_support::TempDir;
using test_support::write_bytes;

// A fatal assertion needs a function returning void and leaves only this helper, so after a failed
// statement the calling test still runs on.
void exec(ImportBatchStore& store, const std::string& sql) {
  auto r = store.connection().exec(sql);
  ASSERT_TRUE(r) << r.error().message;
}

// A batch "b" of `files` pending files.
void insert_batch(ImportBatchStore& store, int files, const std::string& id = "b") {
  // VALUES without column names relies on the column order of the schema. The fixed time 100 lets
  // a test see whether a later update touched the row.
  exec(store, "INSERT INTO import_batches VALUES ('" + id + "', 'ocr', " + std::to_string(files) +
                  ", 'processing', 100, 100, NULL)");
  // Indexes run from 0 to files - 1, so an index equal to files is the first one without a row.
  for (int i = 0; i < files; ++i)
    exec(store, "INSERT INTO import_batch_files VALUES ('" + id + "', " + std::to_string(i) + ", '/s/" +
                    std::to_string(i) + ".pdf', 'pending', NULL, NULL, 100, 100)");
}

// The selected columns must stay in the order row_to_batch reads them, as it goes by position.
ImportBatch batch_row(ImportBatchStore& store, const std::string& id = "b") {
  auto stmt = store.connection()
                  .prepare("SELECT batch_id, source_type, total_files, status, created_at, updated_at, dismissed_at "
                           "FROM import_batches WHERE batch_id = ?1")
                  .value();
  EXPECT_TRUE(stmt.bind(1, id));
  EXPECT_EQ(stmt.step().value(), sqlite::Step::row);
  return row_to_batch(stmt);
}

std::string pragma(ImportBatchStore& store, const std::string& name) {
  auto stmt = store.connection().prepare("PRAGMA " + name).value();
  EXPECT_EQ(stmt.step().value(), sqlite::Step::row);
  return stmt.column_text(0);
}

TEST(ImportBatchStore, OpenMakesTheFolderTablesAndSettingsAndKeepsRows) {
  TempDir lib;
  {
    auto store = ImportBatchStore::open(lib.path());
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE(fs::exists(lib / ".index/import-batches.sqlite3"));
    EXPECT_EQ(pragma(*store, "journal_mode"), "wal");
    // SQLite reports synchronous as a number, and 2 stands for FULL.
    EXPECT_EQ(pragma(*store, "synchronous"), "2");
    EXPECT_EQ(pragma(*store, "foreign_keys"), "1");
    EXPECT_EQ(pragma(*store, "busy_timeout"), "5000");
    insert_batch(*store, 2);
  }
  // The first store has gone out of scope, so this open runs the schema again over a filled
  // database and must keep both file rows.
  auto again = ImportBatchStore::open(lib.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files("b").value().size(), 2u);
  EXPECT_TRUE(again->files("other").value().empty());
  // The foreign key deletes a batch's files with it.
  exec(*again, "DELETE FROM import_batches WHERE batch_id = 'b'");
  EXPECT_TRUE(again->files("b").value().empty());

  // A plain file already holds the name .index, so the folder cannot be made and open stops before
  // it reaches SQLite.
  TempDir blocked;
  write_bytes(blocked / ".index", "a file");
  auto refused = ImportBatchStore::open(blocked.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("创建导入批次索引目录失败：")) << refused.error().message();
}

TEST(ImportBatchStore, StoredTextsAndCountsFallBack) {
  // Matching is exact: another letter case falls back, and so does "done", which is a word for
  // files and not for batches.
  for (const char* text : {"Completed", "COMPLETED_WITH_ERRORS", "done", "", "processing"})
    EXPECT_EQ(parse_batch_status(text), ImportBatchStatus::Processing) << text;
  EXPECT_EQ(parse_batch_status("completed"), ImportBatchStatus::Completed);
  EXPECT_EQ(parse_batch_status("completed_with_errors"), ImportBatchStatus::CompletedWithErrors);
  for (const char* text : {"DONE", "Failed", "", "completed", "pending"})
    EXPECT_EQ(parse_batch_file_status(text), ImportBatchFileStatus::Pending) << text;
  EXPECT_EQ(parse_batch_file_status("failed"), ImportBatchFileStatus::Failed);

  TempDir lib;
  auto store = ImportBatchStore::open(lib.path()).value();
  // The counts sit just outside both ends of the range: -1 below it, and 4294967296 one above the
  // largest 32-bit value.
  exec(store, "INSERT INTO import_batches VALUES ('b', 'ocr', -1, 'Completed', 5, 6, NULL)");
  exec(store, "INSERT INTO import_batches VALUES ('c', 'ocr', 4294967296, 'completed', 5, 6, 7)");
  // Index 1 goes in before index 0, so the check on files() below shows the order by index and not
  // by insertion.
  exec(store, "INSERT INTO import_batch_files VALUES ('b', 1, '/a.pdf', 'DONE', NULL, NULL, 5, 6)");
  exec(store, "INSERT INTO import_batch_files VALUES ('b', 0, '/b.pdf', 'failed', 'x', 4294967296, 5, 6)");
  const ImportBatch b = batch_row(store, "b");
  EXPECT_EQ(b, (ImportBatch{"b", "ocr", 0, ImportBatchStatus::Processing, 5, 6, std::nullopt}));
  // Comparing the whole dump also pins the order of the keys, which ordered_json keeps as they
  // were assigned.
  EXPECT_EQ(nlohmann::ordered_json(b).dump(),
            R"({"batchId":"b","sourceType":"ocr","totalFiles":0,"status":"processing","createdAt":5,"updatedAt":6,"dismissedAt":null})");
  const ImportBatch c = batch_row(store, "c");
  EXPECT_EQ(c.total_files, 0u);
  EXPECT_EQ(nlohmann::ordered_json(c)["dismissedAt"], 7);
  auto files = store.files("b").value();
  ASSERT_EQ(files.size(), 2u);
  // The oversized count reads as 0, whereas the NULL count of the next file stays absent.
  EXPECT_EQ(files[0], (ImportBatchFile{"b", 0, "/b.pdf", ImportBatchFileStatus::Failed, "x", 0u, 5, 6}));
  EXPECT_EQ(files[1], (ImportBatchFile{"b", 1, "/a.pdf", ImportBatchFileStatus::Pending, std::nullopt, std::nullopt, 5, 6}));
}

// Walks one batch of three files through its states, then tries indexes without a row. The steps
// build on each other, so their order matters.
TEST(ImportBatchStore, TheBatchStatusFollowsItsFiles) {
  TempDir lib;
  auto store = ImportBatchStore::open(lib.path()).value();
  insert_batch(store, 3);
  auto set = [&](std::uint32_t i, const char* status, std::optional<std::string> error = std::nullopt,
                 std::optional<std::uint32_t> count = std::nullopt) {
    auto r = store.update_file_status("b", i, status, error, count);
    ASSERT_TRUE(r) << r.error().message();
  };
  set(0, "processing");
  EXPECT_EQ(batch_row(store).status, ImportBatchStatus::Processing);
  set(0, "failed", "识别失败");
  set(1, "done", std::nullopt, 4);
  EXPECT_EQ(batch_row(store).status, ImportBatchStatus::Processing);  // file 2 still pending
  set(2, "done", std::nullopt, 2);
  EXPECT_EQ(batch_row(store).status, ImportBatchStatus::CompletedWithErrors);
  EXPECT_EQ(store.files("b").value()[0].error_message, "识别失败");
  set(0, "done", std::nullopt, 1);  // a retry: the earlier message is cleared
  const ImportBatch done = batch_row(store);
  EXPECT_EQ(done.status, ImportBatchStatus::Completed);
  const auto files = store.files("b").value();
  EXPECT_EQ(files[0].error_message, std::nullopt);
  EXPECT_EQ(files[1].candidate_count, 4u);
  const std::int64_t now = ocr::jobs::current_epoch().value();
  // The rows were inserted with time 100, so a small distance to the present proves the update
  // wrote a new time; five seconds leave room for a slow run.
  EXPECT_LE(now - done.updated_at, 5);
  // Holds because file 0 was the last one updated and one clock reading serves both tables.
  EXPECT_EQ(files[0].updated_at, done.updated_at);

  // An index that matches no file row fails and rewrites nothing: neither
  // the status of a batch with files nor that of a batch without any.
  exec(store, "UPDATE import_batches SET status = 'processing', updated_at = 100 WHERE batch_id = 'b'");
  // The statement above put the batch back to processing at time 100 although its three files are
  // done. A stray recount would therefore show up as completed with a new time.
  insert_batch(store, 0, "empty");
  // Three ways to miss: index 3 is one past the files 0 to 2, "empty" has a batch row but no file
  // rows, and "none" has neither.
  for (const auto& [id, index] : std::vector<std::pair<std::string, std::uint32_t>>{{"b", 3}, {"empty", 0}, {"none", 0}}) {
    auto missing = store.update_file_status(id, index, "done", std::nullopt, std::nullopt);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().kind, BatchError::Kind::NoFile);
    EXPECT_EQ(missing.error().message(), fmt::format("导入批次 {} 中没有序号为 {} 的文件，批次状态未改动", id, index));
    EXPECT_EQ(to_app_error(missing.error()).code(), "E-CMD-IO");
    // The refused update must have ended its transaction, or the connection would keep the write
    // lock and the next update could not begin.
    EXPECT_FALSE(store.connection().in_transaction());
  }
  EXPECT_EQ(batch_row(store), (ImportBatch{"b", "ocr", 3, ImportBatchStatus::Processing, 100, 100, std::nullopt}));
  EXPECT_EQ(batch_row(store, "empty").status, ImportBatchStatus::Processing);
  EXPECT_EQ(store.files("b").value(), files);
}

// Two writers share 40 files, one taking the even and one the odd indexes. If each counted before
// seeing the other's last update, both could find an unfinished file and leave the batch at
// processing for good.
TEST(ImportBatchStore, TwoConnectionsFinishingFilesAtOnceLeaveTheRightStatus) {
  TempDir lib;
  constexpr int kFiles = 40;
  {
    // The tables and rows exist before a thread starts, so the threads compete over updates and
    // not over the setup.
    auto setup = ImportBatchStore::open(lib.path()).value();
    insert_batch(setup, kFiles);
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      // Each thread opens its own store, because one store serves one thread at a time.
      auto store = ImportBatchStore::open(lib.path()).value();
      for (int i = w; i < kFiles; i += 2) {
        const auto index = static_cast<std::uint32_t>(i);
        ASSERT_TRUE(store.update_file_status("b", index, "processing", std::nullopt, std::nullopt));
        // Only index 5 fails, and it belongs to the odd writer, so the expected end is
        // completed_with_errors whichever thread finishes last.
        auto r = store.update_file_status("b", index, i == 5 ? "failed" : "done", std::nullopt, 1);
        ASSERT_TRUE(r) << r.error().message();
      }
    });
  // Joined before the final read, so both writers are done and their stores closed.
  for (auto& t : writers) t.join();
  auto store = ImportBatchStore::open(lib.path()).value();
  EXPECT_EQ(batch_row(store).status, ImportBatchStatus::CompletedWithErrors);
  const auto files = store.files("b").value();
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles));
  for (const auto& f : files)
    EXPECT_EQ(f.status, f.file_index == 5 ? ImportBatchFileStatus::Failed : ImportBatchFileStatus::Done);
}

// The trigger lets the file row change and then refuses the batch row, so the failure falls
// between the two writes. RAISE(ABORT) undoes just the statement that failed; the file row returns
// to pending only if the whole transaction is rolled back.
TEST(ImportBatchStore, AFailedUpdateChangesNeitherTable) {
  TempDir lib;
  auto store = ImportBatchStore::open(lib.path()).value();
  insert_batch(store, 1);
  exec(store,
       "CREATE TRIGGER refuse BEFORE UPDATE ON import_batches BEGIN SELECT RAISE(ABORT, '拒绝更新'); END");
  auto failed = store.update_file_status("b", 0, "done", "x", 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "导入批次数据库操作失败：拒绝更新");
  EXPECT_EQ(to_app_error(failed.error()).code(), "E-CMD-IO");
  EXPECT_FALSE(store.connection().in_transaction());
  const auto files = store.files("b").value();
  // Status, message, count and time are all compared with the inserted values, so a part of the
  // update left behind would fail here.
  EXPECT_EQ(files[0], (ImportBatchFile{"b", 0, "/s/0.pdf", ImportBatchFileStatus::Pending, std::nullopt, std::nullopt, 100, 100}));
  EXPECT_EQ(batch_row(store), (ImportBatch{"b", "ocr", 1, ImportBatchStatus::Processing, 100, 100, std::nullopt}));
}

}  // namespace
}  // namespace lorvix::import::batch
