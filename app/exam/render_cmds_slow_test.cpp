// The render command's progress through real xelatex: the TeX route tells
// its questions, its document and each pass, and a paper Typst fails on
// tells Typst's questions before the TeX route's.
#include "app/exam/render_cmds.hpp"
#include "tests/support/paper_render_fixture.hpp"

namespace lorvix::exam::render_test {
namespace {

TEST_F(PaperRender, TheTexRouteTellsItsQuestionsDocumentAndPasses) {
  struct Case {
    std::string name;
    render_settings::RenderEngine engine;
    std::vector<std::pair<std::string, int>> items;
    std::vector<std::string> steps;  // "step engine", each run of equal ones once
  };
  const Case cases[] = {
      {"tex", render_settings::RenderEngine::XeLaTeX, {{"q-a", 5}, {"q-b", 5}, {"q-quad", 5}},
       {"questions tex", "document tex", "compile tex"}},
      {"typst falls back", render_settings::RenderEngine::Typst, {{"q-a", 5}, {"q-quad", 5}},
       {"questions typst", "questions tex", "document tex", "compile tex"}},
  };
  struct EngineBack {
    ~EngineBack() { render_settings::reset_for_tests(); }
  } back;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    render_settings::store_set_value(c.engine);
    const std::string id = compose(plan_of(c.items));
    const auto [reply, told] = render_command(id);
    ASSERT_TRUE(reply) << reply.error().payload().dump();
    EXPECT_EQ(reply->value("engine", ""), "xelatex");  // the reply names the engine that made the PDF

    std::vector<std::string> steps;
    std::vector<std::pair<int, int>> passes;
    for (const auto& e : told) {
      ASSERT_EQ(e.name, commands::exam_cmds::kRenderProgressEvent);
      EXPECT_EQ(e.payload["examId"], id);
      const std::string step =
          fmt::format("{} {}", e.payload["step"].get<std::string>(), e.payload["engine"].get<std::string>());
      if (steps.empty() || steps.back() != step) steps.push_back(step);
      if (step == "compile tex") passes.emplace_back(e.payload["done"], e.payload["total"]);
      if (step == "document tex") {
        EXPECT_EQ(e.payload["done"], c.items.size());
      }
    }
    EXPECT_EQ(steps, c.steps);
    // Two passes, and a third only when the second asked for it.
    ASSERT_GE(passes.size(), 2u);
    EXPECT_EQ(passes[0], std::pair(0, 2));
    EXPECT_EQ(passes[1], std::pair(1, 2));
    if (passes.size() == 3) {
      EXPECT_EQ(passes[2], std::pair(2, 3));
    }
    EXPECT_LE(passes.size(), 3u);
  }
}

}  // namespace
}  // namespace lorvix::exam::render_test
