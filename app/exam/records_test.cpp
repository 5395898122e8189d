// Exam records on a real library with a real index: compose ids and their
// clashes under a fixed clock, missing questions, drift after the library
// changes, the cases without an index, drafts replacing records, and the
// commands as the interface calls them.
#include "app/exam/records.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/exam/compose.hpp"
#include "app/index/duplicates.hpp"
#include "core/slug.hpp"
#include "tests/support/library_fixture.hpp"

namespace lorvix::exam {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_bytes;
using test_support::write_bytes;

constexpr std::int64_t kNow = 1'766'000'000;

// Repeats the id suffix rule independently of compose: the last six base-36 digits, padded with
// zeros on the left. kNow gives "t7fibk", exactly six digits, and kNow + 1 gives "t7fibl".
std::string suffix(std::int64_t n) {
  std::string s = slug::base36(static_cast<std::uint64_t>(n));
  return std::string(6 - std::min<std::size_t>(6, s.size()), '0') + s.substr(s.size() > 6 ? s.size() - 6 : 0);
}

// Starts each test with three questions that are already indexed, so compose can find them and
// store their hashes. The helpers build plans and read the archive list back from disk, which lets
// a test change the library or the record files directly and see the effect in the next call.
class ExamRecords : public storage_test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    add_question("q-1", "第一题");
    add_question("q-2", "第二题");
    add_question("q-3", "第三题");
    scan();
  }
  // Hashes come from the index, not from the question files, so a test that edits or deletes a
  // question must scan again before drift can show.
  void scan() {
    auto built = scan_cmds::build_index(root);
    ASSERT_TRUE(built) << built.error();
  }
  // Gives each question 5 points and adds the same to the total, because compose refuses a plan
  // whose total differs from the sum of its items. Two questions make 10. No exam id is set, so
  // saving or composing has to generate one.
  static ExamPlanWire plan(std::vector<std::string> qids = {"q-1", "q-2"}, bool allow_missing = false) {
    ExamPlanWire p;
    p.name = "期中考试";
    p.subject = "数学";
    p.variant = "student";
    ExamGroupWire group{"一、解答题", std::nullopt, {}};
    for (auto& q : qids) {
      group.items.push_back({q, 5, 0});
      p.total_score += 5;
    }
    p.groups.push_back(std::move(group));
    p.allow_missing = allow_missing;
    return p;
  }
  // Reads the manifests again on each call, so changes made since the last one are seen.
  std::vector<exam_manifest::ExamArchiveEntry> archives() {
    return records::list_exam_archives(root, *exam_manifest::read_manifests(root));
  }
  // A null result can mean unknown drift or a record that is not listed. The second case also adds
  // a failure, so a test that expects null cannot pass because its record vanished.
  std::optional<std::vector<std::string>> drift_of(const std::string& id) {
    for (auto& row : archives()) {
      if (row.entry.exam_id == id) return row.drifted_qids;
    }
    ADD_FAILURE() << id << " not listed";
    return std::nullopt;
  }
};

TEST_F(ExamRecords, ComposeGeneratesIdsFromTheClockAndWritesTheArchivedRecord) {
  auto p = plan();
  // Compose must ignore this id and generate its own; the check further down that no file of this
  // name exists relies on it being set here.
  p.exam_id = "from-a-draft";
  auto first = compose::compose_exam_impl(root, p, kNow);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->exam_id, "exam-" + suffix(kNow)) << "a Chinese name and subject give the fallback slug";
  EXPECT_EQ(to_json(*first).dump(), R"({"examId":")" + first->exam_id + R"(","examPath":"exams/)" + first->exam_id +
                                        R"(.json","status":"archived","updatedAt":1766000000})");

  auto index = index::Index::open(root);
  auto hashes = index::content_hashes_for(*index, {"q-1", "q-2"});
  ASSERT_TRUE(hashes);
  // Compares the whole file, which pins key order, indentation, explicit nulls and the absence of
  // a final newline. The stored plan carries the generated id, not the one passed in.
  EXPECT_EQ(read_bytes(exam_manifest::manifest_path(root, first->exam_id)),
            "{\n  \"status\": \"archived\",\n  \"plan\": {\n    \"examId\": \"" + first->exam_id +
                "\",\n    \"name\": \"期中考试\",\n    \"subject\": \"数学\",\n    \"totalScore\": 10,\n"
                "    \"examDate\": null,\n    \"durationMin\": null,\n    \"notice\": null,\n    \"variant\": \"student\",\n"
                "    \"template\": null,\n    \"groups\": [\n      {\n        \"title\": \"一、解答题\",\n"
                "        \"instruction\": null,\n        \"items\": [\n          {\n            \"qid\": \"q-1\",\n"
                "            \"score\": 5,\n            \"spacingAfterMm\": 0\n          },\n          {\n"
                "            \"qid\": \"q-2\",\n            \"score\": 5,\n            \"spacingAfterMm\": 0\n          }\n"
                "        ]\n      }\n    ],\n    \"layout\": null,\n    \"allowMissing\": false\n  },\n"
                "  \"createdAt\": 1766000000,\n  \"updatedAt\": 1766000000,\n  \"itemHashes\": {\n    \"q-1\": \"" +
                hashes->at("q-1") + "\",\n    \"q-2\": \"" + hashes->at("q-2") + "\"\n  }\n}");

  auto second = compose::compose_exam_impl(root, p, kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exam_id, "exam-" + suffix(kNow + 1)) << "the same second moves on to the next seed";
  EXPECT_FALSE(fs::exists(exam_manifest::manifest_path(root, "from-a-draft")));

  auto named = plan();
  named.name = "Unit 3: Functions";
  EXPECT_EQ(compose::compose_exam_impl(root, named, kNow)->exam_id, "unit-3-functions-" + suffix(kNow));
}

// A script composing paper after paper within one second: each gets the next
// free id of the same form, and a taken one is never touched.
TEST_F(ExamRecords, TakenIdsMoveOnToTheNextFreeSecondHoweverMany) {
  // The file is not a valid manifest, so the id has to count as taken because the file exists, not
  // because a record can be read from it.
  write_bytes(exam_manifest::manifest_path(root, "exam-" + suffix(kNow + 2)), "taken");
  std::set<std::string> ids;
  for (int paper = 0; paper < 6; ++paper) {
    auto r = compose::compose_exam_impl(root, plan(), kNow);
    ASSERT_TRUE(r) << paper << ": " << r.error();
    ids.insert(r->exam_id);
  }
  // Six papers over seven seeds: kNow and kNow + 1 are free, kNow + 2 is taken, and the other four
  // papers get kNow + 3 to kNow + 6.
  std::set<std::string> expected;
  for (int k = 0; k < 7; ++k)
    if (k != 2) expected.insert("exam-" + suffix(kNow + k));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(read_bytes(exam_manifest::manifest_path(root, "exam-" + suffix(kNow + 2))), "taken");
}

// New drafts (no id yet) saved within one second beside a paper composed in
// it: each gets a record of its own and none is written over another.
TEST_F(ExamRecords, NewDraftsOfOneSecondEachKeepTheirOwnRecord) {
  auto archived = compose::compose_exam_impl(root, plan(), kNow);
  ASSERT_TRUE(archived);
  // Maps each returned id to the notice saved under it. The notices differ, so a draft written
  // over another shows up either as a repeated id or as the wrong notice when the records are
  // loaded back.
  std::map<std::string, std::string> notices;
  for (const char* notice : {"第一份", "第二份", "第三份"}) {
    auto p = plan();
    p.notice = notice;
    auto saved = records::save_exam_draft_impl(root, p, kNow);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(notices.emplace(saved->exam_id, notice).second) << saved->exam_id << " was given twice";
  }
  // Drafts and composed papers share one folder and one id form, so a draft must also step past
  // the id that the paper took in the same second.
  EXPECT_FALSE(notices.contains(archived->exam_id));
  for (const auto& [id, notice] : notices)
    EXPECT_EQ(exam_manifest::load_exam_manifest_impl(root, id)->plan.notice, notice) << id;
  EXPECT_EQ(exam_manifest::load_exam_manifest_impl(root, archived->exam_id)->status,
            exam_manifest::ExamRecordStatus::Archived);
}

TEST_F(ExamRecords, MissingQuestionsStopComposeUnlessAllowed) {
  auto r = compose::compose_exam_impl(root, plan({"q-1", "gone"}), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "[E_CMD_MISSING_QID] qid gone 在题库中不存在(开启 allowMissing 可跳过)");
  // The refusal comes before anything is written; not even the folder is created.
  EXPECT_FALSE(fs::exists(root / "exams"));

  auto bad = plan();
  // The two items still add up to 10. The code appears twice in the message because the plan's own
  // error text is wrapped in the command's error.
  bad.total_score = 99;
  EXPECT_EQ(compose::compose_exam_impl(root, bad, kNow).error(),
            "[E_CMD_PARSE] [E_CMD_PARSE] 分值不一致：items sum=10 ≠ total_score=99");

  auto allowed = compose::compose_exam_impl(root, plan({"q-1", "gone"}, true), kNow);
  ASSERT_TRUE(allowed) << allowed.error();
  auto record = exam_manifest::load_exam_manifest_impl(root, allowed->exam_id);
  ASSERT_TRUE(record);
  // Only the question that was found gets a hash. Drift is computed from stored hashes alone, so
  // "gone" has nothing to be compared with.
  EXPECT_EQ(record->item_hashes.size(), 1u);
  EXPECT_TRUE(record->item_hashes.contains("q-1"));
  EXPECT_EQ(drift_of(allowed->exam_id), std::vector<std::string>{}) << "the missing question never drifts";
}

TEST_F(ExamRecords, ArchiveListShowsDriftAfterTheLibraryChanges) {
  auto composed = compose::compose_exam_impl(root, plan({"q-1", "q-2", "q-3"}), kNow);
  ASSERT_TRUE(composed);
  // Composed ten seconds later and using only q-3, which stays unchanged, this paper shows that
  // drift is judged per record and that newer records come first.
  auto other = compose::compose_exam_impl(root, plan({"q-3"}), kNow + 10);
  ASSERT_TRUE(other);
  EXPECT_EQ(drift_of(composed->exam_id), std::vector<std::string>{});

  // Covers both ways to drift: q-2 stays in the library with a different hash, and q-1 disappears
  // with its folder. The new scan brings both changes into the index.
  add_question("q-2", "第二题（改过）");
  fs::remove_all(item("q-1").parent_path());
  scan();
  EXPECT_EQ(drift_of(composed->exam_id), (std::vector<std::string>{"q-1", "q-2"}));
  EXPECT_EQ(drift_of(other->exam_id), std::vector<std::string>{});
  auto rows = archives();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].entry.exam_id, other->exam_id) << "newest first";
  EXPECT_EQ(to_json(rows[1]).dump(), R"({"examId":")" + composed->exam_id +
                                         R"(","name":"期中考试","subject":"数学","totalScore":15,"itemCount":3,)"
                                         R"("status":"archived","updatedAt":1766000000,"driftedQids":["q-1","q-2"]})");
  EXPECT_TRUE(records::list_exam_drafts(*exam_manifest::read_manifests(root)).empty());
}

TEST_F(ExamRecords, WithoutAUsableIndexDriftIsNull) {
  auto composed = compose::compose_exam_impl(root, plan(), kNow);
  ASSERT_TRUE(composed);
  // Listing opens the index again and thereby creates an empty one. Without the check for indexed
  // files, both questions would be reported as drifted instead of null.
  fs::remove_all(root / ".index");
  EXPECT_EQ(drift_of(composed->exam_id), std::nullopt) << "an index that never indexed a file";
  // The listing above has created the index again, so it must be removed before a plain file can
  // take its place and make opening fail.
  fs::remove_all(root / ".index");
  write_bytes(root / ".index", "not a folder");
  EXPECT_EQ(drift_of(composed->exam_id), std::nullopt) << "an index that cannot be opened";
}

TEST_F(ExamRecords, DraftsKeepTheirCreationTimeAndReplaceAnyRecord) {
  auto first = records::save_exam_draft_impl(root, plan(), kNow);
  ASSERT_TRUE(first) << first.error();
  const std::string id = first->exam_id;
  EXPECT_EQ(id, "exam-" + suffix(kNow));
  auto p = plan();
  // With the id set, the save goes to the same file instead of reserving a new one. The later time
  // tells the two timestamps apart: createdAt stays at kNow while updatedAt moves to kNow + 60.
  p.exam_id = id;
  p.name = "改名";
  auto again = records::save_exam_draft_impl(root, p, kNow + 60);
  ASSERT_TRUE(again);
  auto stored = *exam_manifest::load_exam_manifest_impl(root, id);
  EXPECT_EQ(stored.created_at, kNow);
  EXPECT_EQ(stored.updated_at, kNow + 60);
  EXPECT_EQ(stored.plan.name, "改名");

  // The old creation time can no longer be read from this text, so the next save starts again from
  // its own time, kNow + 70.
  write_bytes(exam_manifest::manifest_path(root, id), "{broken");
  ASSERT_TRUE(records::save_exam_draft_impl(root, p, kNow + 70));
  EXPECT_EQ(exam_manifest::load_exam_manifest_impl(root, id)->created_at, kNow + 70) << "an unreadable record is replaced";

  auto archived = compose::compose_exam_impl(root, plan(), kNow + 100);
  ASSERT_TRUE(archived);
  EXPECT_EQ(records::load_exam_draft(root, archived->exam_id)->exam_id, archived->exam_id)
      << "the plan of an archived record loads as well";
  auto over = plan();
  // Saving a draft under an archived id turns that record into a draft. It keeps createdAt from
  // the archived record but loses its hashes, and it leaves the archive list.
  over.exam_id = archived->exam_id;
  ASSERT_TRUE(records::save_exam_draft_impl(root, over, kNow + 200));
  auto turned = *exam_manifest::load_exam_manifest_impl(root, archived->exam_id);
  EXPECT_EQ(turned.status, exam_manifest::ExamRecordStatus::Draft);
  EXPECT_EQ(turned.created_at, kNow + 100);
  EXPECT_TRUE(turned.item_hashes.empty());
  EXPECT_TRUE(archives().empty());
  auto drafts = records::list_exam_drafts(*exam_manifest::read_manifests(root));
  // The two are the draft last saved at kNow + 70 and the converted record saved at kNow + 200,
  // which is listed first as the newer.
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].exam_id, archived->exam_id);

  auto bad = plan();
  // The capital letter breaks the id rule, and the id is checked before the folder or any record
  // is touched.
  bad.exam_id = "Bad";
  EXPECT_EQ(records::save_exam_draft_impl(root, bad, kNow).error(),
            "[E_CMD_PARSE] 草稿 id 不合法: [E_CMD_PARSE] exam_id \"Bad\" 非法，允许 [a-z0-9-] 长度 1..=64");
}

// Runs the same operations by command name with JSON arguments, so argument names, result keys and
// error codes are checked as a caller meets them. A library without any exams must list as an
// empty array, not as an error.
TEST_F(ExamRecords, CommandsAnswerAsTheInterfaceExpects) {
  const json lib = {{"libraryRoot", root.string()}};
  EXPECT_EQ(ok("list_exam_drafts", lib), json::array());
  EXPECT_EQ(ok("list_exam_archives", lib), json::array());

  json args = lib;
  args["plan"] = to_json(plan());
  json ref = ok("compose_exam", args);
  EXPECT_EQ(ref["status"], "archived");
  EXPECT_TRUE(ref["examId"].get<std::string>().starts_with("exam-"));
  ASSERT_EQ(ok("list_exam_archives", lib).size(), 1u);
  EXPECT_EQ(ok("list_exam_archives", lib)[0]["driftedQids"], json::array());

  // The same arguments serve for the draft, and as their plan has no id, the draft gets a new
  // record beside the composed paper.
  json draft = ok("save_exam_draft", args);
  EXPECT_EQ(draft["status"], "draft");
  json loaded = ok("load_exam_draft", {{"libraryRoot", root.string()}, {"draftId", draft["examId"]}});
  EXPECT_EQ(loaded["groups"][0]["items"][1]["qid"], "q-2");

  args["plan"] = to_json(plan({"gone"}));
  json e = err("compose_exam", args);
  EXPECT_EQ(e["code"], "E-CMD-MISSING-QID");
  // "none" is a well-formed id without a record, so the error is about reading the file and not
  // about parsing the id.
  e = err("load_exam_draft", {{"libraryRoot", root.string()}, {"draftId", "none"}});
  EXPECT_EQ(e["code"], "E-CMD-IO");

  // Most of the plan's fields are absent here, so the arguments fail while being read. The error
  // then carries no application error, unlike the refusals above, which come from the command
  // itself.
  args["plan"] = {{"name", "x"}};
  auto refused = call("compose_exam", args);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().app_error()) << "a plan the reader refuses never reaches the body";
}

}  // namespace
}  // namespace lorvix::exam
