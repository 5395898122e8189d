// The render commands as the interface calls them: a render registers its
// PDF and tells how far it has got before it answers, read_exam_pdf answers
// with the bytes as a byte body for exactly that path, and the export
// commands turn their texts into the right errors.
#include "app/exam/render_cmds.hpp"

#include "tests/support/paper_render_fixture.hpp"

namespace lorvix::exam::render_test {
namespace {

using test_support::read_bytes;

TEST_F(PaperRender, RenderRegistersThePdfForTheViewer) {
  const std::string id = compose(plan_of({{"q-a", 5}}));
  commands::AppHandle app{states, nullptr};
  auto reply = registry.invoke(
      "render_exam_pdf",
      commands::Payload{json{{"libraryRoot", root.string()}, {"examId", id}, {"opts", json::object()}}}, app);
  ASSERT_TRUE(reply) << reply.error().payload().dump();
  const commands::Reply& rendered = *reply;
  std::vector<std::string> keys;
  for (const auto& [k, v] : rendered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pdfPath", "texPath", "texSource", "buildLogPath", "warnings", "durationMs",
                                            "estimatedDurationMs", "engine"}));
  EXPECT_EQ(rendered["engine"], "typst");
  const std::string pdf = rendered["pdfPath"];

  auto bytes = call("read_exam_pdf", {{"pdfPath", pdf}});
  ASSERT_TRUE(bytes) << bytes.error().payload().dump();
  ASSERT_TRUE(bytes->is_binary());
  const auto& b = bytes->get_binary();
  EXPECT_EQ(std::string(b.begin(), b.end()), read_bytes(pdf));

  const json other = err("read_exam_pdf", {{"pdfPath", pdf + "x"}});
  EXPECT_EQ(other["code"], "E-CMD-PARSE");
  EXPECT_EQ(other["detail"], "该 PDF 尚未登记，请重新生成后预览");
}

// A paper of 200 questions through Typst: the questions are heard going in,
// from none to all and never back, then the document being set, every
// event before the reply and named for its exam.
TEST_F(PaperRender, ALargePaperTellsItsStepsBeforeItsReply) {
  constexpr std::size_t kQuestions = 200;
  std::vector<std::pair<std::string, int>> items;
  for (std::size_t i = 0; i < kQuestions; ++i) {
    const std::string qid = fmt::format("big-{:03}", i);
    write_question(qid, fmt::format("已知 $f(x)=x^2+{}x$，求 $f(1)$ 的值。", i), "略。");
    items.emplace_back(qid, 1);
  }
  index();
  const std::string id = compose(plan_of(items));
  const auto [reply, told] = render_command(id);
  ASSERT_TRUE(reply) << reply.error().payload().dump();
  EXPECT_NE(pdf_text((*reply)["pdfPath"].get<std::string>()).find("的值"), std::string::npos);

  using Count = std::pair<std::size_t, std::size_t>;  // done, total
  std::vector<Count> questions;
  std::vector<std::string> steps;
  for (const auto& e : told) {
    ASSERT_EQ(e.name, commands::exam_cmds::kRenderProgressEvent);
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.sent.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"examId", "step", "engine", "done", "total", "__nonce"}));
    EXPECT_EQ(e.payload["examId"], id);
    EXPECT_EQ(e.payload["engine"], "typst");
    const std::string step = e.payload["step"];
    if (steps.empty() || steps.back() != step) steps.push_back(step);
    if (step == "questions") questions.emplace_back(e.payload["done"], e.payload["total"]);
    else EXPECT_EQ(Count(e.payload["done"], e.payload["total"]), Count(kQuestions, kQuestions));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"questions", "document"}));
  ASSERT_GE(questions.size(), 2u);
  EXPECT_EQ(questions.front(), Count(0, kQuestions));
  EXPECT_EQ(questions.back(), Count(kQuestions, kQuestions));
  for (std::size_t i = 1; i < questions.size(); ++i) {
    EXPECT_LT(questions[i - 1].first, questions[i].first) << i;
    EXPECT_EQ(questions[i].second, kQuestions);
  }
}

TEST_F(PaperRender, ExportCommandsReportTheirTexts) {
  const std::string id = compose(plan_of({{"q-a", 5}}));
  const json rendered = ok("render_exam_pdf", {{"libraryRoot", root.string()}, {"examId", id}, {"opts", json::object()}});
  const fs::path out = dir / "out";
  fs::create_directories(out);
  ok("copy_exam_pdf", {{"libraryRoot", root.string()}, {"sourcePath", rendered["pdfPath"]},
                       {"destinationPath", (out / "a.pdf").string()}});
  EXPECT_EQ(read_bytes(out / "a.pdf"), read_bytes(rendered["pdfPath"].get<std::string>()));

  const json report = ok("export_exam_bundle", {{"libraryRoot", root.string()}, {"pdfPath", rendered["pdfPath"]},
                                                {"destinationPath", (out / "b.zip").string()}});
  EXPECT_EQ(report["files"], json::array({"paper.pdf"}));

  const json bad = err("export_exam_tex", {{"sourceTex", "x"}, {"destinationPath", (out / "x.txt").string()}});
  EXPECT_EQ(bad["code"], "E-CMD-PARSE");
}

}  // namespace
}  // namespace lorvix::exam::render_test
