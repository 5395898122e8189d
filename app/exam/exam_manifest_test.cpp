// Exam records: the exact written bytes, the strict reader's diagnostics,
// the loader's texts and what the listing reads, skips and how it sorts.
#include "app/exam/exam_manifest.hpp"

#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::exam_manifest {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// EXPECT and not ASSERT, because ASSERT returns without a value and this helper must return a
// plan.
exam::ExamPlanWire fixture_plan() {
  auto plan = exam::plan_from_text(read_bytes(fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/exam/full.plan.json"));
  EXPECT_TRUE(plan) << plan.error();
  return *plan;
}

// The expected plan block, spliced by the writer test between the status line and the createdAt
// line, hence the two-space start and the closing comma. In the raw string the four backslashes of
// the notice are the JSON escapes of two, and the absent instruction appears as null.
constexpr std::string_view kPlanBytes = R"(  "plan": {
    "examId": "midterm-2026",
    "name": "高一 \"期末\" 考试",
    "subject": "物理",
    "totalScore": 100,
    "examDate": "2026-12-18",
    "durationMin": 90,
    "notice": "答题前请填写姓名\\\\ 不得使用计算器",
    "variant": "answers_only",
    "template": "my_layout",
    "groups": [
      {
        "title": "一、选择题",
        "instruction": "每题 5 分，共 40 分",
        "items": [
          {
            "qid": "mc-1",
            "score": 20,
            "spacingAfterMm": 0
          },
          {
            "qid": "mc-2",
            "score": 20,
            "spacingAfterMm": 100
          }
        ]
      },
      {
        "title": "二、解答题",
        "instruction": null,
        "items": [
          {
            "qid": "solve-1",
            "score": 60,
            "spacingAfterMm": 35
          }
        ]
      }
    ],
    "layout": {
      "paper": "a4",
      "titlePreset": "compact",
      "sealline": true
    },
    "allowMissing": true
  },
)";

TEST(ExamManifestWriter, DraftAndArchivedBytes) {
  ExamManifest draft{.status = ExamRecordStatus::Draft, .plan = fixture_plan(), .created_at = 1, .updated_at = 1766000000};
  EXPECT_EQ(*write_manifest(draft), "{\n  \"status\": \"draft\",\n" + std::string(kPlanBytes) +
                                        "  \"createdAt\": 1,\n  \"updatedAt\": 1766000000,\n  \"itemHashes\": {}\n}");

  ExamManifest archived = draft;
  archived.status = ExamRecordStatus::Archived;
  // The hashes are given out of order; the map sorts by byte, and Z (0x5A) comes before m (0x6D),
  // so Z-upper is written first.
  archived.item_hashes = {{"mc-2", "bb"}, {"mc-1", "aa"}, {"Z-upper", "zz"}};
  // An absent id must appear as null and an emptied group as [], not vanish from the text.
  archived.plan.exam_id.reset();
  archived.plan.groups[1].items.clear();
  const std::string bytes = *write_manifest(archived);
  EXPECT_TRUE(bytes.starts_with("{\n  \"status\": \"archived\",\n  \"plan\": {\n    \"examId\": null,\n")) << bytes;
  EXPECT_NE(bytes.find("\"items\": []"), std::string::npos);
  EXPECT_TRUE(bytes.ends_with("  \"itemHashes\": {\n    \"Z-upper\": \"zz\",\n    \"mc-1\": \"aa\",\n    \"mc-2\": \"bb\"\n  }\n}"))
      << bytes;

  // Reading and writing again must give the same bytes, so the strict reader has to accept the
  // null examId and the empty items list.
  auto back = manifest_from_text(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*write_manifest(*back), bytes);
}

// Each broken text is one line, and the expected column tells where the reader stopped. In the
// first case the brace, the key, the colon and the value "Draft" take 1 + 8 + 1 + 7 = 17 columns;
// in the duplicate case the second key's closing quote is column 26.
TEST(ExamManifestReader, BrokenRecordsAreRefusedWithThePlace) {
  // This is 73 characters long, so after the 25 up to the plan key's colon it ends at column 98;
  // the columns 113, 129 and 144 below build on that and shift if this text changes.
  const std::string plan = R"({"name":"n","subject":"s","totalScore":1,"variant":"student","groups":[]})";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"status":"Draft","plan":)" + plan + R"(,"createdAt":1,"updatedAt":2})",
       "unknown variant `Draft`, expected `draft` or `archived` at line 1 column 17"},
      {R"({"status":"draft","plan":)" + plan + R"(,"updatedAt":2})", "missing field `createdAt` at line 1 column 113"},
      {R"({"status":"draft","plan":)" + plan + R"(,"createdAt":1,"updatedAt":2,"itemHashes":null})",
       "invalid type: null, expected a map at line 1 column 144"},
      {R"({"status":"draft","status":"draft"})", "duplicate field `status` at line 1 column 26"},
      {R"({"status":"draft","plan":)" + plan + R"(,"createdAt":1,"updatedAt":2} x)",
       "trailing characters at line 1 column 129"},
      {"[]", "invalid type: sequence, expected struct ExamManifest at line 1 column 0"},
      {R"("draft")", "invalid type: string \"draft\", expected struct ExamManifest at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto r = manifest_from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // An unknown key is skipped and a missing itemHashes leaves the map empty, whereas the null one
  // above is refused.
  auto ok = manifest_from_text(R"({"extra":[1],"status":"archived","plan":)" + plan + R"(,"createdAt":1,"updatedAt":2})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->item_hashes.empty());
}

TEST(ExamManifestLoader, TextsForBadIdsMissingAndBrokenFiles) {
  TempDir dir;
  // Capitals and the blank break the id rule. The code appears twice because the inner message
  // brings its own bracket.
  auto bad_id = load_exam_manifest_impl(dir.path(), "Bad Id");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), "[E_CMD_PARSE] exam_id 不合法: [E_CMD_PARSE] exam_id \"Bad Id\" 非法，允许 [a-z0-9-] 长度 1..=64");

  auto missing = load_exam_manifest_impl(dir.path(), "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "[E_CMD_IO] 读试卷记录 " + (dir.path() / "exams/none.json").string() +
                                 " 失败: No such file or directory（系统错误 2）");

  // A 0xFF byte is never valid in UTF-8, so the text is refused on reading and does not reach the
  // JSON parser.
  write_bytes(dir.path() / "exams/latin.json", "\xff{}");
  EXPECT_EQ(load_exam_manifest_impl(dir.path(), "latin").error(),
            "[E_CMD_IO] 读试卷记录 " + (dir.path() / "exams/latin.json").string() + " 失败: stream did not contain valid UTF-8");
  write_bytes(dir.path() / "exams/cut.json", R"({"status":"draft")");
  EXPECT_EQ(load_exam_manifest_impl(dir.path(), "cut").error(),
            "[E_CMD_PARSE] 解析试卷记录 JSON 失败: EOF while parsing an object at line 1 column 17");
}

TEST(ExamManifestListing, SkipsWhatIsNotARecordAndSortsNewestFirst) {
  TempDir dir;
  EXPECT_TRUE(read_manifests(dir.path())->empty()) << "no exams folder";
  write_bytes(dir.path() / "exams", "a file");
  EXPECT_TRUE(read_manifests(dir.path())->empty()) << "exams is a file";
  fs::remove(dir.path() / "exams");

  auto record = [](std::int64_t updated, std::string_view plan_id) {
    ExamManifest m{.status = ExamRecordStatus::Archived, .created_at = 1, .updated_at = updated};
    m.plan.name = "卷";
    m.plan.subject = "数学";
    m.plan.exam_id = std::string(plan_id);
    m.plan.groups = {{"一", std::nullopt, {{"a", 1, 0}, {"b", 2, 0}}}, {"二", std::nullopt, {{"c", 3, 0}}}};
    return *write_manifest(m);
  };
  const fs::path exams = dir.path() / "exams";
  write_bytes(exams / "old.json", record(10, "old"));
  write_bytes(exams / "Name With Blank.json", record(20, "other-id"));
  for (std::string_view tie : {"t1", "t2", "t3"}) write_bytes(exams / (std::string(tie) + ".json"), record(15, tie));
  // From here on each entry must be skipped. Those written with time 99 would head the list if one
  // slipped through; capital.json fails on its status and folder.json on being a directory.
  write_bytes(exams / "x.JSON", record(99, "x"));
  write_bytes(exams / ".json", record(99, "x"));
  write_bytes(exams / "notes.txt", record(99, "x"));
  write_bytes(exams / "capital.json", R"({"status":"Archived"})");
  write_bytes(exams / "bad\xff.json", record(99, "x"));
  fs::create_directories(exams / "folder.json");

  auto listed = read_manifests(dir.path());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ties;
  // The order in which a folder is iterated is not specified, so the order of the tied records is
  // read from the disk instead of assumed. Seven is the length of t1.json.
  for (const auto& e : fs::directory_iterator(exams)) {
    const auto name = e.path().filename().string();
    if (name.size() == 7 && name.starts_with("t")) ties.push_back(name.substr(0, 2));
  }
  std::vector<std::string> expected{"Name With Blank"};
  expected.insert(expected.end(), ties.begin(), ties.end());
  expected.push_back("old");
  std::vector<std::string> ids;
  for (const auto& [id, m] : *listed) ids.push_back(id);
  EXPECT_EQ(ids, expected) << "equal times keep the folder's order";

  // itemCount is 2 + 1 over the two groups, totalScore the untouched default, and the id is the
  // file name although the plan holds other-id.
  auto entry = ExamManifestEntry::from_manifest((*listed)[0].first, (*listed)[0].second);
  EXPECT_EQ(to_json(entry).dump(),
            R"({"examId":"Name With Blank","name":"卷","subject":"数学","totalScore":0,"itemCount":3,)"
            R"("status":"archived","updatedAt":20})");
  // The listing accepts this file name, but the loader refuses it because a blank is not allowed
  // in an id.
  EXPECT_FALSE(load_exam_manifest_impl(dir.path(), "Name With Blank"));
}

TEST(ExamReplies, CompactShapes) {
  EXPECT_EQ(to_json(ExamManifestRef::of("e-1", ExamRecordStatus::Draft, 7)).dump(),
            R"({"examId":"e-1","examPath":"exams/e-1.json","status":"draft","updatedAt":7})");
  // Only two fields are set: absent paths must come out as null, and 120000 and xelatex are the
  // struct's defaults.
  EXPECT_EQ(to_json(exam::RenderedExam{.pdf_path = "/b/exam.pdf", .duration_ms = 12}).dump(),
            R"({"pdfPath":"/b/exam.pdf","texPath":null,"texSource":null,"buildLogPath":null,"warnings":[],)"
            R"("durationMs":12,"estimatedDurationMs":120000,"engine":"xelatex"})");
  EXPECT_TRUE(to_json(exam::RenderedExam{.pdf_path = "/b/exam.pdf", .engine = render_settings::RenderEngine::Typst})
                  .dump()
                  .ends_with(R"(,"engine":"typst"})"));
}

}  // namespace
}  // namespace lorvix::exam_manifest
