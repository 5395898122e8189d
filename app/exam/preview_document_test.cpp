// The exam material read from real question files, and the whole paper's
// Typst source in every variant against golden files; the goldens are
// compiled by the real engine so that they stay valid Typst.
#include "app/exam/preview_document.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/render/preview.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::exam::preview {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

const fs::path kGoldens = fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/exam/typst";
const fs::path kSample = kGoldens / "library";

// Takes the plan.json fixture through the same two steps as a real plan, parsing and then
// validation by try_from, with only the variant replaced in between. Each call returns a fresh
// plan, so a test may edit its copy freely.
exam_plan::ExamPlan fixture_plan(std::string_view variant) {
  auto wire = exam::plan_from_text(read_bytes(kGoldens / "plan.json"));
  EXPECT_TRUE(wire) << wire.error();
  wire->variant = variant;
  auto plan = exam_plan::ExamPlan::try_from(*wire);
  EXPECT_TRUE(plan) << plan.error();
  return *plan;
}

// Builds paths without touching the disk, so a root with no question files still gives a full
// list. Call it after editing a plan: the entry count must match the items the plan has at that
// moment.
std::vector<ResolvedQuestion> resolve(const exam_plan::ExamPlan& plan, const fs::path& root = kSample) {
  std::vector<ResolvedQuestion> out;
  for (const auto& g : plan.groups)
    for (const auto& item : g.items) out.push_back({item.qid, item.score, root / "items" / (item.qid + ".q") / "source.lrq"});
  return out;
}

const lorvix::preview::TypstPageLayout kLayout{"a3", "5", true};

TEST(ExamDocument, EveryVariantMatchesItsGoldenAndCompiles) {
  for (std::string_view variant : {"student", "teacher", "answersOnly", "mixed"}) {
    const auto plan = fixture_plan(variant);
    auto source = exam_document_from_plan(kSample, plan, resolve(plan), kLayout);
    ASSERT_TRUE(source) << variant << ": " << source.error();
    const fs::path golden = kGoldens / (std::string(variant) + ".typ");
    // With this variable set the golden is rewritten before it is read back, so the comparison
    // below then holds by construction and the PDF step is the check that remains.
    if (std::getenv("LORVIX_WRITE_GOLDENS")) write_bytes(golden, *source);
    EXPECT_EQ(*source, read_bytes(golden)) << variant;
    // Equal text alone would not show that the golden is valid Typst, so each variant is also
    // compiled, with the sample library as its root.
    auto pdf = lorvix::preview::render_document_pdf(*source, kSample, kSample);
    ASSERT_TRUE(pdf) << variant << ": " << pdf.error().to_string();
    EXPECT_TRUE(pdf->starts_with("%PDF-")) << variant;
  }
}

TEST(ExamDocument, NumbersRunAcrossGroupsAndOnlyPresentHeaderTextsAreBound) {
  const auto plan = fixture_plan("student");
  const std::string source = *exam_document_from_plan(kSample, plan, resolve(plan), kLayout);
  // Blank and empty differ: a date of two spaces is still bound, while the empty notice gets no
  // binding at all.
  EXPECT_NE(source.find("#let lorvix-preview-exam-date = \"  \"\n"), std::string::npos) << "a blank date is written";
  EXPECT_EQ(source.find("lorvix-preview-notice"), std::string::npos) << "an empty notice is left out";
  EXPECT_EQ(source.find("lorvix-preview-group-1-instruction"), std::string::npos);
  // The fixture has five questions in two groups of at least two each, so the first group ends at
  // question 3 at the latest. Numbers 4 and 5 therefore belong to the second group and could not
  // appear if counting restarted there.
  EXPECT_NE(source.find("[#text(size: 8pt)[第 4 题] "), std::string::npos) << "the grid counts across groups";
  EXPECT_NE(source.find("#text(weight: \"bold\")[第 5 题 · 10 分]"), std::string::npos);
  EXPECT_NE(source.find("\n#v(30mm)\n"), std::string::npos);
  // An item without spacing must leave out the line altogether, not write a zero one.
  EXPECT_EQ(source.find("#v(0mm)"), std::string::npos);
  EXPECT_EQ(source.find("#include"), std::string::npos) << "questions stand inline";

  const auto answers = fixture_plan("answersOnly");
  const std::string only = *exam_document_from_plan(kSample, answers, resolve(answers), kLayout);
  EXPECT_EQ(only.find("#v(30mm)"), std::string::npos) << "no writing space under answers";
  EXPECT_NE(only.find("  [#text(size: 8pt)[本页没有选择题]],\n)\n"), std::string::npos);
}

TEST(ExamDocument, AssemblyFailuresCarryTheRenderPrefix) {
  auto plan = fixture_plan("student");
  plan.groups.clear();
  // Zero groups and zero resolved entries agree in count, so the material step succeeds, as the
  // next check shows, and the refusal comes from the assembler.
  EXPECT_EQ(exam_document_from_plan(kSample, plan, {}, kLayout).error(), "[E_CMD_RENDER] Typst 装配失败: 预览试卷至少需要一个大题");
  EXPECT_TRUE(exam_document_material(kSample, plan, {})->groups.empty());

  plan = fixture_plan("student");
  plan.groups[1].items.clear();
  // Resolving after the clear keeps the counts equal; a list made earlier would fail with the
  // count mismatch instead of reaching the assembler. The quotes inside the group title come back
  // escaped in the message.
  auto r = exam_document_from_plan(kSample, plan, resolve(plan), kLayout);
  EXPECT_EQ(r.error(), "[E_CMD_RENDER] Typst 装配失败: 预览大题 \"二、\\\"综合\\\"题\" 至少需要一道题");

  plan = fixture_plan("student");
  EXPECT_EQ(exam_document_from_plan(kSample, plan, resolve(plan), {"a4", "小四", false}).error(),
            "[E_CMD_RENDER] Typst 装配失败: 字号档位 \"小四\" 不在常用中文字号映射表内，无法确定正文字号");
}

TEST(ExamMaterial, ReadsEverySourceBelowTheRootOrSaysWhy) {
  const auto plan = fixture_plan("teacher");
  auto resolved = resolve(plan);
  // Only the resolved entry is changed, not the plan item, so a 7 in the document shows which of
  // the two supplies the score.
  resolved[1].score = 7;
  auto doc = exam_document_material(kSample, plan, resolved);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->groups.size(), 2u);
  const auto& q = doc->groups[0].questions[1];
  EXPECT_EQ(q.score, 7) << "the score comes from the resolved entry";
  EXPECT_EQ(q.assets_dir, kSample / "items/fill-1.q/assets");
  EXPECT_EQ(doc->groups[1].questions[1].spacing_after_mm, 30);
  EXPECT_EQ(q.source, read_bytes(*resolved[1].source));
  EXPECT_EQ(doc->variant, lorvix::preview::PreviewVariant::Teacher);

  TempDir dir;  // no file under it: a count mismatch must fail before any read
  auto short_list = resolve(plan, dir.path());
  short_list.pop_back();
  EXPECT_EQ(exam_document_material(dir.path(), plan, short_list).error(),
            "[E_CMD_PARSE] exam_document_material: 分组题目数与 resolved 数不一致 (5 != 4)");

  // The two entries before this one have readable files, so the walk gets as far as the third
  // question and stops there.
  resolved[2].source.reset();
  EXPECT_EQ(exam_document_material(kSample, plan, resolved).error(),
            "[E_CMD_MISSING_QID] 题目 judge-1 缺少题源（typst 装配不支持占位）");

  const fs::path lib = dir.path() / "lib";
  fs::create_directories(lib / "items");
  fs::create_directory_symlink(kSample / "items", lib / "items" / "linked");
  auto linked = resolve(plan, lib);
  // The linked file really exists and could be read, so the refusal can only come from the link
  // check.
  linked[0].source = lib / "items/linked/ch-1.q/source.lrq";
  EXPECT_EQ(exam_document_material(lib, plan, linked).error(),
            "[E_CMD_IO] 读取题目 ch-1 (" + linked[0].source->string() + ") 失败: 路径包含符号链接：" +
                (lib / "items/linked").string());
  // Here no link is involved and the first question's file is simply absent: the link check lets
  // the path pass and the read itself reports the system error.
  EXPECT_EQ(exam_document_material(lib, plan, resolve(plan, lib)).error(),
            "[E_CMD_IO] 读取题目 ch-1 (" + (lib / "items/ch-1.q/source.lrq").string() +
                ") 失败: No such file or directory（系统错误 2）");
}

}  // namespace
}  // namespace lorvix::exam::preview
