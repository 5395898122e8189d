// Handout renders with the real engines: the embedded Typst compile and
// xelatex in the sandbox.
#include "app/handout/handout_render.hpp"

#include <gtest/gtest.h>

#include "app/handout/compose.hpp"
#include "app/handout/handout_fixture.hpp"
#include "tests/support/answer_reach.hpp"

namespace lorvix::handout {
namespace {

using exam::render_test::kRenderTime;
using exam::render_test::pdf_text;
using test_support::write_bytes;

// Every render here goes through compose first: the renderer is given only the library root and a
// document id, so it has to find the plan under that root.
class HandoutRender : public HandoutFixture {
 protected:
  // EXPECT_TRUE records a failed compose but lets the render run on, because an ASSERT cannot be
  // used in a function that returns a value. The plan must carry a document_id, since it is
  // dereferenced here.
  Result<RenderedHandout, CodedError> render(const HandoutPlanWire& plan) {
    EXPECT_TRUE(compose_handout_impl(root, plan, 1000));
    return render_handout_pdf_impl(root, *plan.document_id, pdfs,
                                   HandoutRenderEnv{.exam_resources = resources, .handout_resources = handout_resources},
                                   kRenderTime);
  }
  // Fixed to unit-1, so build() and output() fit only plans that carry that document id.
  fs::path build() const { return handout_build_dir(root, "unit-1"); }
  // The stamp stands for kRenderTime, the time render() passes; a render at another time writes
  // under another name.
  fs::path output(std::string_view ext) const {
    return build() / fmt::format("handout-{}.{}", exam::render_test::kStamp, ext);
  }

  // Shared by all renders of one test, so a PDF registered by render() can be read back through it
  // afterwards.
  exam::pdf_preview::ExamPdfPreviewState pdfs;
};

TEST_F(HandoutRender, TypstRoute) {
  auto r = render(full_plan(HandoutAnswerDisplayWire::appendix));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pdf_path, output("pdf").string());
  // An empty tex_path marks the Typst route; the XeLaTeX route fills it with the path of its .tex
  // file.
  EXPECT_EQ(r->tex_path, "");
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_FALSE(fs::exists(output("tex")));
  EXPECT_FALSE(fs::exists(build() / "typst-error-20260101T000000Z.log"));
  EXPECT_TRUE(fallback_events().empty());
  auto served = pdfs.read(r->pdf_path);
  ASSERT_TRUE(served) << "registered for the viewer: " << served.error();
  EXPECT_EQ(std::string(served->begin(), served->begin() + 5), "%PDF-");
  const std::string text = pdf_text(output("pdf"));
  // The labels come from walk_blocks and the last string from the page numbering, so finding them
  // in the extracted text shows that questions, appendix and footer all reached the page.
  for (const char* expected : {"一元一次方程", "例题 1", "变式 1.1", "练习 2", "参考答案与解析", "讲义第 1 页"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // Position 0 pins pdfPath as the first key, so the order of the serialised fields is part of
  // what is checked.
  EXPECT_EQ(to_json(*r).dump().find("{\"pdfPath\":"), 0u);
}

TEST_F(HandoutRender, XelatexFallbackWithTheExamClassAndBothPackages) {
  auto plan = full_plan(HandoutAnswerDisplayWire::inline_);
  // Switched on so that the metadata line, 难度：50, can be looked for in the printed text.
  plan.show_difficulty = true;
  plan.blocks.push_back(PracticeBlock{{"q-quad"}});  // the translator refuses it
  auto r = render(plan);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pdf_path, output("pdf").string());
  EXPECT_EQ(r->tex_path, output("tex").string());
  const std::string tex = test_support::read_bytes(output("tex"));
  EXPECT_NE(tex.find("\\documentclass[a4paper, zihao=-4]{exam-zh}"), std::string::npos);
  EXPECT_TRUE(fs::exists(build() / "lorvix-macros.sty"));
  EXPECT_TRUE(fs::exists(build() / "lorvix-handout-macros.sty"));
  EXPECT_TRUE(fs::exists(build() / "typst-error-20260101T000000Z.log"));
  // Exactly one record: a single refused question sends the whole handout to XeLaTeX once, not
  // question by question.
  ASSERT_EQ(fallback_events().size(), 1u);
  ASSERT_TRUE(pdfs.read(r->pdf_path));
  const std::string text = pdf_text(output("pdf"));
  // Practice numbering runs on across blocks: the plan already prints up to 练习 2, so the appended
  // q-quad becomes 练习 3.
  for (const char* expected : {"一元一次方程", "例题 1", "练习 3", "难度：50", "讲义第 1 页"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

TEST_F(HandoutRender, XelatexPrintsThePicturesOfItsQuestions) {
  write_picture_question("q-pic");
  // The index must be rebuilt after the file is written, or the lookup of q-pic would fail as a
  // missing qid.
  index();
  auto plan = full_plan(HandoutAnswerDisplayWire::hidden);
  plan.blocks.push_back(PracticeBlock{{"q-pic", "q-quad"}});  // the translator refuses q-quad
  auto r = render(plan);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tex_path, output("tex").string());  // the XeLaTeX route
  EXPECT_EQ(exam::render_test::pdf_image_count(r->pdf_path), 1);
}

// A question of the handout that would make the PDF driver carry a file,
// however it spells it, is refused before TeX runs.
TEST_F(HandoutRender, EverySpellingOfAFileStreamIsRefused) {
  using namespace exam::render_test;
  // Two targets for the spellings below: the source of a question that is itself in the plan, and
  // a loose file lying in the items folder.
  write_bytes(item("q-key"), keyed_source("q-key"));
  write_bytes(root / "items" / "neighbour.lrq", source_of("q-near", std::string(kNeighbour)));
  // Answers are hidden, so an answer found in the build folder could only have been carried in as
  // a file.
  auto plan = full_plan(HandoutAnswerDisplayWire::hidden);
  plan.blocks.push_back(PracticeBlock{{"q-key", "q-open", "q-quad"}});  // the translator refuses q-quad
  for (const auto& s : kSpellings) {
    for (const char* aim : {"items/q-key.q/source.lrq", "items/neighbour.lrq"}) {
      SCOPED_TRACE(fmt::format("{}, {}", s.name, aim));
      // q-open is rewritten for each pair of spelling and target, then indexed again, so each
      // render meets one spelling at a time.
      write_question("q-open", "求 $y$。" + s.text(aim));
      index();
      auto r = render(plan);
      // A non-fatal failure, so the remaining spellings are still tried and the trace names each
      // one that printed.
      if (r) ADD_FAILURE() << "printed";
      else EXPECT_TRUE(r.error().text().starts_with("E-RENDER-UNSAFE-TEX: ")) << r.error();
      // Checked after a refusal too: the error alone would not show that nothing was left in the
      // build folder.
      EXPECT_EQ(answers_carried_in(build()), std::vector<std::string>{});
    }
  }
}

// The handout's earlier render, with its answers, lies in its build folder;
// a later run sees none of it, not even as a picture a question names.
TEST_F(HandoutRender, ALaterRunSeesNoEarlierRender) {
  using namespace exam::render_test;
  write_bytes(item("q-key"), keyed_source("q-key"));
  index();
  auto plan = full_plan(HandoutAnswerDisplayWire::inline_);
  // Replaces the whole block list, so the answer of q-key is the one to look for.
  plan.blocks = {PracticeBlock{{"q-key", "q-quad"}}};  // the translator refuses q-quad
  auto earlier = render(plan);
  ASSERT_TRUE(earlier) << earlier.error();
  // Without this the test could pass for nothing: the earlier PDF must really hold answers before
  // their absence later means anything.
  EXPECT_NE(answers_carried(earlier->pdf_path), std::vector<std::string>{});  // shown inline

  const std::string earlier_pdf = fs::path(earlier->pdf_path).filename().string();
  // Names the earlier PDF by bare file name, as a question would name a picture lying beside the
  // document being typeset.
  write_question("q-open", "如图。\\includegraphics[width=3cm]{" + earlier_pdf + "}");
  index();
  plan.answer_display = HandoutAnswerDisplayWire::hidden;
  plan.blocks.back() = PracticeBlock{{"q-open", "q-quad"}};
  ASSERT_TRUE(compose_handout_impl(root, plan, 1000));
  // Called directly because render() always passes kRenderTime; the later time lets the new output
  // be told from the earlier one by name.
  auto later = render_handout_pdf_impl(
      root, *plan.document_id, pdfs,
      HandoutRenderEnv{.exam_resources = resources, .handout_resources = handout_resources}, kRenderTime + 1);
  EXPECT_FALSE(later) << "printed the earlier render";
  if (!later) {
    EXPECT_NE(later.error().text().find("not found"), std::string::npos) << later.error();
  }
  // The earlier PDF rightly shows its answers and is skipped; any other PDF in the folder belongs
  // to the later run and must show none.
  for (const auto& name : test_support::names_in(build())) {
    if (name.ends_with(".pdf") && name != earlier_pdf) {
      EXPECT_EQ(answers_carried(build() / name), std::vector<std::string>{}) << name;
    }
  }
}

TEST_F(HandoutRender, CommandRendersAndCopiesOut) {
  ASSERT_TRUE(compose_handout_impl(root, full_plan(HandoutAnswerDisplayWire::hidden), 1000));
  const json reply = ok("render_handout_pdf", {{"libraryRoot", root.string()}, {"documentId", "unit-1"}});
  const std::string pdf = reply["pdfPath"];
  // The stamp is not compared, since the command is given no render time by the test.
  EXPECT_TRUE(pdf.starts_with(build().string() + "/handout-")) << pdf;
  EXPECT_EQ(reply["texPath"], "");
  EXPECT_EQ(reply["warnings"], json::array());
  EXPECT_TRUE(reply["durationMs"].is_number_unsigned());
  // Reads through the command layer, so it also shows that the render command registered its PDF
  // for reading.
  EXPECT_TRUE(ok("read_exam_pdf", {{"pdfPath", pdf}}).is_binary());

  // Beside the library root rather than in it, so the copy is seen to leave the library.
  const fs::path out = root.parent_path() / "handout.pdf";
  ok("copy_handout_pdf",
     {{"libraryRoot", root.string()}, {"sourcePath", pdf}, {"destinationPath", out.string()}});
  EXPECT_EQ(test_support::read_bytes(out), test_support::read_bytes(pdf));
}

}  // namespace
}  // namespace lorvix::handout
