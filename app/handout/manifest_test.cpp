/*
 * Pins the JSON form of handout records and the behaviour of the loader. The HandoutRecord tests
 * work on text alone: exact output, a round trip and the strict reader's refusals. The HandoutLoad
 * tests put files into the fixture's library and load them by id, checking the normalised plan,
 * the size limit and the code and wording of failures. Error texts are compared by fragment, by
 * prefix or in full, so rewording a message can break them.
 */
#include "app/handout/manifest.hpp"

#include <gtest/gtest.h>

#include "app/handout/handout_fixture.hpp"

namespace lorvix::handout {
namespace {

TEST(HandoutRecord, WritesEveryKeyInOrderWithoutFinalLineFeed) {
  // show_source is left at its default and the cover has no subtitle, to show that both are still
  // written, as false and null.
  HandoutPlanWire plan{.document_kind = "handout",
                       .document_id = "h-1",
                       .title = "T",
                       .subject = "数学",
                       .answer_display = HandoutAnswerDisplayWire::inline_,
                       .show_difficulty = true,
                       .blocks = {CoverBlock{}, HeadingBlock{2, "引言 \"x\""}, ExampleBlock{"q-a", {}}, PageBreakBlock{}}};
  auto text = write_manifest(HandoutManifest{plan, 1, 2});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({
  "plan": {
    "documentKind": "handout",
    "documentId": "h-1",
    "title": "T",
    "subject": "数学",
    "answerDisplay": "inline",
    "showSource": false,
    "showDifficulty": true,
    "blocks": [
      {
        "kind": "cover",
        "subtitle": null
      },
      {
        "kind": "heading",
        "text": "引言 \"x\"",
        "level": 2
      },
      {
        "kind": "example",
        "qid": "q-a",
        "variationQids": []
      },
      {
        "kind": "pageBreak"
      }
    ]
  },
  "createdAt": 1,
  "updatedAt": 2
})");
  auto back = manifest_from_text(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->plan.blocks, plan.blocks);
  EXPECT_EQ(back->updated_at, 2);
}

TEST(HandoutRecord, StrictReaderRefusals) {
  // showSource and showDifficulty are absent here, yet the first record below is accepted, so they
  // may be omitted.
  const std::string plan =
      R"({"documentKind":"handout","documentId":"h","title":"t","subject":"s","answerDisplay":"hidden","blocks":[{"kind":"pageBreak"}]})";
  const auto record = [&](std::string_view times) { return R"({"plan":)" + plan + "," + std::string(times) + "}"; };
  // An unknown key is ignored; strictness concerns types, missing keys, repeated keys and unknown
  // names of kinds or display modes.
  EXPECT_TRUE(manifest_from_text(record(R"("createdAt":1,"updatedAt":2,"extra":0)")));
  // Each needle must occur in the error. The empty one, for 1.5, occurs in any text, so that case
  // checks only the refusal. The search is case-sensitive: an error that merely echoes PageBreak
  // does not satisfy pageBreak, it has to give the accepted spelling.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {record(R"("createdAt":"1","updatedAt":2)"), "expected i64"},
      {record(R"("createdAt":1.5,"updatedAt":2)"), ""},
      {record(R"("createdAt":1)"), "updatedAt"},
      {record(R"("createdAt":1,"createdAt":1,"updatedAt":2)"), "duplicate"},
      {R"({"plan":{"documentKind":"handout","title":"t","subject":"s","answerDisplay":"hidden","blocks":[{"kind":"pageBreak","kind":"cover"}]},"createdAt":1,"updatedAt":2})",
       "kind"},
      {R"({"plan":{"documentKind":"handout","title":"t","subject":"s","answerDisplay":"hidden","blocks":[{"kind":"PageBreak"}]},"createdAt":1,"updatedAt":2})",
       "pageBreak"},
      {R"({"plan":{"documentKind":"handout","title":"t","subject":"s","answerDisplay":"shown","blocks":[]},"createdAt":1,"updatedAt":2})",
       "appendix"},
  };
  for (const auto& [text, needle] : cases) {
    auto r = manifest_from_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(needle), std::string::npos) << r.error();
  }
  // `kind` may stand after the keys it selects.
  auto late = manifest_from_text(
      R"({"plan":{"documentKind":"handout","title":"t","subject":"s","answerDisplay":"hidden","blocks":[{"qid":"q","x":1,"kind":"example"}]},"createdAt":1,"updatedAt":2})");
  ASSERT_TRUE(late) << late.error();
  // The unknown key x and the missing variationQids do not stop the block from being read.
  EXPECT_EQ(std::get<ExampleBlock>(late->plan.blocks[0]).qid, "q");
}

class HandoutLoad : public HandoutFixture {};

TEST_F(HandoutLoad, NormalisesTheStoredPlan) {
  test_support::write_bytes(
      root / "handouts" / "h-1.json",
      R"({"plan":{"documentKind":"handout","documentId":"h-1","title":"t","subject":"s","answerDisplay":"appendix","extra":1,)"
      R"("blocks":[{"kind":"cover","junk":2},{"kind":"example","qid":"q-a"}]},"createdAt":1,"updatedAt":2})");
  auto plan = load_handout_impl(root, "h-1");
  ASSERT_TRUE(plan) << plan.error();
  // Unknown keys are gone at both levels, missing ones have their defaults, and the compose times
  // are not part of the result.
  EXPECT_EQ(to_json(*plan).dump(),
            R"({"documentKind":"handout","documentId":"h-1","title":"t","subject":"s","answerDisplay":"appendix",)"
            R"("showSource":false,"showDifficulty":false,"blocks":[{"kind":"cover","subtitle":null},)"
            R"({"kind":"example","qid":"q-a","variationQids":[]}]})");
}

TEST_F(HandoutLoad, SizeLimitIsTwoMebibytes) {
  auto text = write_manifest(HandoutManifest{full_plan(HandoutAnswerDisplayWire::hidden), 1, 2});
  ASSERT_TRUE(text);
  // Spaces after the JSON value are valid, so padding reaches the exact limit without changing the
  // record. The subtraction is unsigned and relies on the record being shorter than the limit.
  std::string exact = *text + std::string(kMaxRecordBytes - text->size(), ' ');
  test_support::write_bytes(manifest_path(root, "unit-1"), exact);
  EXPECT_TRUE(load_handout_impl(root, "unit-1"));
  test_support::write_bytes(manifest_path(root, "unit-1"), exact + " ");
  auto big = load_handout_impl(root, "unit-1");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "[E_CMD_PARSE] 讲义记录过大: " + manifest_path(root, "unit-1").string());
}

TEST_F(HandoutLoad, Failures) {
  const std::string path = manifest_path(root, "unit-1").string();
  auto exam_kind = full_plan(HandoutAnswerDisplayWire::hidden);
  exam_kind.document_kind = "exam";
  auto other_id = full_plan(HandoutAnswerDisplayWire::hidden, "unit-2");
  auto no_id = full_plan(HandoutAnswerDisplayWire::hidden, std::nullopt);
  auto level3 = full_plan(HandoutAnswerDisplayWire::hidden);
  level3.blocks[1] = HeadingBlock{3, "x"};

  struct Case {
    std::optional<HandoutPlanWire> stored;  // none: no file
    std::string id;
    std::string expected;  // prefix
  };
  // The malformed ids have no file behind them, yet expect E_CMD_PARSE rather than E_CMD_IO,
  // because the id is checked before the file is looked up. Their messages say document_id, which
  // also covers the renaming in validate_document_id.
  const std::vector<Case> cases = {
      {std::nullopt, "Unit-1", R"([E_CMD_PARSE] document_id "Unit-1" 非法，允许 [a-z0-9-] 长度 1..=64)"},
      {std::nullopt, "a/b", R"([E_CMD_PARSE] document_id "a/b" 非法)"},
      {std::nullopt, "a.b", R"([E_CMD_PARSE] document_id "a.b" 非法)"},
      {std::nullopt, "unit-1", "[E_CMD_IO] 读取讲义记录 " + path + " 失败: "},
      {exam_kind, "unit-1", R"([E_CMD_PARSE] documentKind "exam" 无效，讲义命令仅接受 handout)"},
      {other_id, "unit-1", "[E_CMD_PARSE] 讲义记录 id 与文件名不一致: " + path},
      {no_id, "unit-1", "[E_CMD_PARSE] 讲义记录 id 与文件名不一致: " + path},
      {level3, "unit-1", "[E_CMD_PARSE] [E_CMD_PARSE] heading.level 必须为 1 或 2，实际为 3"},
  };
  for (const auto& c : cases) {
    // Clears the record of the previous case, so a case without one really meets a missing file.
    fs::remove_all(root / "handouts");
    // The file name is unit-1 whatever id the plan holds, which creates the mismatches.
    if (c.stored) store(*c.stored, "unit-1");
    auto r = load_handout_impl(root, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(r.error().text().starts_with(c.expected)) << r.error();
  }
  EXPECT_FALSE(fs::exists(root / "a")) << "an invalid id touches no file";

  test_support::write_bytes(manifest_path(root, "unit-1"), "{\"plan\": 1");
  auto broken = load_handout_impl(root, "unit-1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("[E_CMD_PARSE] 解析讲义记录 " + path + " 失败: ")) << broken.error();
  // These bytes are not valid UTF-8 and fail while the text is read, hence the I/O code instead of
  // the parse code.
  test_support::write_bytes(manifest_path(root, "unit-1"), "\xff\xfe");
  auto binary = load_handout_impl(root, "unit-1");
  ASSERT_FALSE(binary);
  EXPECT_TRUE(binary.error().text().starts_with("[E_CMD_IO] 读取讲义记录 ")) << binary.error();
}

}  // namespace
}  // namespace lorvix::handout
