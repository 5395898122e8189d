// The re-OCR command through the registry: a real staging folder and job
// database, a scanned PDF kept as the job's snapshot, the MinerU and Mathpix
// fakes answering as their services' own origins with the keys in the real
// test keyring, and the OpenAI-compatible fake splitting the new text.
#include "app/import_stage/reprocess.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/keyring_backend.hpp"
#include "app/import_stage/staging_fixture.hpp"
#include "app/ocr/checkpoint.hpp"
#include "app/ocr/key.hpp"
#include "app/ocr/recognize.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "app/ocr_model/jobs.hpp"
#include "app/ocr_pipeline/stage.hpp"
#include "tests/support/poisoned_lock.hpp"

namespace lorvix::import::commands {
namespace {

using import::testing::chat;
using import::testing::split_reply;
using nlohmann::json;
using ocr::types::OcrProvider;
using test_support::read_bytes;
using test_support::write_bytes;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Both providers carry an empty second field, so their ident alone tells them apart. SetUp stores
// one key under each ident, which leaves two providers for the "recognize" action to choose
// between.
const OcrProvider kMineru{OcrProvider::Kind::MineruSaas, {}};
const OcrProvider kMathpix{OcrProvider::Kind::Mathpix, {}};
// The text both OCR fakes return for the page. Its opening words are also the text the scripted
// split reply is registered under in SetUp, so changing one means changing the other.
constexpr std::string_view kPageText = "第五页原文 1. 重识题甲 2. 重识题乙";

class Reocr : public Staging {
 protected:
  void SetUp() override {
    Staging::SetUp();
    // Nothing may touch the keyring or the library unless the base fixture came up. TearDown tests
    // the same condition before it deletes the keys.
    if (!ready()) return;
    ASSERT_TRUE(keyring_backend::set_password(ocr_service_, kMineru.ident(), mineru_.key()));
    ASSERT_TRUE(keyring_backend::set_password(ocr_service_, kMathpix.ident(), mathpix_.key()));
    // Ten pages, so page index 4 used through the tests lies well inside the document and the
    // job's total of 10 agrees with the file.
    pdf_ = ocr::testing::make_pdf(10);
    auto snapshot = store::save_snapshot(root(), "scan-1", "scan.pdf", pdf_);
    ASSERT_TRUE(snapshot);
    // The job keeps the snapshot as a path string. Recognising a page again goes from candidate to
    // job to this path, which is why the refusal tests can redirect it by making another job.
    job_id_ = new_job(snapshot->string(), 10);
    // The archive holds a single page because just one page is requested. The picture is named in
    // the text and delivered beside it, so the tests can follow it into the candidate's folder.
    mineru_.script({.archive = {.layout = ocr::testing::ArchiveScript::Layout::None,
                                .pages = {std::string(kPageText) + " ![](images/fig.png)"},
                                .images = {{"fig.png", png_}}}});
    auto questions = json::parse(split_reply({"重识题甲 看图 ![](images/fig.png)", "重识题乙"}));
    // Only the first of the two questions claims the picture, so the file must end up with
    // candidate 0 of the reply.
    questions[0]["images"] = {"images/fig.png"};
    openai_.always_body("第五页原文", chat(questions.dump()));
  }
  void TearDown() override {
    if (ready())
      for (const auto& p : {kMineru, kMathpix}) (void)keyring_backend::delete_password(ocr_service_, p.ident());
    Staging::TearDown();
  }

  // The counter gives each call its own document hash (hash-1 in SetUp, hash-2 for the next), so
  // the store creates a fresh job where a repeated hash could resume an earlier one. A failed
  // creation is recorded and yields an empty id.
  std::string new_job(const std::string& snapshot_ref, std::uint32_t pages) {
    auto store = ocr::jobs::OcrJobStore::open(root());
    EXPECT_TRUE(store);
    auto job = store->create_or_resume_with_budget(
        {.document_hash = "hash-" + std::to_string(++jobs_), .snapshot_ref = snapshot_ref,
         .provider_ident = "mineru_saas", .total_pages = pages},
        40);
    EXPECT_TRUE(job);
    return job ? job->job_id : "";
  }
  // A staged OCR candidate of page `page`, question `question`.
  CandidateQuestion staged_on(std::uint32_t page, std::uint32_t question, std::vector<OcrProvider> tried = {},
                              std::string status = "pending") {
    auto c = import::testing::staged_candidate("原题 " + std::to_string(page) + "-" + std::to_string(question));
    c.source_type = "ocr";
    c.source_ref = "scan.pdf";
    c.status = std::move(status);
    // Counting seconds gives each candidate a distinct, increasing creation time, 00:00:01 for the
    // first. The single leading zero limits a test to nine staged candidates.
    c.created_at = "2026-01-01T00:00:0" + std::to_string(++created_) + "Z";
    // The link uses whatever job_id_ holds at the time of the call, so a test that wants another
    // job must assign job_id_ first. The import key is built from the same job, page and question
    // as the fields beside it.
    c.ocr = OcrCandidateMeta{.job_id = job_id_,
                             .page_index = page,
                             .question_index = question,
                             .import_key = ocr::pipeline::stage::ocr_import_key(job_id_, page, question),
                             .tried_providers = std::move(tried)};
    EXPECT_TRUE(store::save_candidate(root(), c));
    return c;
  }
  // The arguments name no OCR provider, which leaves the choice to the command. A test that wants
  // a certain one adds "ocrProvider" itself.
  json args(const std::string& item_id, std::string_view action) const {
    return {{"libPath", root().string()}, {"itemId", item_id}, {"action", action},
            {"aiProvider", provider()},   {"aiModel", "gpt-4o"}};
  }
  // Returns the question indices in reply order and, on the way, checks that each import key was
  // rebuilt for the new index; a key left over from the old candidate would fail here.
  std::vector<std::uint32_t> indices(const json& candidates) const {
    std::vector<std::uint32_t> out;
    for (const auto& c : candidates) {
      out.push_back(c["ocr"]["question_index"]);
      EXPECT_EQ(c["ocr"]["import_key"],
                ocr::pipeline::stage::ocr_import_key(job_id_, c["ocr"]["page_index"], out.back()));
    }
    return out;
  }
  std::vector<std::string> staged_ids() {
    std::vector<std::string> out;
    const auto listed = store::list_inbox_candidates(root()).value();
    for (const auto& c : listed) out.push_back(c.item_id);
    return out;
  }
  // Sums the requests seen by all three fakes. Tests compare it before and after a call, so an
  // unchanged total shows that neither OCR nor the model was asked.
  std::size_t service_calls() const {
    return openai_.request_count() + mineru_.request_count() + mathpix_.requests().size();
  }

  // Must stay declared above scoped_service_, which is constructed from it: members are
  // initialised in declaration order. The process id keeps test processes running at the same time
  // from sharing keyring entries.
  const std::string ocr_service_ = "app.lorvix.test.reocr." + std::to_string(::getpid()) + ".ocr-key";
  ocr::testing::ScopedKeyService scoped_service_{ocr_service_};
  ocr::testing::MineruFake mineru_{true};
  ocr::testing::MathpixFake mathpix_{true};
  // Polling without a pause keeps the tests quick, while the limits still end a run in which the
  // fake does not answer as expected.
  ocr::recognize::testing::MineruTimingOverride timing_{{.poll_interval = std::chrono::milliseconds(0),
                                                         .deadline = std::chrono::seconds(30),
                                                         .request_limit = std::chrono::seconds(5),
                                                         .now = {}}};
  const std::string png_ = ocr::testing::make_png(4, 4);
  std::string pdf_;
  std::string job_id_;
  int jobs_ = 0, created_ = 0;
};

TEST_F(Reocr, RecognizeReplacesThePageGroupWithTheNewQuestions) {
  // The candidate asked about is the middle one of its page, with Mathpix already tried by the
  // whole group. That shows the group is replaced whichever member is named, and leaves MinerU as
  // the next provider.
  const auto asked = staged_on(4, 1, {kMathpix});
  const auto first = staged_on(4, 0, {kMathpix});
  const auto third = staged_on(4, 2, {kMathpix});
  const auto other_page = staged_on(3, 0);

  const json reply = ok("import_ocr_reprocess", args(asked.item_id, "recognize"));
  ASSERT_EQ(reply["candidates"].size(), 2u) << reply.dump();
  EXPECT_EQ(reply.begin().key(), "candidates");
  // The list names the siblings that went along, not the candidate the caller asked about. The
  // question on page index 3 is in neither list.
  EXPECT_THAT(reply["removedItemIds"], UnorderedElementsAre(first.item_id, third.item_id));
  // Numbering starts again at 0 because the three old candidates that held 0 to 2 are being
  // replaced and no longer block their indices.
  EXPECT_THAT(indices(reply["candidates"]), ElementsAre(0, 1));
  // The next provider not yet tried, asked for this page alone.
  const auto batch = json::parse(mineru_.requests(ocr::testing::MineruStep::Batch).at(0).body);
  // Page indices count from 0 and the service's ranges from 1, so index 4 is asked for as "5-5".
  EXPECT_EQ(batch["files"][0]["page_ranges"], "5-5") << batch.dump();
  // The whole snapshot is uploaded unchanged; the page range alone narrows the work to one page.
  EXPECT_EQ(mineru_.uploaded(mineru_.batch_ids().at(0)), pdf_);
  for (const auto& c : reply["candidates"]) {
    EXPECT_EQ(c["source_type"], "ocr");
    EXPECT_EQ(c["source_ref"], "scan.pdf");
    // The provider just used is appended to the list inherited from the old candidate, so the
    // order tells which was tried first. The next choice depends on this list surviving the
    // replacement.
    EXPECT_EQ(c["ocr"]["tried_providers"], json::array({json(kMathpix), json(kMineru)}));
    auto on_disk = store::load_candidate(root(), c["item_id"].get<std::string>());
    ASSERT_TRUE(on_disk);
    // The stored candidate is turned into ordered JSON and then into plain JSON, so the comparison
    // with the reply does not depend on key order.
    EXPECT_EQ(json(nlohmann::ordered_json(*on_disk)), c);
  }
  // The recognised picture went with the question that shows it.
  const auto assets =
      store::candidate_path(root(), reply["candidates"][0]["item_id"].get<std::string>()).parent_path() / "assets";
  ASSERT_TRUE(fs::exists(assets / "fig.png"));
  // The Markdown picture in the recognised text has become a LaTeX command whose path is relative
  // to the candidate's own folder, where the file now lies.
  EXPECT_THAT(reply["candidates"][0]["tex"].get<std::string>(), ::testing::HasSubstr("\\includegraphics{assets/fig.png}"));
  EXPECT_EQ(read_bytes(assets / "fig.png"), png_);

  std::vector<std::string> expected{other_page.item_id};
  for (const auto& c : reply["candidates"]) expected.push_back(c["item_id"]);
  EXPECT_THAT(staged_ids(), UnorderedElementsAre(expected[0], expected[1], expected[2]));
  EXPECT_NE(event_log().find(R"("event":"import.staged","source_type":"ocr")"), std::string::npos) << event_log();
  // The document is recorded as imported.
  EXPECT_TRUE(ocr::checkpoint::load_source_cache(root(), ocr::checkpoint::source_hash(pdf_)).value());
  EXPECT_TRUE(steps().empty());

  // Every provider tried: the page keeps what it has, nothing is asked.
  const std::string again = reply["candidates"][1]["item_id"];
  // Taken after the first run, so the later comparison covers the exhausted attempt alone.
  const std::size_t calls = service_calls();
  const json exhausted = err("import_ocr_reprocess", args(again, "recognize"));
  EXPECT_EQ(exhausted["code"], "E-CMD-OCR-PROVIDER");
  EXPECT_EQ(exhausted["detail"], "OCR provider 错误：已尝试所有可用 OCR provider，请直接编辑或改用重新拆分");
  EXPECT_EQ(service_calls(), calls);
  EXPECT_EQ(staged_ids().size(), 3u);

  // A provider named again is used again, and not listed twice.
  mathpix_.script({ocr::testing::MathpixPage{.text = std::string(kPageText)}});
  json named = args(again, "recognize");
  // Naming a provider overrides the list of tried ones, which is why this succeeds where the same
  // call without a name was just refused.
  named["ocrProvider"] = json(kMathpix);
  const json by_mathpix = ok("import_ocr_reprocess", named);
  ASSERT_EQ(by_mathpix["candidates"].size(), 2u);
  EXPECT_EQ(mathpix_.calls().size(), 1u);  // page 5 alone
  EXPECT_EQ(by_mathpix["candidates"][0]["ocr"]["tried_providers"], json::array({json(kMathpix), json(kMineru)}));
  // Two candidates were on the page: the one asked about, which is not listed, and its sibling,
  // which is.
  EXPECT_EQ(by_mathpix["removedItemIds"].size(), 1u);
  EXPECT_EQ(staged_ids().size(), 3u);
}

// New questions never take the key of a question approved for review, nor of
// a staged candidate that stays; a re-split numbers after its page group.
TEST_F(Reocr, NumberingSkipsEveryIndexInUse) {
  // A question already in the library under items/ that carries the import key for page index 4,
  // question 0. It has to be written before load(root()), so that the index built there knows the
  // key.
  test_support::write_bytes(root() / "items/review-1.q/source.lrq",
                            "%%LORVIX-META v=0.1\n%% id: review-1\n%% type: 解答题\n%% subject: 数学\n"
                            "%% tags: [needs_review]\n%% ocr_import_key: " +
                                ocr::pipeline::stage::ocr_import_key(job_id_, 4, 0) +
                                "\n%%END-META\n\n\\begin{question}\n已入库待复核\n\\end{question}\n");
  load(root());
  const auto asked = staged_on(4, 0, {kMathpix});
  // A failed candidate on the same page is not part of the group being replaced: it stays on disk
  // and keeps index 3 occupied.
  const auto failed = staged_on(4, 3, {kMathpix}, "failed");

  const json recognized = ok("import_ocr_reprocess", args(asked.item_id, "recognize"));
  // Index 0 belongs to the library question although the staged candidate that also had it is
  // going away, so the two new questions get 1 and 2.
  EXPECT_THAT(indices(recognized["candidates"]), ElementsAre(1, 2));
  EXPECT_TRUE(fs::exists(store::candidate_path(root(), failed.item_id)));

  // The new candidates are "ocr" and keep the page; one re-split by the model
  // numbers after the highest index of the rest of its group, past the failed one.
  const std::string at_two = recognized["candidates"][1]["item_id"];
  openai_.always_body("重识题乙", chat(split_reply({"重识题乙 其一", "重识题乙 其二"})));
  const json resplit = ok("import_ocr_reprocess", args(at_two, "resplit"));
  ASSERT_EQ(resplit["candidates"].size(), 2u) << resplit.dump();
  // With the asked candidate gone, the rest of the group ends at index 1, so numbering starts at
  // 2. The failed candidate holds 3, which sends the second question to 4.
  EXPECT_THAT(indices(resplit["candidates"]), ElementsAre(2, 4));
  // Unlike "recognize", a re-split replaces the named candidate alone. Its sibling at index 1
  // stays, so no other id is reported as removed.
  EXPECT_TRUE(resplit["removedItemIds"].empty());
  EXPECT_FALSE(fs::exists(store::candidate_path(root(), at_two)));
  for (const auto& c : resplit["candidates"]) {
    EXPECT_EQ(c["source_type"], "text-ai");
    EXPECT_EQ(c["ocr"]["tried_providers"], json::array({json(kMathpix), json(kMineru)}));
  }

  // A re-split candidate is no longer an OCR one; without an OCR origin a
  // re-split keeps what re-structuring made.
  EXPECT_EQ(err("import_ocr_reprocess", args(resplit["candidates"][0]["item_id"], "resplit"))["detail"],
            "E-CMD-OCR-UNIMPLEMENTED: 只有 OCR 候选支持这个操作");
  // Marked as OCR but without a job, page or question. That is enough for "resplit", which works
  // from the candidate's own text, and the result has no OCR link either.
  auto loose = import::testing::staged_candidate("孤立题 求 8+8");
  loose.source_type = "ocr";
  ASSERT_TRUE(store::save_candidate(root(), loose));
  openai_.always_body("孤立题", chat(split_reply({"孤立题 求 8+8"})));
  const json unanchored = ok("import_ocr_reprocess", args(loose.item_id, "resplit"));
  ASSERT_EQ(unanchored["candidates"].size(), 1u);
  EXPECT_TRUE(unanchored["candidates"][0]["ocr"].is_null());
}

TEST_F(Reocr, RefusalsComeBeforeAnyServiceIsAsked) {
  const auto pending = staged_on(4, 0, {kMathpix});
  auto text = import::testing::staged_candidate("文本题");
  ASSERT_TRUE(store::save_candidate(root(), text));
  auto unlinked = import::testing::staged_candidate("旧 OCR 题");
  unlinked.source_type = "ocr";
  ASSERT_TRUE(store::save_candidate(root(), unlinked));
  // Staged with a valid link first, then saved again under the same id with a job that has no row.
  auto orphan = staged_on(2, 0);
  orphan.ocr->job_id = "nojob";
  ASSERT_TRUE(store::save_candidate(root(), orphan));
  // A job database that names a file outside the library's snapshots.
  write_bytes(files_.path() / "secret.pdf", pdf_);
  job_id_ = new_job((files_.path() / "secret.pdf").string(), 10);
  const auto foreign = staged_on(1, 0);
  // As text this path begins with the snapshot folder, but its three ".." steps lead from scan-1
  // back to the library root and into items/. A plain prefix comparison would accept it.
  const std::string climbing = (root() / ".pending-import/.snapshots/scan-1/../../../items/math-prob-001.q/source.lrq").string();
  job_id_ = new_job(climbing, 10);
  const auto escaping = staged_on(1, 0);
  // Lies in the permitted folder but does not exist, so it passes the location check and fails on
  // reading, with a different message.
  job_id_ = new_job((root() / ".pending-import/.snapshots/scan-1/gone.pdf").string(), 10);
  const auto missing = staged_on(1, 0);
  const std::string failed = "OCR 识别失败：";

  struct Case {
    std::string what, item_id, action, code, detail;
  };
  // The action decides the form of the error: a refused "resplit" or an unknown word gives
  // E-CMD-IO, a refused "recognize" gives E-CMD-OCR-FAILED with the common prefix. The same text
  // candidate appears under both to show this.
  const std::vector<Case> cases{
      {"word in other case", pending.item_id, "Recognize", "E-CMD-IO", "E-CMD-OCR-UNIMPLEMENTED: OCR 重处理参数非法"},
      {"another word", pending.item_id, "reocr", "E-CMD-IO", "E-CMD-OCR-UNIMPLEMENTED: OCR 重处理参数非法"},
      {"resplit of text", text.item_id, "resplit", "E-CMD-IO", "E-CMD-OCR-UNIMPLEMENTED: 只有 OCR 候选支持这个操作"},
      {"recognize of text", text.item_id, "recognize", "E-CMD-OCR-FAILED", failed + "只有 OCR 来源的候选支持重新识别"},
      {"no job link", unlinked.item_id, "recognize", "E-CMD-OCR-FAILED",
       failed + "该候选缺少 OCR job 关联（可能是导入时快照/job 写入失败的历史候选），无法重新识别，请直接编辑正文或删除后重新导入"},
      {"no job row", orphan.item_id, "recognize", "E-CMD-OCR-FAILED", failed + "找不到 OCR job：nojob"},
      {"outside snapshots", foreign.item_id, "recognize", "E-CMD-OCR-FAILED",
       failed + "OCR job 的源文件快照不在题库暂存目录内，拒绝上传：" + (files_.path() / "secret.pdf").string()},
      {"climbing out", escaping.item_id, "recognize", "E-CMD-OCR-FAILED",
       failed + "OCR job 的源文件快照不在题库暂存目录内，拒绝上传：" + climbing},
  };
  const auto before = staged_ids();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json e = err("import_ocr_reprocess", args(c.item_id, c.action));
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["detail"], c.detail);
  }
  EXPECT_EQ(err("import_ocr_reprocess", args("gone", "resplit"))["code"], "E-CMD-IO");
  const json gone = err("import_ocr_reprocess", args(missing.item_id, "recognize"));
  EXPECT_EQ(gone["code"], "E-CMD-OCR-FAILED");
  EXPECT_THAT(gone["detail"].get<std::string>(), ::testing::StartsWith(failed + "OCR 源文件快照不可用："));
  EXPECT_EQ(service_calls(), 0u);
  EXPECT_EQ(staged_ids(), before);

  // Text that cleans to nothing stops before the model is asked.
  mineru_.script({.archive = {.layout = ocr::testing::ArchiveScript::Layout::None, .pages = {" \n\t "}}});
  const json blank = err("import_ocr_reprocess", args(pending.item_id, "recognize"));
  EXPECT_EQ(blank["detail"], failed + "OCR 文本清洗后为空，请检查原始文件或更换 OCR provider");
  EXPECT_GT(mineru_.request_count(), 0u);
  EXPECT_EQ(openai_.request_count(), 0u);
  EXPECT_EQ(staged_ids(), before);
}

TEST_F(Reocr, AFailedSaveOrABrokenLockKeepsTheOldCandidates) {
  const auto asked = staged_on(4, 0, {kMathpix});
  const auto sibling = staged_on(4, 1, {kMathpix});
  const auto before = staged_ids();
  // Counts candidate folders directly on disk, so a folder left behind by an interrupted save
  // shows up even if the inbox listing would pass over it.
  auto folders = [&] {
    std::size_t n = 0;
    for (const auto& d : fs::directory_iterator(root() / ".pending-import"))
      n += fs::exists(d.path() / "candidate.json");
    return n;
  };

  // The split yields two questions, so one save goes through and the next fails. The candidate
  // already written must be taken back, which the folder count below checks.
  fail_candidate_writes_after(1);
  const json unsaved = err("import_ocr_reprocess", args(asked.item_id, "recognize"));
  // The hook is global and has to be cleared before further saves.
  os::test_hooks::set_before_rename(nullptr);
  EXPECT_EQ(unsaved["code"], "E-CMD-OCR-FAILED");
  EXPECT_EQ(staged_ids(), before);
  EXPECT_EQ(folders(), before.size());
  EXPECT_EQ(store::load_candidate(root(), sibling.item_id).value(), sibling);

  // A poisoned index lock: the model was asked, nothing changed.
  test_support::poison(search().index);
  const json locked = err("import_ocr_reprocess", args(asked.item_id, "recognize"));
  EXPECT_EQ(locked["code"], "E-CMD-OCR-FAILED");
  EXPECT_EQ(locked["detail"],
            "OCR 识别失败：获取题库索引锁失败：E-CMD-LOCK: 题库锁已被污染：poisoned lock: another task failed inside");
  // The same lock failure reaches the caller without the OCR prefix and under E-CMD-IO when the
  // action is "resplit".
  const json locked_resplit = err("import_ocr_reprocess", args(asked.item_id, "resplit"));
  EXPECT_EQ(locked_resplit["code"], "E-CMD-IO");
  EXPECT_THAT(locked_resplit["detail"].get<std::string>(), ::testing::StartsWith("获取题库索引锁失败：E-CMD-LOCK: "));
  EXPECT_EQ(staged_ids(), before);

  // A poisoned gate stops both actions at once.
  search().index.clear_poison();
  const std::size_t calls = service_calls();
  test_support::poison(states_.find<ImportGate>()->mutex);
  // The unknown word "other" also reports the lock, which shows that the gate is taken before the
  // action is looked at.
  for (const char* action : {"resplit", "recognize", "other"})
    EXPECT_EQ(err("import_ocr_reprocess", args(asked.item_id, action))["code"], "E-CMD-LOCK") << action;
  EXPECT_EQ(service_calls(), calls);
}

}  // namespace
}  // namespace lorvix::import::commands
