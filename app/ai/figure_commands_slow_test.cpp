// Both figure commands with a scripted model and the real renderers: the
// TikZ route through Typst's fallback to XeLaTeX, compile diagnostics and
// the unsafe-primitive refusal fed back to the model, and Typst figures that
// are checked before rendering and always drawn by the Typst engine.
#include <gtest/gtest.h>

#include "app/ai/testing/pipeline_fixture.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/render/render_settings.hpp"
#include "app/render/typst_rich.hpp"
#include "app/telemetry/test_support.hpp"

namespace lorvix::ai {
namespace {

using pipeline_testing::Kind;
using pipeline_testing::Provider;
using provider_fakes::Fake;
using provider_fakes::Family;
using provider_fakes::Reply;
using render_settings::RenderEngine;

// Each scripted reply reports 10 input and 20 output tokens; the usage and cost expectations below
// are sums of these.
Reply model_says(std::string text) { return Reply::json(provider_fakes::replies::openai_chat(text, "stop", 10, 20)); }
// The code is wrapped in a JSON object that is itself the text of the chat message, as the checks
// expect a JSON object in the reply.
Reply picture(std::string_view code) { return model_says(nlohmann::json{{"tikz", code}}.dump()); }
Reply typst(std::string_view code) { return model_says(nlohmann::json{{"typst", code}}.dump()); }

// Compares the eight-byte PNG signature; it holds no zero byte, so the literal is compared in
// full.
bool is_png(const std::filesystem::path& p) {
  return test_support::read_bytes(p).starts_with("\x89PNG\r\n\x1a\n");
}

// Runs the commands by name with a scripted OpenAI provider, a real cache directory and captured
// telemetry. The engine setting outlives a test, so it is reset on both sides of each one.
class Figures : public pipeline_testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    if (!ready()) return;
    render_settings::reset_for_tests();
    render::test_hooks::clear_negative_cache();
    set_key(Provider::of(Kind::OpenAi), "sk-1");
    // Marks the newest event so far, so events() leaves out those of earlier tests.
    mark_ = telemetry_test::last_history_id(*telemetry_test::installed_telemetry().state);
  }
  void TearDown() override {
    render_settings::reset_for_tests();
    PipelineTest::TearDown();
  }
  Result<lorvix::commands::Reply, lorvix::commands::Failure> generate(std::string_view command) {
    return invoke(command, {{"libPath", root().string()},
                            {"request", {{"provider", provider_json(Provider::of(Kind::OpenAi))},
                                         {"model", "gpt-4o"},
                                         {"prompt", kPrompt},
                                         {"qid_hash", nullptr},
                                         {"template_dir", (std::filesystem::path(LORVIX_SOURCE_DIR) /
                                                           "resources/exam-zh/default").string()},
                                         {"cache_dir", cache_.path().string()}}}});
  }
  // The prompt of each model request in order, read from the last message of the body.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : openai_.requests()) out.push_back(nlohmann::json::parse(r.body)["messages"].back()["content"]);
    return out;
  }
  std::vector<nlohmann::json> events(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& [n, props] : telemetry_test::captured_since(*telemetry_test::installed_telemetry().state, mark_))
      if (n == name) out.push_back(props);
    return out;
  }

  static constexpr std::string_view kPrompt = "画一条从原点出发的线段，返回 JSON";
  Fake openai_{Family::OpenAiCompatible};
  // route_ is initialised from openai_, so openai_ has to be declared first and is destroyed after
  // it.
  http_agent::testing::Route route_ = openai_.route("https://api.openai.com");
  test_support::TempDir cache_;
  std::int64_t mark_ = 0;
};

const std::string kLine = "\\begin{tikzpicture}\n\\draw (0,0) -- (2,1);\n\\end{tikzpicture}";

TEST_F(Figures, AReplyWithoutJsonThenAPictureGivesAXeLaTeXPngOnAttemptTwo) {
  // The blanks around the code are there to show that the result holds it trimmed.
  openai_.script("/chat/completions", {model_says("我画不了"), picture("  " + kLine + "\n")});
  auto r = generate("ai_generate_tikz");
  ASSERT_TRUE(r) << r.error().payload();
  EXPECT_EQ((*r)["success"], true);
  EXPECT_EQ((*r)["attempts"], 2);
  EXPECT_EQ((*r)["tikz"], kLine);
  EXPECT_EQ((*r)["diagnostics"], nlohmann::json::array({"TikZ 响应缺少 JSON 对象"}));
  // Two calls of 10 and 20 tokens: the reply without JSON is counted too.
  EXPECT_EQ((*r)["usage"], (nlohmann::json{{"input_tokens", 20}, {"output_tokens", 40}}));
  // One call costs 0.01 * 0.0025 + 0.02 * 0.01 = 0.000225, two cost 0.00045, and times 7.25 that
  // is 0.0032625.
  EXPECT_DOUBLE_EQ((*r)["cost_cny"].get<double>(), 2 * (0.01 * 0.0025 + 0.02 * 0.01) * 7.25);
  const std::filesystem::path png = (*r)["png_path"].get<std::string>();
  EXPECT_EQ(png.parent_path(), cache_.path());
  EXPECT_FALSE(png.filename().string().starts_with("typst-")) << png;  // XeLaTeX's picture
  EXPECT_TRUE(is_png(png));
  const auto fallbacks = events("render.fallback");
  // The reset setting tries Typst first; the single event records its handover to XeLaTeX.
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(fallbacks[0]["engine"], "typst");
  EXPECT_EQ(fallbacks[0]["fallbackTo"], "xelatex");
  // No code is quoted after an invalid reply, because none passed the check.
  EXPECT_EQ(prompts(), (std::vector<std::string>{std::string(kPrompt), std::string(kPrompt) +
                                                 "\n\n上一次 AI 输出无效，诊断：\nTikZ 响应缺少 JSON 对象"}));
  ASSERT_EQ(rows().size(), 2u);
}

TEST_F(Figures, AFailingRenderFeedsItsDiagnosticAndTheCodeBack) {
  // Choosing XeLaTeX leaves out the Typst try, which is why no fallback event is expected at the
  // end.
  render_settings::store_set_value(RenderEngine::XeLaTeX);
  const std::string broken = "\\begin{tikzpicture}\n\\nosuchmacro (0,0);\n\\end{tikzpicture}";
  const std::string unsafe = "\\begin{tikzpicture}\n\\input{/etc/hostname}\n\\end{tikzpicture}";
  // All three replies pass the check, so both failures come from drawing: one from compiling, one
  // from the refusal of \input. Both therefore quote the code in the next prompt.
  openai_.script("/chat/completions", {picture(broken), picture(unsafe), picture(kLine)});
  auto r = generate("ai_generate_tikz");
  ASSERT_TRUE(r) << r.error().payload();
  EXPECT_EQ((*r)["success"], true);
  EXPECT_EQ((*r)["attempts"], 3);
  const auto diagnostics = (*r)["diagnostics"];
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_NE(diagnostics[0].get<std::string>().find("xelatex"), std::string::npos) << diagnostics[0];
  EXPECT_TRUE(diagnostics[1].get<std::string>().starts_with("E-RENDER-UNSAFE-TEX: 富块含文件读写原语 \\input"))
      << diagnostics[1];
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], std::string(kPrompt) + "\n\n上一次候选图形代码：\n" + broken + "\n\n编译诊断：\n" +
                         diagnostics[0].get<std::string>() + "\n请只返回修复后的 JSON。");
  // The third prompt quotes the second attempt only; nothing of the first is left in it.
  EXPECT_EQ(sent[2], std::string(kPrompt) + "\n\n上一次候选图形代码：\n" + unsafe + "\n\n编译诊断：\n" +
                         diagnostics[1].get<std::string>() + "\n请只返回修复后的 JSON。");
  EXPECT_TRUE(events("render.fallback").empty());
}

// The refusal comes from the check, so the retry quotes the diagnostic without the code, and the
// cache directory ends with the one picture of the second attempt.
TEST_F(Figures, TypstCodeThatReadsAFileIsRefusedBeforeAnyRender) {
  render_settings::store_set_value(RenderEngine::XeLaTeX);  // Typst figures ignore the setting
  openai_.script("/chat/completions",
                 {typst("#read(\"/etc/hostname\")"), typst("\n #rect(width: 2cm, height: 1cm, fill: blue) \n")});
  auto r = generate("ai_generate_typst_figure");
  ASSERT_TRUE(r) << r.error().payload();
  EXPECT_EQ((*r)["success"], true);
  EXPECT_EQ((*r)["attempts"], 2);
  EXPECT_EQ((*r)["tikz"], "#rect(width: 2cm, height: 1cm, fill: blue)");
  ASSERT_EQ((*r)["diagnostics"].size(), 1u);
  EXPECT_TRUE((*r)["diagnostics"][0].get<std::string>().starts_with(
      "Typst 绘图代码未过安全校验：lrqtypst 直通块含禁止的文件/系统访问："))
      << (*r)["diagnostics"];
  const std::filesystem::path png = (*r)["png_path"].get<std::string>();
  EXPECT_TRUE(png.filename().string().starts_with("typst-")) << png;
  EXPECT_TRUE(is_png(png));
  EXPECT_EQ(test_support::names_in(cache_.path()).size(), 1u);  // nothing rendered for the refused code
  EXPECT_TRUE(events("render.fallback").empty());
  EXPECT_EQ(prompts().at(1), std::string(kPrompt) + "\n\n上一次 AI 输出无效，诊断：\n" +
                                 (*r)["diagnostics"][0].get<std::string>());
}

TEST_F(Figures, ATypstRenderFailureEndsWithThatAttemptsCode) {
  // The blank code fails the check and the two undefined names fail in the renderer, so all three
  // attempts are used up.
  openai_.script("/chat/completions", {typst(" "), typst("#first-undefined()"), typst("#second-undefined()")});
  auto r = generate("ai_generate_typst_figure");
  // Using up the attempts is a normal result, not a command error.
  ASSERT_TRUE(r) << r.error().payload();
  EXPECT_EQ((*r)["success"], false);
  EXPECT_EQ((*r)["attempts"], 3);
  EXPECT_EQ((*r)["png_path"], nullptr);
  EXPECT_EQ((*r)["diagnostics"].size(), 3u);
  EXPECT_EQ((*r)["tikz"], "#second-undefined()");
  EXPECT_EQ((*r)["diagnostics"][0], "typst 字段不能为空");
  // The code quoted is that of attempt two, the latest failure.
  EXPECT_NE(prompts().at(2).find("上一次候选图形代码：\n#first-undefined()\n\n编译诊断：\n"), std::string::npos);
}

// The error arises in the audited call and passes through generate_figure unchanged, ending the
// loop at the first attempt; the request count of zero shows that nothing was sent to the model.
TEST_F(Figures, WithoutConsentTheCommandFailsWithTheCallsError) {
  consent_on(false);
  auto r = generate("ai_generate_tikz");
  ASSERT_FALSE(r);
  const nlohmann::json payload = r.error().payload();
  EXPECT_EQ(payload["kind"], "external");
  EXPECT_EQ(payload["provider"], "ai");
  EXPECT_EQ(payload["code"], "E-EXT-AI-DISABLED");
  EXPECT_EQ(payload["detail"], "AI 已在设置中关闭");
  EXPECT_EQ(openai_.request_count(), 0u);
}

}  // namespace
}  // namespace lorvix::ai
