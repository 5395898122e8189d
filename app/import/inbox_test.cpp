// The inbox through the command table on a copy of the sample library with a
// real index and OCR job database: its three kinds in order with the hiding
// rules, review completion with its sweep and its restore, retry of staged
// candidates and OCR pages, the candidate edits and discard as the
// interface sees their texts and codes.
#include "app/import/inbox.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/import/approval_fixture.hpp"
#include "app/import/commands.hpp"
#include "app/ocr_model/jobs.hpp"

namespace lorvix::import::inbox {
namespace {

using nlohmann::json;
using test_support::read_bytes;
using test_support::write_bytes;
using testing_support::question_text;
using testing_support::with_ocr;

// Calls the inbox commands by name with JSON arguments, then compares the reply with what is left
// on disk, in the index and in the job database. The helpers first put candidates, questions
// awaiting review and failed pages under the shared `root`, and lib and with build the arguments
// that point the commands at it. The setup has to come before the call, since a listing reads the
// stored state and not the objects a test holds. retry_item and to_json are called directly, where
// a test needs a failing clock or one handmade entry.
class Inbox : public testing_support::Approval {
 protected:
  json lib() { return json{{"libPath", root.string()}}; }
  // Keys in `extra` win over those of lib(), as update overwrites existing ones.
  json with(json extra) {
    json args = lib();
    args.update(extra);
    return args;
  }
  // Approves a candidate for review, so that the library holds a question
  // tagged needs_review under `key` (its item id without an OCR record).
  void approved_for_review(std::string_view item_id, std::string_view qid, std::optional<std::string> key) {
    // An ASSERT here only leaves this helper, so a failed setup is recorded but the calling test
    // runs on.
    auto c = stage(item_id, question_text(qid), "ocr", 0.9);
    if (key) {
      ASSERT_TRUE(store::save_candidate(root, with_ocr(c, *key)));
    }
    ASSERT_EQ(ok("inbox_batch_approve_for_review", batch({std::string(item_id)}))["succeeded"].size(), 1u);
  }
  // Returns a value, so it has to use EXPECT: gtest's ASSERT macros only compile in functions
  // returning void. The question id is derived from the item id ("cand-text" gives "x-cand-text"),
  // so that candidates staged this way do not share one.
  CandidateQuestion stage_at(std::string_view item_id, std::string source_type, std::string created) {
    auto c = stage(item_id, question_text("x-" + std::string(item_id)), std::move(source_type));
    c.created_at = std::move(created);
    EXPECT_TRUE(store::save_candidate(root, c));
    return c;
  }
  // Leaves one job with two failed pages that differ on purpose: page 1 has a code and a message,
  // page 2 has neither. The last argument is the time in epoch seconds, which the listing later
  // shows as the page's updated_at.
  std::string failed_job() {
    auto jobs = ocr::jobs::OcrJobStore::open(root);
    EXPECT_TRUE(jobs);
    auto job = jobs->create_or_resume_with_budget({"hash-1", "snap", "mineru_saas", 4}, 40);
    EXPECT_TRUE(job);
    const std::uint32_t p1[] = {1};
    const std::uint32_t p2[] = {2};
    EXPECT_TRUE(jobs->set_pages_status(job->job_id, p1, ocr::jobs::OcrPageStatus::Failed, "E-X", "坏页", 100));
    EXPECT_TRUE(jobs->set_pages_status(job->job_id, p2, ocr::jobs::OcrPageStatus::Failed, std::nullopt, std::nullopt,
                                       200));
    return job->job_id;
  }
};

// The setup runs against the expected order: lib-b is approved before lib-a, and cand-text is
// staged before the older cand-ocr. A listing that merely kept the order of insertion would fail
// here.
TEST_F(Inbox, ListsItsThreeKindsInOrder) {
  EXPECT_EQ(ok("inbox_list", lib()), json::array());
  approved_for_review("rev-b", "lib-b", "key-b");
  approved_for_review("rev-a", "lib-a", std::nullopt);
  const std::string job = failed_job();

  auto hidden = stage_at("cand-hidden", "ocr", "2026-01-01T00:00:00Z");
  // This candidate does two things at once. Its key is that of the reviewed lib-b, so it is hidden
  // itself, yet it is still the staged candidate of page 1 of the job, so that failed page is not
  // listed either. Only page 2 is left to show.
  ASSERT_TRUE(store::save_candidate(root, with_ocr(hidden, "key-b", job, 1)));
  stage_at("rev-a", "ocr", "2026-01-01T00:00:01Z");  // hidden: its item id is a review key
  stage_at("cand-text", "text-direct", "2026-01-01T00:00:03Z");
  stage_at("cand-ocr", "ocr", "2026-01-01T00:00:02Z");
  auto failed = stage_at("cand-err", "text-direct", "2026-01-01T00:00:04Z");
  // Only the error is set and the candidate's own status is left alone: the entry's "failed" has
  // to follow from the error being there.
  failed.error = InboxError{"E-CMD-OCR-BATCH", "不行", true, 2};
  failed.updated_at = "2026-01-02T00:00:00Z";
  ASSERT_TRUE(store::save_candidate(root, failed));

  const json items = ok("inbox_list", lib());
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item["id"].get<std::string>() + " " + item["status"].get<std::string>());
  // cand-ocr and cand-text are staged alike but for their id, time and source type, so the source
  // type decides between needs_review and ready_to_import. The pending entries follow created_at:
  // second 2, then 3, then 4.
  EXPECT_EQ(ids, (std::vector<std::string>{"library:lib-a needs_review", "library:lib-b needs_review",
                                           "pending:cand-ocr needs_review", "pending:cand-text ready_to_import",
                                           "pending:cand-err failed", fmt::format("ocr-page:{}:2 failed", job)}));

  const json& library = items[0];
  EXPECT_EQ(library["origin"], "library");
  EXPECT_EQ(library["question_id"], "lib-a");
  EXPECT_EQ(library["created_at"], library["updated_at"]);
  // The candidate shown for a library question is made up from the question: its item id is
  // "library-" and the question id, not the "rev-a" it was approved from.
  EXPECT_EQ(library["candidate"]["item_id"], "library-lib-a");
  EXPECT_EQ(library["candidate"]["status"], "approved");
  EXPECT_EQ(library["candidate"]["source_type"], "ocr");
  EXPECT_EQ(library["candidate"]["type"], "解答题");
  EXPECT_EQ(items[4]["error"], json::parse(R"({"code":"E-CMD-OCR-BATCH","message":"不行","retryable":true,"attempts":2})"));
  EXPECT_EQ(items[4]["updated_at"], "2026-01-02T00:00:00Z");
  // stage_at sets created_at only, and the entry is expected to give that same time as updated_at.
  EXPECT_EQ(items[3]["updated_at"], "2026-01-01T00:00:03Z");
  const json& page = items[5];
  // Page 2 was stored without code and message, which become empty strings here and not null.
  EXPECT_EQ(page["error"], json::parse(R"({"code":"","message":"","retryable":true,"attempts":0})"));
  EXPECT_EQ(page["page_index"], 2);
  // 200 seconds after the epoch is 3 minutes and 20 seconds past midnight.
  EXPECT_EQ(page["updated_at"], "1970-01-01T00:03:20Z");
  EXPECT_TRUE(page["candidate"].is_null());

  // Every item carries all ten keys in their order.
  const InboxItem one{.id = "pending:a", .origin = "pending", .status = "ready_to_import",
                      .created_at = "t", .updated_at = "t"};
  // Needs ordered_json: the plain json used elsewhere in these tests sorts its keys, so it could
  // not show a wrong order.
  EXPECT_EQ(nlohmann::ordered_json(one).dump(),
            R"({"id":"pending:a","origin":"pending","status":"ready_to_import","candidate":null,"question_id":null,)"
            R"("job_id":null,"page_index":null,"error":null,"created_at":"t","updated_at":"t"})");

  { **search().index.lock() = std::nullopt; }
  // With the index slot emptied, the listing has to report an error; an empty list would look like
  // an inbox with nothing to do.
  const json e = err("inbox_list", lib());
  EXPECT_EQ(e["code"], "E-CMD-IO");
  EXPECT_EQ(e["detail"], "题库尚未加载");
}

// Killed after its question took its name, an approval is finished by the
// first listing (images, index, candidate) before anyone sees the candidate
// beside its question; a note that is not the candidate's finishes nothing.
TEST_F(Inbox, TheFirstListingFinishesApprovalsACrashCutShort) {
  stage("cand-f1", question_text("imp-f1", "%% media: [fig.png]\n"));
  stage_image("cand-f1", "fig.png", "picture");
  cut_short("cand-f1", "imp-f1", question_text("imp-f1", "%% media: [fig.png]\n"));
  stage("cand-f2", question_text("imp-f2"));
  // Approved under a new id: the candidate still says imp-f2 while the question was written as
  // imp-f2b. Finishing has to follow the question that was written, which the index check below
  // confirms.
  cut_short("cand-f2", "imp-f2b", commands::replace_meta_id(question_text("imp-f2"), "imp-f2b"));
  // A planted note, and one cut short before its question.
  const std::string other = read_bytes(folder("math-func-001") / "source.lrq");
  stage("cand-f3", question_text("imp-f3"));
  // The hash is the true one of math-func-001, so comparing the note with the file is not enough
  // to accept it. The candidate's own text is that of imp-f3, so it must stay pending and the
  // library question untouched.
  ASSERT_TRUE(store::stage_candidate_artifact(root, "cand-f3", "approval.json",
                                              json{{"qid", "math-func-001"}, {"sha256", sha256::hex(other)}}.dump()));
  stage("cand-f4", question_text("imp-f4"));
  ASSERT_TRUE(store::stage_candidate_artifact(root, "cand-f4", "approval.json",
                                              json{{"qid", "imp-f4"}, {"sha256", sha256::hex("unwritten")}}.dump()));
  // A removal cut short after the candidate's record went.
  cut_short("cand-f5", "imp-f5", question_text("imp-f5"));
  // Nothing was staged under cand-f5, so its folder has no candidate record to list, but it must
  // be removed all the same.
  stage_image("cand-f5", "fig.png", "picture");

  std::vector<std::string> pending;
  for (const json& item : ok("inbox_list", lib()))
    if (item["origin"] == "pending") pending.push_back(item["id"]);
  EXPECT_EQ(pending, (std::vector<std::string>{"pending:cand-f3", "pending:cand-f4"}));
  EXPECT_EQ(*loaded().src_file_for_qid("imp-f1"), "items/imp-f1.q/source.lrq");
  EXPECT_EQ(*loaded().src_file_for_qid("imp-f2b"), "items/imp-f2b.q/source.lrq");
  EXPECT_EQ(read_bytes(folder("imp-f1") / "assets/fig.png"), "picture");
  EXPECT_EQ(read_bytes(folder("math-func-001") / "source.lrq"), other);
  for (const char* gone : {"cand-f1", "cand-f2", "cand-f5"})
    EXPECT_FALSE(fs::exists(root / store::kStagingDir / gone)) << gone;
  // The search text has "detail" right before "event", so it also depends on the key order in the
  // log.
  EXPECT_NE(event_log().find(R"("detail":"imp-f1","event":"import.completed")"), std::string::npos);
}

TEST_F(Inbox, CompletingAReviewRemovesTheTagAndSweepsStaleCopies) {
  approved_for_review("rev-c", "lib-c", "key-c");
  auto copy = stage("copy-ocr", question_text("lib-c"), "ocr");
  ASSERT_TRUE(store::save_candidate(root, with_ocr(copy, "key-c")));
  stage("key-c", question_text("lib-c2"));  // its item id is the key
  // The counterpart of the two above: under another key it must survive the sweep.
  auto keep = stage("keep", question_text("lib-k"), "ocr");
  ASSERT_TRUE(store::save_candidate(root, with_ocr(keep, "key-other")));

  const fs::path file = root / "items/lib-c.q/source.lrq";
  std::string edited = read_bytes(file);
  // The edit keeps the needs_review tag that the file carries, so its absence afterwards is the
  // work of the command. The replace throws if the sentence is not found, as find then gives npos.
  edited.replace(edited.find("求 1+1 的值。"), std::string("求 1+1 的值。").size(), "求 2+2 的值。");
  const json out = ok("inbox_complete_review", with({{"questionId", "lib-c"}, {"editedTex", edited}}));
  EXPECT_EQ(out, json::parse(R"({"qid":"lib-c","file":"items/lib-c.q/source.lrq","dup_confirmed":false,
                                 "source_type":"ocr"})"));
  const std::string written = read_bytes(file);
  EXPECT_EQ(written.find("needs_review"), std::string::npos);
  // The tag goes but the import key stays in the question.
  EXPECT_NE(written.find("%% ocr_import_key: key-c\n"), std::string::npos);
  EXPECT_NE(written.find("求 2+2 的值。"), std::string::npos);
  EXPECT_FALSE(staged("copy-ocr"));
  EXPECT_FALSE(staged("key-c"));
  EXPECT_TRUE(staged("keep"));
  for (const auto& item : ok("inbox_list", lib())) EXPECT_NE(item["id"], "library:lib-c");

  struct Case {
    std::string id_line;
    std::string shown;
  };
  // A foreign id and a missing one are both refused, and the message shows which it was.
  for (const Case& k : std::vector<Case>{{"%% id: other\n", "Some(\"other\")"}, {"", "None"}}) {
    SCOPED_TRACE(k.shown);
    const std::string text = "%%LORVIX-META v=0.1\n" + k.id_line + "%% type: 解答题\n%%END-META\n题干\n";
    const json e = err("inbox_complete_review", with({{"questionId", "lib-c"}, {"editedTex", text}}));
    EXPECT_EQ(e["code"], "E-CMD-IO");
    EXPECT_EQ(e["detail"], "E-CMD-OCR-LINT: 编辑后的 META id（" + k.shown + "）与目标题目 lib-c 不一致");
  }
  // The edited text carries the id lib-c, which does not match "nope" either; the answer shows
  // that the library lookup comes before the comparison of ids.
  EXPECT_EQ(err("inbox_complete_review", with({{"questionId", "nope"}, {"editedTex", edited}}))["detail"],
            "E-CMD-OCR-LINT: 题目 nope 未入库，无法完成校对");
  EXPECT_EQ(read_bytes(file), written);
}

TEST_F(Inbox, CompletingAReviewRestoresTheFileWhenIndexingFails) {
  approved_for_review("rev-f", "lib-f", "key-f");
  const fs::path file = root / "items/lib-f.q/source.lrq";
  const std::string before = read_bytes(file);
  break_index();
  const json e = err("inbox_complete_review", with({{"questionId", "lib-f"}, {"editedTex", before}}));
  // Only the start is compared, as the rest is the index's own error text.
  EXPECT_TRUE(e["detail"].get<std::string>().starts_with("E-CMD-OCR-LINT: 重新索引 items/lib-f.q/source.lrq 失败："));
  // `before` still has the review tag, which a completed review would have removed, so equal bytes
  // mean that no half-done review is left.
  EXPECT_EQ(read_bytes(file), before);
}

TEST_F(Inbox, RetryGivesItsTextsAndCodes) {
  auto c = stage("cand-r", question_text("r-1"));
  c.status = "failed";
  c.error = InboxError{"E-X", "坏", true, 3};
  c.updated_at = "2001-01-01T00:00:00Z";
  ASSERT_TRUE(store::save_candidate(root, c));
  EXPECT_TRUE(ok("inbox_retry", with({{"itemId", "pending:cand-r"}})).is_null());
  auto retried = *store::load_candidate(root, "cand-r");
  EXPECT_EQ(retried.status, "pending");
  EXPECT_FALSE(retried.error);
  EXPECT_NE(retried.updated_at, "2001-01-01T00:00:00Z");

  const std::string job = failed_job();
  // A page number with a leading plus sign is accepted: "+2" is page 2.
  EXPECT_TRUE(ok("inbox_retry", with({{"itemId", fmt::format("ocr-page:{}:+2", job)}})).is_null());
  auto jobs = ocr::jobs::OcrJobStore::open(root);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->failed_pages()->size(), 1u);
  EXPECT_EQ((*jobs->failed_pages())[0].page_index, 1u);
  // Page 1 is still failed, yet retrying page 2 alone puts the job back to Processing.
  EXPECT_EQ(jobs->load_job(job)->value().status, ocr::jobs::OcrJobStatus::Processing);

  struct Case {
    std::string id;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"short", "E-CMD-OCR-RETRY: 未知收件箱条目 id：short"},
      {"ocr-page", "E-CMD-OCR-RETRY: 未知收件箱条目 id：ocr-page"},
      {"ocr-pagex:j:1", "E-CMD-OCR-RETRY: 未知收件箱条目 id：ocr-pagex:j:1"},
      {"ocr-page:job", "E-CMD-OCR-RETRY: 非法的 OCR 页重试 id：ocr-page:job"},
      {"ocr-page:job:", "E-CMD-OCR-RETRY: 非法的 OCR 页重试 id：ocr-page:job:"},
      {"ocr-page:job:-1", "E-CMD-OCR-RETRY: 非法的 OCR 页重试 id：ocr-page:job:-1"},
      {"ocr-page:job:4294967296", "E-CMD-OCR-RETRY: 非法的 OCR 页重试 id：ocr-page:job:4294967296"},
      {"library:lib-a", "E-CMD-OCR-RETRY: 已入库题目不能走失败重试"},
      {"pending:", "非法 id（仅允许小写字母/数字/连字符）："},
  };
  // 4294967296 is one more than a 32-bit page index can hold, while 4294967295 is accepted below.
  // "pending:" passes the prefix check with an empty item id and is refused by the id rule, hence
  // its text without a code in front.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    const json e = err("inbox_retry", with({{"itemId", k.id}}));
    EXPECT_EQ(e["code"], "E-CMD-IO");
    EXPECT_EQ(e["detail"], k.detail);
  }
  // A job id with ":" inside is taken whole; a page not failed only recomputes.
  EXPECT_TRUE(ok("inbox_retry", with({{"itemId", "ocr-page:a:b:4294967295"}})).is_null());
  // The clock is read first, whatever the id.
  const ocr::jobs::ClockError clock{"时钟为 Unix 纪元起点"};
  // "library:x" would be refused with a text of its own, so getting the clock's message proves the
  // order. The command reads the real clock, so the failure has to be handed in directly.
  auto stopped = retry_item(root, "library:x", fail(clock));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_json(), AppError::io(clock.message()).to_json());
}

TEST_F(Inbox, EditsDeriveTheirFieldsAndKeepTheRest) {
  auto c = stage("cand-e", question_text("e-1"), "ocr");
  c.flags = {Flag{"F", "r", "warn"}};
  c.dup_hint = DupHint{"math-prob-001", 0.9};
  c.updated_at = "2001-01-01T00:00:00Z";
  ASSERT_TRUE(store::save_candidate(root, c));

  // One value of each shape: the scalar type 3 is kept as the text "3", the subject list has no
  // scalar form and becomes null, and the answer list is shown as "[A, C]".
  const std::string tex = "%%LORVIX-META v=0.1\n%% id: e-1\n%% type: 3\n%% subject: [a, b]\n%% answer: [A, C]\n"
                          "%%END-META\n  题干  \n";
  const json out = ok("import_update_pending", with({{"itemId", "cand-e"}, {"tex", tex}}));
  EXPECT_EQ(out["tex"], tex);
  EXPECT_EQ(out["type"], "3");
  EXPECT_TRUE(out["subject"].is_null());
  EXPECT_EQ(out["answer"], "[A, C]");
  // An edit leaves updated_at as it was, unlike a retry.
  EXPECT_EQ(out["updated_at"], "2001-01-01T00:00:00Z");
  auto saved = *store::load_candidate(root, "cand-e");
  EXPECT_EQ(saved.flags, c.flags);
  EXPECT_EQ(saved.dup_hint, c.dup_hint);
  // Without a META block the three fields are cleared, not left at their earlier values.
  const json bare = ok("import_update_pending", with({{"itemId", "cand-e"}, {"tex", "只有正文"}}));
  EXPECT_TRUE(bare["type"].is_null() && bare["subject"].is_null() && bare["answer"].is_null());

  struct Region {
    json value;
    bool valid;
  };
  // The limits of region_valid: a width of exactly 0.01 passes and 0.0099 does not, 0.5 + 0.6 =
  // 1.1 runs over the right edge, and the last rectangle starts above the page.
  const std::vector<Region> regions = {
      {json::parse(R"({"x":0,"y":0,"width":1,"height":1})"), true},
      {json::parse(R"([0.1,0.2,0.01,0.5])"), true},
      {json::parse(R"({"x":0,"y":0,"width":0.0099,"height":1})"), false},
      {json::parse(R"({"x":0.5,"y":0,"width":0.6,"height":0.1})"), false},
      {json::parse(R"({"x":0,"y":-0.1,"width":0.5,"height":0.5})"), false},
  };
  for (const Region& r : regions) {
    SCOPED_TRACE(r.value.dump());
    auto reply = call("import_update_ocr_region", with({{"itemId", "cand-e"}, {"region", r.value}}));
    if (r.valid) {
      ASSERT_TRUE(reply);
      // In the array form the width is the third number.
      EXPECT_EQ((*reply)["ocr_region"]["width"], r.value.is_array() ? r.value[2] : r.value["width"]);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().payload()["detail"], "E-CMD-OCR-REGION: OCR 区域坐标非法");
    }
  }
  const json good = json::parse(R"({"x":0,"y":0,"width":1,"height":1})");
  // The rectangle is checked before the candidate is looked for.
  EXPECT_EQ(err("import_update_ocr_region", with({{"itemId", "nope"}, {"region", {{"x", 2}, {"y", 0}, {"width", 1},
                                                                                   {"height", 1}}}}))["detail"],
            "E-CMD-OCR-REGION: OCR 区域坐标非法");
  EXPECT_EQ(err("import_update_ocr_region", with({{"itemId", "nope"}, {"region", good}}))["code"], "E-CMD-IO");
  // Three numbers are already refused while the argument is read, so the command body never runs.
  EXPECT_FALSE(call("import_update_ocr_region", with({{"itemId", "cand-e"}, {"region", json::parse("[0,0,1]")}})));
  // The source type is compared exactly, so "OCR" does not count as "ocr".
  stage("cand-t", question_text("t-1"), "OCR");
  const std::string before = read_bytes(store::candidate_path(root, "cand-t"));
  EXPECT_EQ(err("import_update_ocr_region", with({{"itemId", "cand-t"}, {"region", good}}))["detail"],
            "E-CMD-OCR-REGION: 只有 OCR 候选可以保存识别区域");
  EXPECT_EQ(read_bytes(store::candidate_path(root, "cand-t")), before);
}

TEST_F(Inbox, DiscardRemovesTheFolderOnly) {
  stage("cand-d", question_text("d-1"));
  stage_image("cand-d", "fig.png", "picture");
  ASSERT_TRUE(store::save_snapshot(root, "snap-1", "a.txt", "source"));
  // The second round finds no folder any more and must succeed too, so a repeated discard does no
  // harm.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(ok("import_discard", with({{"itemId", "cand-d"}})).is_null());
  EXPECT_FALSE(fs::exists(root / store::kStagingDir / "cand-d"));
  // Snapshots live inside the staging folder as well, so a discard must not reach beyond the
  // candidate's own folder.
  EXPECT_TRUE(fs::exists(root / store::kStagingDir / store::kSnapshotsDir / "snap-1/a.txt"));
  const json e = err("import_discard", with({{"itemId", "ABC"}}));
  EXPECT_EQ(e["code"], "E-CMD-IO");
  EXPECT_EQ(e["detail"], "非法 id（仅允许小写字母/数字/连字符）：ABC");
}

}  // namespace
}  // namespace lorvix::import::inbox
