// The candidate record's two byte layouts, its strict reader, the intent
// word, list-item quoting and the flag helpers.
#include "app/import_model/candidate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/commands/registry.hpp"
#include "app/import_model/detect.hpp"
#include "app/import_model/flags.hpp"

namespace lorvix::import {
namespace {

using nlohmann::json;

// The smallest record the tests use: the optionals are unset and the lists empty, so its text
// shows which keys are written as null, which as [] and which are left out. It must stay in step
// with kMinimalIndented and kMinimalCompact.
CandidateQuestion minimal() {
  CandidateQuestion c;
  c.item_id = "c1";
  c.tex = "题";
  c.confidence = 0.0;
  c.source_type = "text-ai";
  c.source_ref = "粘贴";
  c.status = "pending";
  c.created_at = "2024-01-01T00:00:00Z";
  return c;
}

// Sets every field but answer, so that the keys minimal() leaves out appear as well. The values
// are picked for the writer's edge cases, and each must match kFullCompact and kFullIndented.
CandidateQuestion full() {
  CandidateQuestion c;
  c.item_id = "cand-1";
  // Holds a line break, quotes, a backslash and a tab, which all need a short escape, among
  // Chinese characters, which must pass through as they are.
  c.tex = "%%LORVIX-META v=0.1\n%% id: q1\n%%END-META\n题干 \"引号\" \\ 反斜杠\t制表";
  c.type = "single_choice";
  c.subject = "数学";
  c.confidence = 0.85;
  c.source_type = "ocr";
  c.source_ref = "scan/page.pdf";
  c.ocr_region = OcrRegion{0.1, 0.25, 0.5, 1.0};
  c.dup_hint = DupHint{"q9", 0.9};
  c.duplicates = {DuplicateHit{"q9", 0.9, "local", "旧题"}};
  c.status = "pending";
  c.created_at = "2024-02-29T23:59:59Z";
  c.note = "第一行\n第二行\x1f";
  c.lint = {LintItem{"V-META", "warning", 3, "缺少 answer"}};
  // One provider of the default kind, written with a kind only, and one custom provider, which
  // also carries its name.
  c.ocr = OcrCandidateMeta{"job-1", 2, 0, "k-1",
                           {ocr::types::OcrProvider{},
                            ocr::types::OcrProvider{ocr::types::OcrProvider::Kind::Custom, "本地 MinerU"}}};
  // 4294967295 is the largest value attempts can hold; ReaderTable checks that one more is
  // refused.
  c.error = InboxError{"E-CMD-OCR-BATCH", "失败", true, 4294967295u};
  c.updated_at = "2024-03-01T00:00:00Z";
  c.flags = {Flag{"SEMANTIC_DUPLICATE", "相似", "warn"}};
  c.answer_verification = AnswerVerification{"verified", std::nullopt, "一致"};
  // The end line is the largest 64-bit unsigned number, which a writer going through a signed
  // integer or a double would not reproduce.
  c.count_mismatch_warning = CountMismatchWarning{5, 4, 1, std::numeric_limits<std::uint64_t>::max(), "超时"};
  c.import_run = "01hrun";
  c.copy_digest = "9f86d081";
  return c;
}

// Compared byte for byte, so the spaces and line breaks inside the literal count and must not be
// reformatted. There is no line break after the last brace. ocr_region, duplicates,
// count_mismatch_warning, import_run and copy_digest are missing on purpose: they are unset or
// empty here.
constexpr std::string_view kMinimalIndented = R"json({
  "item_id": "c1",
  "tex": "题",
  "type": null,
  "subject": null,
  "answer": null,
  "confidence": 0.0,
  "source_type": "text-ai",
  "source_ref": "粘贴",
  "dup_hint": null,
  "status": "pending",
  "created_at": "2024-01-01T00:00:00Z",
  "note": null,
  "lint": [],
  "ocr": null,
  "error": null,
  "updated_at": null,
  "flags": [],
  "answer_verification": null
})json";

// Also the base that with() edits, so a change to a key or value here can stop the replacements in
// the reader tests from finding their text.
constexpr std::string_view kMinimalCompact =
    R"json({"item_id":"c1","tex":"题","type":null,"subject":null,"answer":null,"confidence":0.0,"source_type":"text-ai","source_ref":"粘贴","dup_hint":null,"status":"pending","created_at":"2024-01-01T00:00:00Z","note":null,"lint":[],"ocr":null,"error":null,"updated_at":null,"flags":[],"answer_verification":null})json";

// A raw literal, so \n, \t and \" are the two characters of the JSON escape, not the control
// character itself.
constexpr std::string_view kFullCompact =
    R"json({"item_id":"cand-1","tex":"%%LORVIX-META v=0.1\n%% id: q1\n%%END-META\n题干 \"引号\" \\ 反斜杠\t制表","type":"single_choice","subject":"数学","answer":null,"confidence":0.85,"source_type":"ocr","source_ref":"scan/page.pdf","ocr_region":{"x":0.1,"y":0.25,"width":0.5,"height":1.0},"dup_hint":{"qid":"q9","similarity":0.9},"duplicates":[{"qid":"q9","similarity":0.9,"source":"local","raw":"旧题"}],"status":"pending","created_at":"2024-02-29T23:59:59Z","note":"第一行\n第二行\u001f","lint":[{"rule":"V-META","severity":"warning","line":3,"message":"缺少 answer"}],"ocr":{"job_id":"job-1","page_index":2,"question_index":0,"import_key":"k-1","tried_providers":[{"kind":"mineru_saas"},{"kind":"custom","name":"本地 MinerU"}]},"error":{"code":"E-CMD-OCR-BATCH","message":"失败","retryable":true,"attempts":4294967295},"updated_at":"2024-03-01T00:00:00Z","flags":[{"code":"SEMANTIC_DUPLICATE","reason":"相似","severity":"warn"}],"answer_verification":{"status":"verified","verifier_answer":null,"reason":"一致"},"count_mismatch_warning":{"expected_count":5,"actual_count":4,"start_line":1,"end_line":18446744073709551615,"retry_error":"超时"},"import_run":"01hrun","copy_digest":"9f86d081"})json";

// The same record as kFullCompact with only white space added between tokens. It pins the nesting:
// members stand two spaces deeper than their parent and the closing bracket returns to the
// parent's column.
constexpr std::string_view kFullIndented = R"json({
  "item_id": "cand-1",
  "tex": "%%LORVIX-META v=0.1\n%% id: q1\n%%END-META\n题干 \"引号\" \\ 反斜杠\t制表",
  "type": "single_choice",
  "subject": "数学",
  "answer": null,
  "confidence": 0.85,
  "source_type": "ocr",
  "source_ref": "scan/page.pdf",
  "ocr_region": {
    "x": 0.1,
    "y": 0.25,
    "width": 0.5,
    "height": 1.0
  },
  "dup_hint": {
    "qid": "q9",
    "similarity": 0.9
  },
  "duplicates": [
    {
      "qid": "q9",
      "similarity": 0.9,
      "source": "local",
      "raw": "旧题"
    }
  ],
  "status": "pending",
  "created_at": "2024-02-29T23:59:59Z",
  "note": "第一行\n第二行\u001f",
  "lint": [
    {
      "rule": "V-META",
      "severity": "warning",
      "line": 3,
      "message": "缺少 answer"
    }
  ],
  "ocr": {
    "job_id": "job-1",
    "page_index": 2,
    "question_index": 0,
    "import_key": "k-1",
    "tried_providers": [
      {
        "kind": "mineru_saas"
      },
      {
        "kind": "custom",
        "name": "本地 MinerU"
      }
    ]
  },
  "error": {
    "code": "E-CMD-OCR-BATCH",
    "message": "失败",
    "retryable": true,
    "attempts": 4294967295
  },
  "updated_at": "2024-03-01T00:00:00Z",
  "flags": [
    {
      "code": "SEMANTIC_DUPLICATE",
      "reason": "相似",
      "severity": "warn"
    }
  ],
  "answer_verification": {
    "status": "verified",
    "verifier_answer": null,
    "reason": "一致"
  },
  "count_mismatch_warning": {
    "expected_count": 5,
    "actual_count": 4,
    "start_line": 1,
    "end_line": 18446744073709551615,
    "retry_error": "超时"
  },
  "import_run": "01hrun",
  "copy_digest": "9f86d081"
})json";

// Checks writing and reading against fixed texts, not just against each other; a round trip alone
// would not notice a key renamed or moved on both sides.
TEST(CandidateJson, BothLayoutsAreByteExactAndReadBackEqual) {
  struct Case {
    const char* name;
    CandidateQuestion record;
    std::string_view compact;
    std::string_view indented;
  };
  for (const Case& c : {Case{"minimal", minimal(), kMinimalCompact, kMinimalIndented},
                        Case{"full", full(), kFullCompact, kFullIndented}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_candidate(c.record, JsonLayout::Compact), c.compact);
    EXPECT_EQ(write_candidate(c.record, JsonLayout::Indented), c.indented);
    // The reader must not depend on the layout: both texts have to give the same record.
    for (std::string_view text : {c.compact, c.indented}) {
      auto back = read_candidate(text);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, c.record);
    }
    // The value the command replies carry has the same keys in the same order.
    EXPECT_EQ(nlohmann::ordered_json(c.record).dump(), c.compact);
  }
}

// Covers how numbers are written and which path first_non_finite reports.
TEST(CandidateJson, FloatsAreShortestWithAFractionOrExponentAndNonFiniteIsNull) {
  struct Case {
    double value;
    const char* text;
  };
  // 1.0 must keep its fraction, 1e-7 needs only an exponent, and 0.30000000000000004 needs all its
  // 17 digits, as a shorter text would read back as another number.
  for (const Case& c : {Case{1.0, "1.0"}, Case{0.0, "0.0"}, Case{0.1, "0.1"}, Case{1e-7, "1e-7"},
                        Case{0.30000000000000004, "0.30000000000000004"}, Case{2.5e20, "2.5e20"},
                        Case{std::nan(""), "null"}, Case{-std::numeric_limits<double>::infinity(), "null"}}) {
    CandidateQuestion r = minimal();
    r.confidence = c.value;
    const std::string out = write_candidate(r, JsonLayout::Compact);
    // The key before and the comma after make the match exact: without the comma, "0.1" would also
    // be found in 0.15.
    EXPECT_NE(out.find(std::string("\"confidence\":") + c.text + ","), std::string::npos) << c.text << ": " << out;
  }
  CandidateQuestion r = minimal();
  EXPECT_EQ(first_non_finite(r), std::nullopt);
  // The first hit is finite, so the path must carry index 1, not merely the name of the list.
  r.duplicates = {DuplicateHit{"a", 0.5, "local", ""}, DuplicateHit{"b", std::nan(""), "local", ""}};
  EXPECT_EQ(first_non_finite(r), "duplicates[1].similarity");
  // The NaN in duplicates[1] is still there. The region is checked before the duplicates, so its
  // infinite width is now the one reported.
  r.ocr_region = OcrRegion{0, 0, std::numeric_limits<double>::infinity(), 0};
  EXPECT_EQ(first_non_finite(r), "ocr_region.width");
}

// Texts built from the minimal compact record by one replacement.
std::string with(std::string_view from, std::string_view to) {
  std::string text(kMinimalCompact);
  // Only the first occurrence is replaced, so from must be long enough to be unique. A text that
  // is not found fails the check and the replace below then throws std::out_of_range, so a stale
  // pattern cannot pass as an unedited record.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Each row edits the minimal record in one place and states the message expected, or none if the
// text must still read.
TEST(CandidateJson, ReaderTable) {
  // The minimal text has no duplicates key to begin with, so removing flags leaves both lists
  // missing.
  const std::string no_dup_lists = with(R"("flags":[],)", "");
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string at_end = " at line 1 column ";
  // Rows 3, 4 and 5, counted from 0, are used again by index after the loop: the unknown keys, the
  // integer confidence and the missing lint. Add new rows after them, or adjust those indexes.
  const Case cases[] = {
      {"optional keys missing", with(R"("type":null,"subject":null,"answer":null,)", ""), ""},
      {"flags and duplicates missing", no_dup_lists, ""},
      {"null sub-record is absent", with(R"("dup_hint":null)", R"("dup_hint":null,"ocr_region":null)"), ""},
      {"unknown keys, repeated, any value",
       with(R"("tex":"题",)", R"("tex":"题","x":{"a":[1,{}]},"x":[null],"y":true,)"), ""},
      {"integer confidence", with(R"("confidence":0.0)", R"("confidence":1)"), ""},
      {"lint missing", with(R"("lint":[],)", ""), "missing field `lint`"},
      {"item_id and tex missing", with(R"("item_id":"c1","tex":"题",)", ""), "missing field `item_id`"},
      {"tex twice", with(R"("tex":"题",)", R"("tex":"题","tex":"二",)"), "duplicate field `tex`"},
      {"duplicates null", with(R"("dup_hint":null,)", R"("dup_hint":null,"duplicates":null,)"),
       "invalid type: null, expected a sequence"},
      {"lint null", with(R"("lint":[])", R"("lint":null)"), "invalid type: null, expected a sequence"},
      {"confidence null", with(R"("confidence":0.0)", R"("confidence":null)"), "invalid type: null, expected f64"},
      {"wrong sub-record type", with(R"("ocr":null)", R"("ocr":"x")"),
       "invalid type: string \"x\", expected struct OcrCandidateMeta"},
      {"attempts above u32", with(R"("error":null)", R"("error":{"code":"c","message":"m","retryable":true,"attempts":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"attempts negative", with(R"("error":null)", R"("error":{"code":"c","message":"m","retryable":true,"attempts":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {"error without retryable", with(R"("error":null)", R"("error":{"code":"c","message":"m","attempts":1})"),
       "missing field `retryable`"},
      {"lint line fraction", with(R"("lint":[])", R"("lint":[{"rule":"r","severity":"info","line":1.5,"message":"m"}])"),
       "invalid type: floating point `1.5`, expected u64"},
      {"lint without line", with(R"("lint":[])", R"("lint":[{"rule":"r","severity":"info","message":"m"}])"),
       "missing field `line`"},
      {"ocr without import_key", with(R"("ocr":null)", R"("ocr":{"job_id":"j","page_index":0,"question_index":0})"),
       "missing field `import_key`"},
      {"lone surrogate", with(R"("tex":"题")", R"("tex":"\ud800\u0041")"), "lone leading surrogate in hex escape"},
      {"cut surrogate pair", with(R"("tex":"题")", R"("tex":"\ud800")"), "unexpected end of hex escape"},
      {"trailing text", std::string(kMinimalCompact) + " x", "trailing characters"},
      {"not an object", "[1]", "invalid type: sequence, expected struct CandidateQuestion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_candidate(c.text);
    // An empty error marks a row that must read; the checks on the message below do not apply to
    // it.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r);
    // Including at_end in the prefix pins the whole message up to the column number, so extra
    // words after the expected text would fail.
    EXPECT_TRUE(r.error().text().starts_with(c.error + at_end)) << r.error();
  }

  // What the defaults give, and what writing again keeps.
  auto lists = read_candidate(no_dup_lists);
  ASSERT_TRUE(lists);
  // A missing list reads as an empty one, whereas the rows with null for a list fail.
  EXPECT_TRUE(lists->duplicates.empty());
  EXPECT_TRUE(lists->flags.empty());
  auto extra = read_candidate(cases[3].text);
  ASSERT_TRUE(extra);
  // The keys x and y were read past and are not kept, so writing gives the minimal text again,
  // without them.
  EXPECT_EQ(write_candidate(*extra, JsonLayout::Compact), kMinimalCompact);
  auto one = read_candidate(cases[4].text);
  ASSERT_TRUE(one);
  // The JSON integer 1 is accepted for a double; written again it would become 1.0.
  EXPECT_EQ(one->confidence, 1.0);
  // The missing-field position is just after the object.
  auto missing = read_candidate(cases[5].text);
  // The closing brace is the last byte of the text, so the column equals the text's size. The text
  // holds Chinese characters of several bytes each, which shows that columns count bytes, not
  // characters.
  EXPECT_EQ(missing.error(), "missing field `lint` at line 1 column " + std::to_string(cases[5].text.size()));
}

// Two unset values inside sub-records that are written differently: an empty provider list stays
// as [], while an unset retry_error loses its key.
TEST(CandidateJson, SubRecordDefaultsAndOmissions) {
  CandidateQuestion c = minimal();
  c.ocr = OcrCandidateMeta{"j", 1, 2, "k", {}};
  c.count_mismatch_warning = CountMismatchWarning{3, 2, 1, 9, std::nullopt};
  const std::string text = write_candidate(c, JsonLayout::Compact);
  EXPECT_NE(text.find(R"("tried_providers":[])"), std::string::npos);
  // Of the keys that could follow count_mismatch_warning, import_run and copy_digest are unset, so
  // the object ends the text: one brace closes it and the other closes the record.
  EXPECT_TRUE(text.ends_with(R"("count_mismatch_warning":{"expected_count":3,"actual_count":2,"start_line":1,"end_line":9}})"));
  auto without = read_candidate(with(R"("ocr":null)", R"("ocr":{"job_id":"j","page_index":1,"question_index":2,"import_key":"k"})"));
  ASSERT_TRUE(without);
  // A missing tried_providers gives the same record as the empty list that was written above.
  EXPECT_EQ(without->ocr, c.ocr);
  auto bad_provider = read_candidate(
      with(R"("ocr":null)", R"("ocr":{"job_id":"j","page_index":1,"question_index":2,"import_key":"k","tried_providers":[{"kind":"x"}]})"));
  ASSERT_FALSE(bad_provider);
  // The message comes from the provider reader and has to reach the top through read_providers,
  // the ocr record and the candidate.
  EXPECT_TRUE(bad_provider.error().text().starts_with("unknown variant `x`")) << bad_provider.error();
}

// Tests the intent first by direct reading, then as a command argument, where a bad word must be
// stopped before the handler runs.
TEST(ImportIntent, OnlyTheTwoWordsAndTheDispatcherRefusesOthersBeforeTheBody) {
  EXPECT_EQ(json_strict::from_value<ImportIntent>(json("manual_save")), ImportIntent::ManualSave);
  EXPECT_EQ(json_strict::from_value<ImportIntent>(json("import_review")), ImportIntent::ImportReview);
  // Covers other letter case, empty text and a number; the last would be accepted if the
  // enumeration were read as an integer.
  for (const json& bad : {json("Manual_Save"), json("IMPORT_REVIEW"), json(""), json(1)})
    EXPECT_FALSE(json_strict::from_value<ImportIntent>(bad)) << bad;

  ::lorvix::commands::Registry registry;
  // Counts the runs of the handler, so that a refusal made before the call can be told from one
  // made inside it.
  int ran = 0;
  registry.add("stage_probe", ::lorvix::commands::Mode::Sync, {"intent"},
               [&ran](std::optional<ImportIntent> intent) -> Result<json, AppError> {
                 ++ran;
                 return json(intent_text(intent.value_or(ImportIntent::ImportReview)));
               });
  ::lorvix::commands::StateRegistry states;
  ::lorvix::commands::AppHandle app{states, nullptr};
  EXPECT_EQ(registry.invoke("stage_probe", json{{"intent", "manual_save"}}, app).value(), json("manual_save"));
  EXPECT_EQ(registry.invoke("stage_probe", json{{"intent", nullptr}}, app).value(), json("import_review"));
  EXPECT_EQ(registry.invoke("stage_probe", json::object(), app).value(), json("import_review"));
  EXPECT_EQ(ran, 3);
  auto refused = registry.invoke("stage_probe", json{{"intent", "Manual_save"}}, app);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text()->find("unknown variant `Manual_save`"), std::string::npos) << *refused.error().text();
  // Still 3, the count after the accepted calls: the refused word never reached the handler.
  EXPECT_EQ(ran, 3);
}

TEST(QuoteListItem, BareOnlyWhenNothingNeedsQuotes) {
  struct Case {
    std::string_view item;
    std::string_view written;
  };
  for (const Case& c : {Case{"函数", "函数"}, Case{"two words", "two words"}, Case{"", R"("")"},
                        Case{"a,b", R"("a,b")"}, Case{"[x]", R"("[x]")"}, Case{"#1", R"("#1")"},
                        Case{R"(say "hi")", R"("say "hi"")"}, Case{" lead", R"(" lead")"},
                        Case{"trail\u3000", "\"trail\u3000\""}, Case{R"(back\slash)", R"(back\slash)"}})
    EXPECT_EQ(detect::quote_list_item(c.item), c.written) << c.item;
}

// Covers two helpers that edit flags in place: one removes flags by code, the other adds a flag to
// every candidate that lacks it.
TEST(FlagHelpers, Layer2FlagsGoAndTheUnavailableFlagComesOnce) {
  std::vector<Flag> flags = {{"ANSWER_PAIRING_UNCERTAIN", "a", "warn"}, {"TYPE_UNCERTAIN", "b", "info"},
                             {"SEMANTIC_DUPLICATE", "c", "warn"},       {"STEM_INCOMPLETE", "d", "warn"},
                             {"type_uncertain", "e", "info"},           {"ANSWER_INCOHERENT", "f", "warn"},
                             {"SUSPECTED_MISREAD", "g", "warn"}};
  // Four of the seven flags go: TYPE_UNCERTAIN, STEM_INCOMPLETE, ANSWER_INCOHERENT and
  // SUSPECTED_MISREAD. The others keep their order, and the lower-case type_uncertain stays
  // because codes are compared with their letter case.
  commands::replace_layer2_flags(flags);
  // An ASSERT, since the lines below index the vector and must not run if it is shorter.
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_EQ(flags[0].code, "ANSWER_PAIRING_UNCERTAIN");
  EXPECT_EQ(flags[1].code, "SEMANTIC_DUPLICATE");
  EXPECT_EQ(flags[2].code, "type_uncertain");

  std::vector<CandidateQuestion> batch(2, minimal());
  // The second candidate already has the flag with an earlier reason, the first has none.
  batch[1].flags = {{"SEMANTIC_DEDUP_UNAVAILABLE", "早先", "info"}};
  commands::add_semantic_unavailable_flag(batch, "AI 未启用，未执行 embedding 语义查重");
  // The repeated call must change nothing: the first candidate keeps the reason from the first
  // call, and the second keeps the one it started with, so an existing flag is neither doubled nor
  // overwritten.
  commands::add_semantic_unavailable_flag(batch, "再次");
  EXPECT_EQ(batch[0].flags, (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE", "AI 未启用，未执行 embedding 语义查重", "info"}}));
  EXPECT_EQ(batch[1].flags, (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE", "早先", "info"}}));
}

}  // namespace
}  // namespace lorvix::import
