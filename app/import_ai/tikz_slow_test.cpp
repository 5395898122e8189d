// Figures drawn by the real XeLaTeX in its sandbox: a broken picture's
// diagnostic goes back to the model, the one that compiles is placed before
// the choices of the question.
#include "app/import_ai/tikz.hpp"

#include <gtest/gtest.h>

#include "app/import_ai/import_ai_fixture.hpp"
#include "app/render/render_settings.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import::ai_split {
namespace {

using namespace import::testing;
using nlohmann::json;

// Adds to the import fixture the two folders that drawing needs and a shortcut for scripted
// picture replies.
class TikzFigures : public ImportAiTest {
 protected:
  // The template folder is the real one from the source tree, while the cache lives in a temporary
  // folder. Both must be non-empty, or the candidate would come back unchanged without a request.
  TikzRenderDirs dirs() const {
    return {.template_dir = (std::filesystem::path(LORVIX_SOURCE_DIR) / "resources/exam-zh/default").string(),
            .cache_dir = cache_.path().string()};
  }
  static Reply picture(const std::string& code) { return chat(json{{"tikz", code}, {"explanation", "e"}}.dump()); }
  test_support::TempDir cache_;
};

TEST_F(TikzFigures, ARenderDiagnosticIsFedBackAndThePictureLandsBeforeTheChoices) {
  // Selects the engine through the shared render settings, so it must come before the first
  // render.
  render_settings::store_set_value(render_settings::RenderEngine::XeLaTeX);
  // An undefined macro inside a complete environment: the reply is well formed, so the failure has
  // to come from rendering rather than from reading the reply.
  const std::string broken = "\\begin{tikzpicture}\n\\nosuchmacro (0,0);\n\\end{tikzpicture}";
  const std::string line = "\\begin{tikzpicture}\n\\draw (0,0) -- (2,1);\n\\end{tikzpicture}";
  openai_.script("/chat/completions", {picture(broken), picture(line)});
  CandidateQuestion c = staged_candidate("如图所示，线段的斜率是\n\\begin{choices}\n\\choice 1\n\\choice 2\n\\end{choices}");
  // An old error is planted so that the test shows success clearing it, not merely leaving the
  // field empty.
  c.error = InboxError{.code = "E-OLD", .message = "m", .retryable = false, .attempts = 1};
  const auto out = enrich_candidate_with_tikz(c, dirs(), root(), kOpenAi, "gpt-4o", std::nullopt);
  EXPECT_EQ(out.error, std::nullopt) << out.error->message;
  EXPECT_NE(out.tex.find("线段的斜率是\n" + line + "\n\\begin{choices}"), std::string::npos) << out.tex;
  EXPECT_EQ(out.note, "TikZ 已生成并编译成功，请人工审核后再入库。");
  EXPECT_TRUE(out.updated_at);
  // Asserted rather than expected, because the lines below read the second request.
  ASSERT_EQ(openai_.request_count(), 2u);
  const std::string base = prompt(openai_, 0), second = prompt(openai_, 1);
  const std::string head = base + "\n\n上一次候选图形代码：\n" + broken + "\n\n编译诊断：\n";
  EXPECT_TRUE(second.starts_with(head)) << second;
  EXPECT_TRUE(second.ends_with("\n请只返回修复后的 JSON。"));
  // The prefix and suffix checks alone would pass with nothing between them; the greater length
  // proves that some diagnostic text was sent.
  EXPECT_GT(second.size(), head.size() + std::string("\n请只返回修复后的 JSON。").size());  // a diagnostic in between
}

}  // namespace
}  // namespace lorvix::import::ai_split
