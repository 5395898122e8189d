// The attempt loop of the figure commands where no picture is drawn: checks
// failing three times, a failing model, and input refused before any call.
#include "app/ai/figure_commands.hpp"

#include <gtest/gtest.h>

#include "app/ai/testing/pipeline_fixture.hpp"
#include "app/ai/testing/provider_fakes.hpp"

namespace lorvix::ai::tikz {
namespace {

using pipeline_testing::Kind;
using pipeline_testing::Provider;
using provider_fakes::Fake;
using provider_fakes::Family;
using provider_fakes::Reply;

// The only member is the picture code, so a reply can be valid JSON and still be refused for what
// the code holds.
std::string reply_with(std::string_view code) { return nlohmann::json{{"tikz", code}}.dump(); }

// Runs the figure commands against one scripted chat endpoint, with a key stored for the provider
// that args() names.
class FigureLoop : public pipeline_testing::PipelineTest {
 protected:
  // Stops before set_key when the base fixture is not ready, so no key is written in that case.
  void SetUp() override {
    PipelineTest::SetUp();
    if (!ready()) return;
    set_key(Provider::of(Kind::OpenAi), "sk-1");
  }
  // The default prompt has blanks at both ends, which shows whether the loop trims what it sends.
  // One dir fills both template_dir and cache_dir, so a blank one blanks both.
  nlohmann::json args(std::string prompt = " 画一个三角形 ", std::string dir = "/tmp/t") {
    return {{"libPath", root().string()},
            {"request", {{"provider", provider_json(Provider::of(Kind::OpenAi))}, {"model", "gpt-4o"},
                         {"prompt", prompt}, {"template_dir", dir}, {"cache_dir", dir}}}};
  }
  // Takes the last message of each request body in sending order, so index 1 is the prompt of the
  // first retry.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : openai_.requests()) out.push_back(nlohmann::json::parse(r.body)["messages"].back()["content"]);
    return out;
  }
  static std::string detail(const lorvix::commands::Failure& f) { return f.payload()["detail"].get<std::string>(); }

  Fake openai_{Family::OpenAiCompatible};
  // Built from openai_, so it must stay declared after it; members are also destroyed in reverse,
  // which ends the route before the fake.
  http_agent::testing::Route route_ = openai_.route("https://api.openai.com");
};

TEST_F(FigureLoop, ThreeUnusableRepliesEndWithoutAPicture) {
  // Two of these make 8,000,000,000, more than 32 bits hold, so the expected total stays at
  // 4,294,967,295 instead of wrapping. The output tokens simply add up: 1 + 1 + 1 = 3.
  const std::uint32_t big = 4'000'000'000u;
  // The first two replies fail for want of a JSON object, the second being 5000 closing braces
  // with no opening one. The third parses, but "x" has no tikzpicture environment, hence the
  // different last diagnostic.
  openai_.script("/chat/completions",
                 {Reply::json(provider_fakes::replies::openai_chat("不给 JSON", "stop", big, 1)),
                  Reply::json(provider_fakes::replies::openai_chat(std::string(5000, '}'), "stop", big, 1)),
                  Reply::json(provider_fakes::replies::openai_chat(reply_with("x"), "stop", 7, 1))});
  auto r = invoke("ai_generate_tikz", args());
  ASSERT_TRUE(r) << r.error().payload();
  // Comparing the dumped text also fixes the order of the members. The cost is spliced in from the
  // result itself, so only its presence and place are checked here, not its amount.
  EXPECT_EQ(r->dump(),
            R"({"success":false,"tikz":null,"png_path":null,"attempts":3,"diagnostics":["TikZ 响应缺少 JSON 对象",)"
            R"("TikZ 响应缺少 JSON 对象","TikZ 必须且只能包含一个 tikzpicture 环境"],)"
            R"("usage":{"input_tokens":4294967295,"output_tokens":3},"cost_cny":)" +
                nlohmann::json((*r)["cost_cny"]).dump() + "}");
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], " 画一个三角形 ");  // sent as received
  EXPECT_EQ(sent[1], " 画一个三角形 \n\n上一次 AI 输出无效，诊断：\nTikZ 响应缺少 JSON 对象");
  auto logged = rows();
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& row : logged) EXPECT_EQ(row.purpose, "tikz");
  auto body = nlohmann::json::parse(openai_.requests().at(0).body);
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.2f);
  EXPECT_FALSE(body.contains("response_format"));
}

TEST_F(FigureLoop, AModelFailureOnALaterAttemptFailsTheCommand) {
  const auto unusable = Reply::json(provider_fakes::replies::openai_chat("不给 JSON"));
  // The replies are used up across both commands: each takes one unusable reply, then a 401. Four
  // requests in total show that a 401 ends the loop although a third attempt was left.
  openai_.script("/chat/completions", {unusable, Reply::json("{}", 401), unusable, Reply::json("{}", 401)});
  for (std::string_view name : {"ai_generate_tikz", "ai_generate_typst_figure"}) {
    auto r = invoke(name, args());
    ASSERT_FALSE(r);
    // The model's own failure, provider and retry flag included, as every AI command reports it.
    const nlohmann::json payload = r.error().payload();
    EXPECT_EQ(payload["kind"], "external");
    EXPECT_EQ(payload["provider"], "ai");
    EXPECT_EQ(payload["code"], "E-EXT-AI-401");
    EXPECT_EQ(payload["retryable"], false);
    EXPECT_EQ(detail(r.error()), "API key 无效，请重新填写");
  }
  EXPECT_EQ(openai_.request_count(), 4u);
}

TEST_F(FigureLoop, BlankInputIsRefusedBeforeAnyCall) {
  EXPECT_EQ(detail(invoke("ai_generate_tikz", args(" \n")).error()), "TikZ prompt 不能为空");
  // A usable prompt "p" gets past the prompt check, so the directory alone causes the refusal.
  EXPECT_EQ(detail(invoke("ai_generate_tikz", args("p", " ")).error()), "TikZ 渲染目录不能为空");
  EXPECT_EQ(detail(invoke("ai_generate_typst_figure", args("\t")).error()), "Typst 绘图 prompt 不能为空");
  EXPECT_EQ(detail(invoke("ai_generate_typst_figure", args("p", "")).error()), "Typst 绘图渲染目录不能为空");
  auto missing = invoke("ai_generate_tikz", {{"libPath", root().string()}, {"request", {{"model", "m"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(openai_.request_count(), 0u);
}

}  // namespace
}  // namespace lorvix::ai::tikz
