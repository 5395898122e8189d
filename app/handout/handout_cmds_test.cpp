/*
 * These tests pin down how handout ids are formed, what composing stores, which plans are refused
 * and which files may be copied out. Some checks go through the registered command with JSON
 * arguments, which also covers argument reading and error codes. Others call the `_impl` functions
 * directly, so they can pass small fixed times such as 1000 and compare exact error texts. The
 * fixture supplies a library with indexed questions, and its default plan has the id "unit-1",
 * which is the record most of the file checks look for.
 */
#include "app/handout/handout_cmds.hpp"

#include <gtest/gtest.h>

#include "app/handout/compose.hpp"
#include "app/handout/handout_fixture.hpp"
#include "core/slug.hpp"

namespace lorvix::handout {
namespace {

TEST(HandoutId, GeneratedFromTitleAndTime) {
  const std::uint64_t now = 1767225600;  // base 36 "tae7r4" … last six digits
  // This time has exactly six base-36 digits, so the substring starts at 0 and keeps them all.
  const std::string suffix = slug::base36(now).substr(slug::base36(now).size() - 6);
  EXPECT_EQ(generated_document_id("Quadratic Functions: Part 2", now), "handout-quadratic-functions-part-2-" + suffix);
  // None of this title's characters reach the slug, so the word "document" takes its place.
  EXPECT_EQ(generated_document_id("二次函数", now), "handout-document-" + suffix);
  const std::string long_id = generated_document_id(std::string(80, 'a'), now);
  // The id is capped at 64 characters: 8 for "handout-", 49 of the 80 letters, 1 hyphen and 6 for
  // the suffix.
  EXPECT_EQ(long_id, "handout-" + std::string(49, 'a') + "-" + suffix);
  EXPECT_EQ(long_id.size(), 64u);
  // 35 is the single base-36 digit "z", so the suffix is not padded to six.
  EXPECT_EQ(generated_document_id("T", 35), "handout-t-z") << "a short suffix leaves room for more slug";
}

class HandoutCommands : public HandoutFixture {
 protected:
  json compose_args(const HandoutPlanWire& plan) const {
    json args = lib();
    args["plan"] = json::parse(to_json(plan).dump());
    return args;
  }
};

TEST_F(HandoutCommands, ComposeWritesTheRecordAndLoadReadsItBack) {
  // Without an id in the plan, compose has to generate one from the title.
  auto plan = full_plan(HandoutAnswerDisplayWire::appendix, std::nullopt);
  plan.title = "Linear Equations";
  const json reply = ok("compose_handout", compose_args(plan));
  const std::string id = reply["documentId"];
  EXPECT_TRUE(id.starts_with("handout-linear-equations-")) << id;
  EXPECT_EQ(reply["documentPath"], "handouts/" + id + ".json");
  EXPECT_EQ(reply["documentKind"], "handout");
  EXPECT_TRUE(reply["updatedAt"].is_number_integer());

  const json loaded = ok("load_handout", {{"libraryRoot", root.string()}, {"documentId", id}});
  // The stored plan differs from the one sent only in the generated id, so that is filled in
  // before comparing.
  plan.document_id = id;
  EXPECT_EQ(loaded, json::parse(to_json(plan).dump()));
  // Compared as text because this also fixes the key order, which comparing parsed objects would
  // ignore.
  EXPECT_EQ(to_json(ComposedHandout{"h", "handouts/h.json", 5}).dump(),
            R"({"documentId":"h","documentPath":"handouts/h.json","documentKind":"handout","updatedAt":5})");
  EXPECT_EQ(err("load_handout", {{"libraryRoot", root.string()}, {"documentId", "Bad"}})["code"], "E-CMD-PARSE");
}

// Composing twice under one id replaces the record: `created_at` stays 1000 while `updated_at`
// moves to 2000. Once the old text cannot be parsed there is no creation time to carry over, so
// compose still succeeds and starts again at 3000.
TEST_F(HandoutCommands, RecomposeKeepsCreatedAtUnlessTheOldRecordIsDamaged) {
  const auto plan = full_plan(HandoutAnswerDisplayWire::hidden);
  ASSERT_TRUE(compose_handout_impl(root, plan, 1000));
  ASSERT_TRUE(compose_handout_impl(root, plan, 2000));
  auto record = manifest_from_text(test_support::read_bytes(manifest_path(root, "unit-1")));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->created_at, 1000);
  EXPECT_EQ(record->updated_at, 2000);

  test_support::write_bytes(manifest_path(root, "unit-1"), "{damaged");
  ASSERT_TRUE(compose_handout_impl(root, plan, 3000));
  record = manifest_from_text(test_support::read_bytes(manifest_path(root, "unit-1")));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->created_at, 3000);
}

TEST_F(HandoutCommands, RefusalsWriteNothing) {
  auto missing = full_plan(HandoutAnswerDisplayWire::hidden);
  missing.blocks.push_back(PracticeBlock{{"q-gone"}});
  auto exam = full_plan(HandoutAnswerDisplayWire::hidden);
  exam.document_kind = "exam";
  auto empty_id = full_plan(HandoutAnswerDisplayWire::hidden, "");
  auto huge = full_plan(HandoutAnswerDisplayWire::hidden);
  huge.blocks.resize(1);
  // Size comes from escaping: JSON writes the control character U+0001 as six bytes, so 99 blocks
  // of 8000 make about 4.75 million bytes, above the 2 MiB limit of 2,097,152. Unescaped they
  // would be 792,000 and pass.
  for (int i = 0; i < 99; ++i) huge.blocks.push_back(KnowledgeSummaryBlock{std::string(8000, '\x01')});

  const std::vector<std::pair<HandoutPlanWire, std::string>> cases = {
      {missing, "[E_CMD_MISSING_QID] qid q-gone 在题库中不存在"},
      {exam, R"([E_CMD_PARSE] documentKind "exam" 无效，讲义命令仅接受 handout)"},
      {empty_id, R"([E_CMD_PARSE] [E_CMD_PARSE] document_id "" 非法)"},
  };
  for (const auto& [plan, expected] : cases) {
    auto r = compose_handout_impl(root, plan, 1000);
    ASSERT_FALSE(r) << expected;
    EXPECT_TRUE(r.error().text().starts_with(expected)) << r.error();
    EXPECT_FALSE(fs::exists(manifest_path(root, "unit-1")));
  }
  // Checked before the oversized plan is tried; for that one only the absence of the record is
  // asserted.
  EXPECT_FALSE(fs::exists(root / "handouts")) << "a missing question stops compose before the folder";
  auto too_big = compose_handout_impl(root, huge, 1000);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "[E_CMD_PARSE] 讲义记录超过 2 MiB 上限");
  EXPECT_FALSE(fs::exists(manifest_path(root, "unit-1")));
  EXPECT_EQ(err("compose_handout", compose_args(missing))["code"], "E-CMD-MISSING-QID");

  json bad = lib();
  // The plan lacks most of its fields, so it fails while arguments are read and the error carries
  // no `AppError`.
  bad["plan"] = {{"documentKind", "handout"}, {"title", "t"}};
  auto refused = call("compose_handout", bad);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().app_error()) << "a plan the reader refuses never reaches the body";
}

TEST_F(HandoutCommands, CopyAcceptsOnlyHandoutPdfsOfTheBuildFolder) {
  const fs::path out = root.parent_path() / "out";
  fs::create_directories(out);
  const auto copy = [&](const fs::path& src, const fs::path& dst) { return copy_handout_pdf_impl(root, src, dst); };

  const fs::path build = root / ".index" / "build" / "handout-unit-1";
  const fs::path pdf = build / "handout-20260101T000000Z.pdf";
  test_support::write_bytes(root / "handout-x.pdf", "%PDF-1.7 outside");
  // Must run before the build folder is created below, since it expects the error for an
  // unreadable render cache.
  auto no_build = copy(root / "handout-x.pdf", out / "x.pdf");
  ASSERT_FALSE(no_build);
  EXPECT_TRUE(no_build.error().text().starts_with("[E_CMD_IO] 读取题库渲染缓存目录失败: ")) << no_build.error();

  fs::create_directories(build);
  test_support::write_bytes(pdf, "%PDF-1.7 handout");
  test_support::write_bytes(build / "exam-20260101T000000Z.pdf", "%PDF-1.7 exam");
  // The link's name and place both fit the rule, but its target lies outside the build folder, so
  // the copy must judge the resolved file.
  fs::create_symlink(root / "handout-x.pdf", build / "handout-link.pdf");

  const std::string ext = "[E_CMD_PARSE] 讲义 PDF 源和目标扩展名必须为 .pdf";
  const std::string source = "[E_CMD_PARSE] 讲义 PDF 源必须是当前题库渲染缓存中的 handout-*.pdf";
  // The rows also show the order of checks. "handout-x.txt" does not exist yet gets the extension
  // error, so extensions are compared before the source is read. The match is case-sensitive, and
  // a file named just ".pdf" has no extension by `std::filesystem` rules.
  const std::vector<std::tuple<fs::path, fs::path, std::string>> cases = {
      {pdf, out / "x.PDF", ext},
      {build / "handout-x.txt", out / "x.pdf", ext},
      {pdf, out / ".pdf", ext},
      {build / "handout-none.pdf", out / "x.pdf", "[E_CMD_IO] 读取讲义 PDF 源失败: "},
      {build / "exam-20260101T000000Z.pdf", out / "x.pdf", source},
      {root / "handout-x.pdf", out / "x.pdf", source},
      {build / "handout-link.pdf", out / "x.pdf", source},
  };
  for (const auto& [src, dst, expected] : cases) {
    auto r = copy(src, dst);
    ASSERT_FALSE(r) << src;
    EXPECT_TRUE(r.error().text().starts_with(expected)) << r.error();
  }
  EXPECT_FALSE(fs::exists(out / "x.pdf"));

  // An existing destination is overwritten, and a command without a result replies with JSON null.
  test_support::write_bytes(out / "x.pdf", "old");
  const json reply = ok("copy_handout_pdf", {{"libraryRoot", root.string()},
                                             {"sourcePath", pdf.string()},
                                             {"destinationPath", (out / "x.pdf").string()}});
  EXPECT_TRUE(reply.is_null());
  EXPECT_EQ(test_support::read_bytes(out / "x.pdf"), "%PDF-1.7 handout");
}

}  // namespace
}  // namespace lorvix::handout
