// The render commands as the interface calls them: a render registers its
// PDF, read_exam_pdf answers with the bytes as a byte body for exactly that
// path, and the export commands turn their texts into the right errors.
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
                                            "estimatedDurationMs"}));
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
