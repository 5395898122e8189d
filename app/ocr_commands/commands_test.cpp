// The OCR import commands through the registry: a recording event sink, a
// copy of the sample library with its staging folder, job and batch
// databases, the Mathpix fake for recognition and the OpenAI-compatible fake
// for the model.
#include "app/ocr_commands/commands.hpp"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/keyring_backend.hpp"
#include "app/command_table/all.hpp"
#include "app/commands/event_sink.hpp"
#include "app/import_ai/import_ai_fixture.hpp"
#include "app/import_model/batch.hpp"
#include "app/import_model/store.hpp"
#include "app/ocr/commands.hpp"
#include "app/ocr/key.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::commands {
namespace {

namespace fs = std::filesystem;
using import::testing::chat;
using import::testing::split_reply;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Stores events in the order they arrive and turns them into short strings, so a test can compare
// a whole sequence at once.
class RecordingSink final : public ::lorvix::commands::EventSink {
 public:
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    std::lock_guard lock(mutex_);
    // Dumping and parsing again turns ordered_json into plain json, whose comparison does not
    // depend on key order.
    events_.emplace_back(std::string(event), json::parse(payload.dump()));
  }
  // "stage/status/count" of every "import://progress".
  std::vector<std::string> progress() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, p] : events_)
      if (name == "import://progress")
        out.push_back(fmt::format("{}/{}/{}", p["stage"].get<std::string>(), p["status"].get<std::string>(),
                                  p["candidateCount"].get<int>()));
    return out;
  }
  // "index status stage" of every "import://batch-progress".
  std::vector<std::string> batch() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, p] : events_)
      if (name == "import://batch-progress")
        out.push_back(fmt::format("{}/{} {} {}", p["fileIndex"].get<int>(), p["totalFiles"].get<int>(),
                                  p["status"].get<std::string>(),
                                  p["stage"].is_null() ? "-" : p["stage"].get<std::string>()));
    return out;
  }
  // Returns a copy made under the lock, so a test can loop over it without holding the mutex.
  std::vector<std::pair<std::string, json>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Mutable, because the const readers above have to lock it too.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;  // guarded by mutex_
};

// Gives each test its own library, scans, fakes and key service, and a registry with the full
// command table, so calls pass through the real reading of arguments.
class OcrImportCommands : public import::testing::ImportAiTest {
 protected:
  void SetUp() override {
    ImportAiTest::SetUp();
    // When the base fixture is not ready nothing more is set up; each test makes the same check
    // first and skips.
    if (!ready()) return;
    // The sample library's questions beside the new library's marker.
    fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library", root(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ::lorvix::commands::register_all_commands(registry_);
    ::lorvix::commands::manage_all_states(states_);
    // The answer for any model request: one question. A test that needs other answers adds
    // always_body rules keyed on text in the request.
    openai_.always("/chat/completions", chat(split_reply({"求函数的值"})));
  }
  void TearDown() override {
    // The result is ignored because a test may never have stored a binding. Runs before the base
    // class takes its own setup down.
    if (ready()) (void)keyring_backend::delete_password(service_, key::binding_account(kLocal));
    ImportAiTest::TearDown();
  }
  // The image's first size is 8 plus the length of the name: "a.png" gives 13 and "cc.png" gives
  // 14. Two scans in one test therefore need names of different length to count as different
  // documents.
  fs::path scan(const std::string& name) {
    const fs::path p = scans_.path() / name;
    // Each file its own bytes: the same bytes are one document, imported once.
    test_support::write_bytes(p, ocr::testing::make_png(8 + static_cast<std::uint32_t>(name.size()), 6));
    return p;
  }
  // Holds neither filePath nor filePaths; a test adds the one its command reads, or leaves it out
  // to provoke the missing-field error.
  json input_base() const {
    return json{{"libPath", root().string()}, {"ocrProvider", {{"kind", "mathpix"}}}, {"ocrApiKey", mathpix_.key()},
                {"aiProvider", {{"kind", "open_ai"}}}, {"aiModel", "gpt-4o"}, {"aiApiKey", "sk-open"}};
  }
  // Builds the app handle anew for each call, so a sink swapped in between two calls receives only
  // the later events.
  Result<json, ::lorvix::commands::Failure> call(std::string_view name, json args) {
    ::lorvix::commands::AppHandle app{states_, sink_};
    auto r = registry_.invoke(name, ::lorvix::commands::Payload{std::move(args)}, app);
    if (!r) return fail(std::move(r).error());
    return json(*r);
  }
  // status and (error or count) of each file row.
  std::vector<std::string> rows(const std::string& batch_id) {
    // Opens the store afresh and reads the rows back, so the check does not rest on what the
    // command answered.
    auto store = import::batch::ImportBatchStore::open(root());
    std::vector<std::string> out;
    const auto files = store->files(batch_id).value();
    for (const auto& f : files)
      out.push_back(fmt::format("{} {} {}", f.file_index, import::batch::status_text(f.status),
                                f.error_message ? *f.error_message : std::to_string(f.candidate_count.value_or(0))));
    return out;
  }
  // Reads the batch table directly, because the command's answer carries no status for the batch
  // as a whole.
  std::string batch_status(const std::string& batch_id) {
    auto store = import::batch::ImportBatchStore::open(root());
    auto stmt = store->connection().prepare("SELECT status FROM import_batches WHERE batch_id = ?1").value();
    (void)stmt.bind(1, batch_id);
    return stmt.step().value() == sqlite::Step::row ? stmt.column_text(0) : "";
  }

  const types::OcrProvider kLocal = types::OcrProvider::custom("本地");
  // Contains the process id, so test processes running side by side do not share keyring entries.
  const std::string service_ = "app.lorvix.test.ocrcmds." + std::to_string(::getpid()) + ".ocr-key";
  // Must stay below service_, from which it is built: members are initialized in the order of
  // declaration.
  ocr::testing::ScopedKeyService scoped_{service_};
  test_support::TempDir scans_;
  ocr::testing::MathpixFake mathpix_{true};
  ::lorvix::commands::Registry registry_;
  ::lorvix::commands::StateRegistry states_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Takes one image all the way to a staged candidate, then a path with no file behind it, and
// compares that error with the one from a direct run.
TEST_F(OcrImportCommands, SingleImportReportsAroundTheRunAndAnswersItsErrorUnchanged) {
  if (!ready()) GTEST_SKIP();
  mathpix_.script({{.text = "1. 求函数的值"}});
  json in = input_base();
  in["filePath"] = scan("page.png").string();
  auto r = call("ocr_import", {{"input", in}});
  ASSERT_TRUE(r) << r.error().payload().dump();
  ASSERT_EQ((*r)["candidates"].size(), 1u);
  EXPECT_EQ((*r)["ocrPages"], 1);
  EXPECT_EQ((*r)["candidates"][0]["source_type"], "ocr");
  // The stage events carry 0 and only the closing one carries the real count, here 1.
  EXPECT_THAT(sink_->progress(), ElementsAre("collecting/started/0", "extracting/progress/0", "recognizing/progress/0",
                                             "cleaning/progress/0", "structuring/progress/0", "staging/completed/1"));
  // Covers the opening and closing events as well as the stages between them.
  for (const auto& [name, payload] : sink_->all()) {
    EXPECT_EQ(payload["sourceType"], "ocr");
    EXPECT_EQ(payload["intent"], "import_review");
  }
  // Reads the library's staged candidates back, so the count in the event is matched by what was
  // stored.
  EXPECT_EQ(import::store::list_candidates(root())->size(), 1u);
  // The single import records no batch.
  EXPECT_FALSE(fs::exists(root() / ".index" / import::batch::kBatchDbFile));

  // A new sink keeps the successful import's events out of the second sequence.
  sink_ = std::make_shared<RecordingSink>();
  // The path is never written, so extraction is the first stage that can fail.
  in["filePath"] = (scans_.path() / "gone.png").string();
  auto refused = call("ocr_import", {{"input", in}});
  ASSERT_FALSE(refused);
  // Goes through the same strict reader as the command, so both runs start from the same input.
  auto in_direct = json_strict::from_value<pipeline::OcrPipelineInput>(in).value();
  auto direct = pipeline::run_paged_ocr_import(in_direct, [](std::string_view) {});
  ASSERT_FALSE(direct);
  // Compares the payloads whole, so a command that reworded or wrapped the run's error would fail
  // here.
  EXPECT_EQ(refused.error().payload(), direct.error().to_json());
  EXPECT_THAT(refused.error().payload().dump(), HasSubstr("读文件失败"));
  EXPECT_THAT(sink_->progress(), ElementsAre("collecting/started/0", "extracting/progress/0", "staging/failed/0"));
}

// Sends an unknown provider kind and then an input without its path; both must stop at argument
// reading.
TEST_F(OcrImportCommands, TheInputIsReadStrictlyBeforeAnythingRuns) {
  if (!ready()) GTEST_SKIP();
  json in = input_base();
  in["filePath"] = scan("page.png").string();
  in["ocrProvider"] = {{"kind", "tesseract"}};
  auto r = call("ocr_import", {{"input", in}});
  ASSERT_FALSE(r);
  // An argument error is plain text, not an AppError. The assertion comes first because the next
  // line dereferences the text.
  ASSERT_TRUE(r.error().text());
  EXPECT_THAT(*r.error().text(), HasSubstr("unknown variant `tesseract`"));
  in = input_base();
  auto missing = call("ocr_import", {{"input", in}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(*missing.error().text(), HasSubstr("missing field `filePath`"));
  // Not even collecting/started was sent, which shows that the handler was never entered.
  EXPECT_TRUE(sink_->all().empty());
  // Nothing was sent to the recognition service for either input.
  EXPECT_EQ(mathpix_.requests().size(), 0u);
}

// The file that fails stands in the middle, so the test shows both that the loop goes on and that
// later results keep their own index.
TEST_F(OcrImportCommands, ABatchGoesOnPastAnUnreadableFileAndRecordsEachOutcome) {
  if (!ready()) GTEST_SKIP();
  // Two answers for three files: the missing one fails while it is read and never asks for
  // recognition.
  mathpix_.script({{.text = "1. 第一张"}, {.text = "1. 第三张"}});
  // Chosen by the recognized text inside the model request, so the first scan yields one question
  // and the third yields two.
  openai_.always_body("第一张", chat(split_reply({"第一张题"})));
  openai_.always_body("第三张", chat(split_reply({"第三张题甲", "第三张题乙"})));
  json in = input_base();
  const std::string missing = (scans_.path() / "missing.png").string();
  in["filePaths"] = {scan("a.png").string(), missing, scan("cc.png").string()};
  auto r = call("ocr_import_batch", {{"input", in}});
  // The call itself succeeds although one of its files failed.
  ASSERT_TRUE(r) << r.error().payload().dump();
  const std::string id = (*r)["batchId"];
  const auto& files = (*r)["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["status"], "done");
  EXPECT_EQ(files[0]["candidateCount"], 1);
  EXPECT_EQ(files[1]["filePath"], missing);
  EXPECT_EQ(files[1]["status"], "failed");
  EXPECT_EQ(files[1]["candidateCount"], 0);
  EXPECT_EQ(files[1]["failedPageCount"], 0);
  // Kept in a variable because the file's row must later show exactly the same text.
  const std::string error = files[1]["error"];
  EXPECT_THAT(error, HasSubstr("E-CMD-OCR-FAILED: OCR 识别失败：读文件失败"));
  EXPECT_EQ(files[2]["status"], "done");
  EXPECT_EQ(files[2]["candidateCount"], 2);
  EXPECT_TRUE(files[0]["error"].is_null());
  // One candidate from the first file, none from the second and two from the third. Index 2 is
  // thus the third file's second question.
  ASSERT_EQ((*r)["candidates"].size(), 3u);
  EXPECT_THAT((*r)["candidates"][0]["tex"].get<std::string>(), HasSubstr("第一张题"));
  EXPECT_THAT((*r)["candidates"][2]["tex"].get<std::string>(), HasSubstr("第三张题乙"));

  // The number after "done" is the candidate count; after "failed" the stored error stands in its
  // place.
  EXPECT_THAT(rows(id), ElementsAre("0 done 1", "1 failed " + error, "2 done 2"));
  // The batch reaches this status through the updates of its file rows.
  EXPECT_EQ(batch_status(id), "completed_with_errors");
  const auto stage = [](int i, const char* s) { return fmt::format("{}/3 processing {}", i, s); };
  // Each file opens with a record that has no stage and closes with its outcome. The unreadable
  // one stops after extracting, so the three files send 6, 3 and 6 records.
  EXPECT_THAT(sink_->batch(),
              ElementsAre(stage(0, "-"), stage(0, "extracting"), stage(0, "recognizing"), stage(0, "cleaning"),
                          stage(0, "structuring"), "0/3 done -", stage(1, "-"), stage(1, "extracting"), "1/3 failed -",
                          stage(2, "-"), stage(2, "extracting"), stage(2, "recognizing"), stage(2, "cleaning"),
                          stage(2, "structuring"), "2/3 done -"));
  for (const auto& [name, payload] : sink_->all()) EXPECT_EQ(payload["batchId"], id);
}

// Tries three refusals in turn, checks that none of them left a trace, and then lets a batch
// through to show that the same setup can record one.
TEST_F(OcrImportCommands, ABatchOfNoFilesOrWhoseProviderOrKeyIsRefusedRecordsNothing) {
  if (!ready()) GTEST_SKIP();
  // Nothing to import is refused before a batch exists that would wait in
  // the recovery banner.
  json empty = input_base();
  // The array is present but empty, so it passes argument reading and is refused by the batch
  // function itself.
  empty["filePaths"] = json::array();
  auto none = call("ocr_import_batch", {{"input", empty}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().app_error()->code(), "E-CMD-IO");
  EXPECT_THAT(none.error().payload().dump(), HasSubstr("没有要导入的文件"));

  // A port nothing listens on: the run that passes the guard fails at once.
  ASSERT_TRUE(ocr_custom_upsert(root().string(), {.name = "本地", .ident = "", .base_url = provider_fakes::closed_port_base(),
                                                  .api_format = types::OcrApiFormat::MineruCompatible}));
  // Binds the provider's key to a different address from the one just configured, which is the
  // conflict the guard has to notice.
  ASSERT_TRUE(keyring_backend::set_password(service_, key::binding_account(kLocal), "http://127.0.0.1:4000"));
  json in = input_base();
  in["filePaths"] = {scan("a.png").string()};
  in["ocrProvider"] = {{"kind", "custom"}, {"name", "本地"}};
  in["ocrApiKey"] = "k1";
  auto refused = call("ocr_import_batch", {{"input", in}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().app_error()->code(), "E-CMD-OCR-PROVIDER");
  // The refusal names the address that the key is bound to.
  EXPECT_THAT(refused.error().payload().dump(), HasSubstr("http://127.0.0.1:4000"));

  // No provider of this name was configured, so the batch already fails while its adapter is
  // built, before any key is looked at.
  in["ocrProvider"] = {{"kind", "custom"}, {"name", "没配置"}};
  auto unknown = call("ocr_import_batch", {{"input", in}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().app_error()->code(), "E-CMD-OCR-PROVIDER");

  // Checked after all three refusals: none of them got as far as creating the database.
  EXPECT_FALSE(fs::exists(root() / ".index" / import::batch::kBatchDbFile));
  EXPECT_TRUE(sink_->all().empty());

  // Without a binding yet the key passes (and binds); the file then fails on its own.
  ASSERT_TRUE(keyring_backend::delete_password(service_, key::binding_account(kLocal)));
  in["ocrProvider"] = {{"kind", "custom"}, {"name", "本地"}};
  auto passed = call("ocr_import_batch", {{"input", in}});
  ASSERT_TRUE(passed) << passed.error().payload().dump();
  // The closed port now makes the file fail, and only the file: the call succeeds and the batch is
  // on record.
  EXPECT_EQ((*passed)["files"][0]["status"], "failed");
  EXPECT_EQ(batch_status((*passed)["batchId"]), "completed_with_errors");
}

}  // namespace
}  // namespace lorvix::ocr::commands
