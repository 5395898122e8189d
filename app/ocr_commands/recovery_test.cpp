// The batch recovery commands through the registry, on a real batch
// database and real files, links and folders.
#include "app/ocr_commands/recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_table/all.hpp"
#include "app/import_model/batch.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls go through the registry by command name with JSON arguments, so argument parsing and the
// error payload are tested along with the commands. Batch rows are written by plain SQL, which
// lets a test pick status, source and time freely.
class BatchRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ::lorvix::commands::register_all_commands(registry_);
    lib_ = dir_.path() / "lib";
    files_ = dir_.path() / "scans";
    test_support::mark_library(lib_);
    fs::create_directories(files_);
  }
  Result<json, ::lorvix::commands::Failure> call(std::string_view name, json args) {
    ::lorvix::commands::AppHandle app{states_, nullptr};
    auto r = registry_.invoke(name, ::lorvix::commands::Payload{std::move(args)}, app);
    if (!r) return fail(std::move(r).error());
    return json(*r);
  }
  Result<json, ::lorvix::commands::Failure> preview(const std::string& id) {
    return call("import_batch_recovery_preview", {{"libPath", lib_.string()}, {"batchId", id}});
  }
  std::vector<std::string> unfinished() {
    auto r = call("import_batch_list_unfinished", {{"libPath", lib_.string()}});
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const auto& b : *r) out.push_back(b["batchId"]);
    return out;
  }
  // A batch with rows of (path, status).
  void batch(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files,
             std::string_view status = "processing", std::string_view source = "ocr", std::int64_t at = 100) {
    auto store = import::batch::ImportBatchStore::open(lib_).value();
    auto& c = store.connection();
    // ?5 fills both created_at and updated_at, so a batch's age is set by the single argument at.
    auto b = c.prepare("INSERT INTO import_batches (batch_id, source_type, total_files, status, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?5)").value();
    // A failed ASSERT returns from this helper alone; the calling test carries on and fails at its
    // own checks.
    ASSERT_TRUE(b.bind_all(id, source, files.size(), status, at));
    ASSERT_TRUE(b.run());
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto f = c.prepare("INSERT INTO import_batch_files (batch_id, file_index, file_path, status, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, ?4, 1, 1)").value();
      ASSERT_TRUE(f.bind_all(id, i, files[i].first, files[i].second));
      ASSERT_TRUE(f.run());
    }
  }
  // Returns the absolute path of a one-byte file and makes its parent folders, so ".ssh/key.pdf"
  // works as well. Since the byte is neither a PDF nor a PNG, a recoverable case also shows that
  // the check does not depend on valid content.
  std::string file(const std::string& rel) {
    const fs::path p = files_ / rel;
    fs::create_directories(p.parent_path());
    test_support::write_bytes(p, "x");
    return p.string();
  }

  test_support::TempDir dir_;
  fs::path lib_, files_;
  ::lorvix::commands::Registry registry_;
  ::lorvix::commands::StateRegistry states_;
};

// The cases form one batch because some reasons depend on other rows: a path is refused when its
// file is done elsewhere in the batch or was already offered by an earlier row.
TEST_F(BatchRecovery, EachUnfinishedFileIsRecoverableOnceOrSkippedForItsFirstReason) {
  const std::string done = file("done.pdf");
  const std::string upper = file("SCAN.PDF");
  const std::string png = file("b.png");
  fs::create_symlink(png, files_ / "link.png");
  fs::create_directories(files_ / "folder.pdf");
  struct Case {
    std::string stored, status, reason;  // reason empty: recoverable
  };
  // The first row has no reason yet is not recoverable either: a done file appears in neither
  // list. That is why the recoverable paths are checked by hand below instead of being derived
  // from the empty reasons.
  const std::vector<Case> cases = {
      {done, "done", ""},
      {"scans/a.pdf", "pending", "原始路径不是绝对路径，无法安全恢复"},
      {"", "pending", "原始路径不是绝对路径，无法安全恢复"},
      {(files_ / "missing.pdf").string(), "failed", "原始文件不存在或不可访问：No such file or directory"},
      {(files_ / "link.png").string(), "pending", "原始路径是符号链接，拒绝自动重用"},
      {(files_ / "folder.pdf").string(), "pending", "原始路径不是普通文件"},
      {file(".ssh/key.pdf"), "pending", "原始路径位于敏感文件位置，拒绝重新导入"},
      {file("scan.tiff"), "pending", "仅支持 PNG、JPG、JPEG 或 PDF 作为 OCR 恢复输入"},
      {file("pdf"), "pending", "仅支持 PNG、JPG、JPEG 或 PDF 作为 OCR 恢复输入"},
      {done, "failed", "同一原始文件已完成，避免重复调用 OCR 或 AI"},
      {(files_ / "sub" / ".." / "done.pdf").string(), "pending", "同一原始文件已完成，避免重复调用 OCR 或 AI"},
      {upper, "processing", ""},
      {png, "pending", ""},
      {(files_ / "." / "b.png").string(), "pending", "与本批未完成文件重复，避免重复调用 OCR 或 AI"},
  };
  // The folder must exist for "sub/../done.pdf" to resolve. Without it that row would be skipped
  // as missing, not as already completed.
  fs::create_directories(files_ / "sub");
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : cases) rows.emplace_back(c.stored, c.status);
  batch("b1", rows);

  auto r = preview("b1");
  ASSERT_TRUE(r) << r.error().payload().dump();
  EXPECT_EQ((*r)["batchId"], "b1");
  EXPECT_EQ((*r)["requiresExplicitStart"], true);
  // The temporary folder may itself be reached through a link, so the expected paths are made
  // canonical too. The "./b.png" row adds nothing here, because it resolves to the same file as
  // the row before it.
  EXPECT_EQ((*r)["recoverablePaths"], json({fs::canonical(upper).string(), fs::canonical(png).string()}));
  std::vector<std::string> seen, expected;
  // Path and reason are joined so that one comparison covers both as well as the order. The path
  // is the stored text, even where it is empty or contains "..".
  for (const auto& s : (*r)["skippedFiles"]) seen.push_back(s["path"].get<std::string>() + " | " + s["reason"].get<std::string>());
  for (const auto& c : cases)
    if (!c.reason.empty()) expected.push_back(c.stored + " | " + c.reason);
  EXPECT_EQ(seen, expected);
  // call() converts to plain json, which sorts its keys, so the key order can only be seen by
  // calling the function directly.
  nlohmann::ordered_json ordered = import_batch_recovery_preview(lib_.string(), "b1").value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("batchId", "requiresExplicitStart", "recoverablePaths", "skippedFiles"));
}

TEST_F(BatchRecovery, ThePreviewRefusesWhatItCannotSafelyReadAndNeverCreates) {
  auto missing = preview("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().payload()["code"], "E-CMD-OCR-RECOVERY");
  EXPECT_EQ(missing.error().payload()["detail"], "E-CMD-OCR-RECOVERY: 未找到导入批次 nope");
  // This has to be checked before unfinished() runs, as listing creates the folder.
  EXPECT_FALSE(fs::exists(lib_ / ".index"));

  // Listing creates the database; the preview of an unknown id is still not found.
  EXPECT_THAT(unfinished(), IsEmpty());
  ASSERT_TRUE(fs::exists(lib_ / ".index" / import::batch::kBatchDbFile));
  EXPECT_EQ(preview("nope").error().payload()["detail"], "E-CMD-OCR-RECOVERY: 未找到导入批次 nope");

  // The file itself would qualify, so the refusal can only come from the batch's source.
  batch("w1", {{file("a.pdf"), "pending"}}, "processing", "word");
  EXPECT_EQ(preview("w1").error().payload()["detail"], "E-CMD-OCR-RECOVERY: 批次 w1 不是 OCR 来源，不能检查 OCR 恢复条件");

  batch("all-done", {{file("d.pdf"), "done"}}, "completed");
  auto done = preview("all-done");
  ASSERT_TRUE(done);
  EXPECT_THAT((*done)["recoverablePaths"], IsEmpty());
  EXPECT_THAT((*done)["skippedFiles"], IsEmpty());

  // A linked database folder or file is refused before it is opened.
  fs::path other = test_support::mark_library(dir_.path() / "other");
  // The link leads to a real database that does hold "all-done". Following it would give a
  // successful preview, so only the link check can produce this error.
  fs::create_directory_symlink(lib_ / ".index", other / ".index");
  auto linked = call("import_batch_recovery_preview", {{"libPath", other.string()}, {"batchId", "all-done"}});
  EXPECT_EQ(linked.error().payload()["detail"], "导入批次索引目录不能是符号链接");
  // fs::remove deletes the link and not the folder behind it. A real folder with a linked database
  // file then gets past the first check and reaches the second.
  fs::remove(other / ".index");
  fs::create_directories(other / ".index");
  fs::create_symlink(lib_ / ".index" / import::batch::kBatchDbFile, other / ".index" / import::batch::kBatchDbFile);
  linked = call("import_batch_recovery_preview", {{"libPath", other.string()}, {"batchId", "all-done"}});
  EXPECT_EQ(linked.error().payload()["detail"], "导入批次数据库不能是符号链接");
}

TEST_F(BatchRecovery, TheUnfinishedListKeepsEverySourceUntilDismissed) {
  // Insertion order differs from age: p is 30, c 10, e 20 and w 40. The expected e, p, w therefore
  // shows sorting by time, and c is left out although it is the oldest. The files need not exist,
  // since listing does not look at them.
  batch("p", {{"/x.pdf", "pending"}}, "processing", "ocr", 30);
  batch("c", {{"/x.pdf", "done"}}, "completed", "ocr", 10);
  batch("e", {{"/x.pdf", "failed"}}, "completed_with_errors", "ocr", 20);
  batch("w", {}, "processing", "word", 40);
  EXPECT_THAT(unfinished(), ElementsAre("e", "p", "w"));
  auto listed = call("import_batch_list_unfinished", {{"libPath", lib_.string()}});
  EXPECT_EQ((*listed)[0]["status"], "completed_with_errors");
  EXPECT_TRUE((*listed)[0]["dismissedAt"].is_null());

  ASSERT_TRUE(call("import_batch_dismiss", {{"libPath", lib_.string()}, {"batchId", "e"}}));
  // The unknown id must succeed, and the list that follows shows that it removed nothing.
  ASSERT_TRUE(call("import_batch_dismiss", {{"libPath", lib_.string()}, {"batchId", "unknown"}}));
  EXPECT_THAT(unfinished(), ElementsAre("p", "w"));
  // A dismissed batch is still previewed.
  EXPECT_TRUE(preview("e"));
}

}  // namespace
}  // namespace lorvix::ocr::commands
