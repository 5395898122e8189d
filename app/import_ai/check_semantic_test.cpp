// The semantic check's reply reading as a table and its call against the
// OpenAI fake; figure generation's attempts without a renderer (invalid
// replies, a failed call, the skips); replacing staged candidates in a real
// staging folder.
#include "app/import_ai/check_semantic.hpp"

#include <gtest/gtest.h>

#include "app/import_ai/import_ai_fixture.hpp"
#include "app/ai/tikz.hpp"
#include "app/import_ai/tikz.hpp"
#include "core/base/utf8.hpp"
#include "app/import_model/store.hpp"

namespace lorvix::import::check_semantic {
namespace {

using namespace import::testing;
using nlohmann::json;

// The reason is fixed to "r", so the replies in these tests must use the same text for the
// comparison to hold.
Flag flag(std::string code, std::string severity = "warn") { return {.code = std::move(code), .reason = "r", .severity = std::move(severity)}; }

TEST(SemanticReply, OnlyWellFormedLayer2Flags) {
  // The rows separate two outcomes. A foreign code or an extra key x affects only itself, and the
  // good flag survives. A missing severity or a stray 3 beside a good element empties the whole
  // result. The row with severity "error" shows that the value is not limited to the two named in
  // the prompt.
  const std::vector<std::pair<std::string, std::vector<Flag>>> cases{
      {"[]", {}},
      {"```json\n[{\"code\":\"TYPE_UNCERTAIN\",\"reason\":\"r\",\"severity\":\"info\"}]\n```", {flag("TYPE_UNCERTAIN", "info")}},
      {R"([{"code":"SEMANTIC_DUPLICATE","reason":"r","severity":"warn"},{"code":"TYPE_UNCERTAIN","reason":"r","severity":"warn","x":1}])",
       {flag("TYPE_UNCERTAIN")}},
      {R"([["STEM_INCOMPLETE","r","error"]])", {flag("STEM_INCOMPLETE", "error")}},
      {R"([{"code":"STEM_INCOMPLETE","reason":"r"}])", {}},
      {R"([{"code":"stem_incomplete","reason":"r","severity":"warn"}])", {}},
      {R"([{"code":"STEM_INCOMPLETE","reason":"r","severity":"warn"}, 3])", {}},
      {"没有问题", {}},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(read_semantic_reply(reply), want) << reply;
}

class Steps : public ImportAiTest {};

TEST_F(Steps, SemanticCheckReplacesOnlyLayer2FlagsAndAFailedCallIsNotAnEmptyReply) {
  CandidateQuestion c = staged_candidate("题面");
  // One flag from outside Layer2 and one from inside it, so the replacement has to tell them
  // apart.
  c.flags = {flag("ANSWER_PAIRING_UNMATCHED", "info"), flag("STEM_INCOMPLETE")};
  openai_.script("/chat/completions", {chat(R"([{"code":"ANSWER_INCOHERENT","reason":"r","severity":"warn"}])")});
  auto flags = check_semantic(root(), c, kOpenAi, "gpt-4o", std::nullopt);
  ASSERT_TRUE(flags);
  replace_semantic_flags(c, std::move(*flags));
  // The foreign flag keeps its place and the new one follows it.
  EXPECT_EQ(c.flags, (std::vector<Flag>{flag("ANSWER_PAIRING_UNMATCHED", "info"), flag("ANSWER_INCOHERENT")}));
  const json body = json::parse(openai_.requests().at(0).body);
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_FALSE(body.contains("response_format"));
  EXPECT_EQ(body["messages"].size(), 1u);
  const std::string sent = body["messages"][0]["content"];
  EXPECT_TRUE(sent.starts_with("你是一位题目质检专家。下面是一道已结构化的候选题目（含 META 头 + 正文）。\n"));
  // The sample must arrive with a single opening brace, which proves that the doubled braces of
  // the format string were resolved.
  EXPECT_NE(sent.find("候选题目：\n" + c.tex + "\n\n输出 JSON 数组，每个问题一条：\n[{\"code\": \"<上述 4 个之一>\""),
            std::string::npos);
  EXPECT_EQ(rows().at(0).purpose, "extract");

  // The model down: an error, logged, so a re-check can keep the flags it had.
  openai_.script("/chat/completions", {Reply::json("{}", 401)});
  // The 401 has to come back as an error. Returned as an empty list, it would make a caller wipe
  // flags that are still valid.
  auto down = check_semantic(root(), c, kOpenAi, "gpt-4o", std::nullopt);
  ASSERT_FALSE(down);
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("[check_semantic] Layer2 语义检查失败，降级为无 flag：")) << lines.back();
  // An empty reply is a success without flags.
  openai_.script("/chat/completions", {chat("[]")});
  EXPECT_EQ(check_semantic(root(), c, kOpenAi, "gpt-4o", std::nullopt).value(), std::vector<Flag>{});
}

TEST_F(Steps, FiguresAreAskedThreeTimesEachRetryOnTheBasePrompt) {
  // These paths need not exist: none of the scripted replies gets as far as rendering. They only
  // have to be non-empty, since an empty one skips the work altogether.
  const ai_split::TikzRenderDirs dirs{.template_dir = "/nonexistent/t", .cache_dir = "/nonexistent/c"};
  CandidateQuestion c = staged_candidate("如图，求三角形面积。");
  // A note of blanks counts as empty, so the failure text below stands alone without a blank line
  // before it.
  c.note = "  ";
  // Three different failures in order: no JSON, JSON whose \draw; is not an acceptable figure, and
  // again no JSON. The middle one has its own diagnostic, which lets the third prompt show whose
  // message it carries.
  openai_.script("/chat/completions", {chat("不是 JSON"), chat("{\"tikz\":\"\\\\draw;\"}"), chat("仍然不是")});
  const auto out = ai_split::enrich_candidate_with_tikz(c, dirs, root(), kOpenAi, "gpt-4o", std::nullopt);
  EXPECT_EQ(out.tex, c.tex);
  EXPECT_EQ(out.note, "TikZ 自动生成未完成，原题已保留，请人工审核或重试。");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "E-CMD-IMPORT-TIKZ");
  EXPECT_EQ(out.error->attempts, 3u);
  EXPECT_TRUE(out.error->retryable);
  ASSERT_EQ(openai_.request_count(), 3u);
  const std::string base = prompt(openai_, 0);
  EXPECT_NE(base.find("\n\n当前题干：\n" + std::string(utf8::trim(c.tex)) + "\n\n要求：\n"), std::string::npos);
  // The heading 当前题干： is five characters of three bytes, and its newline makes 16. The first META
  // line after the description therefore opens the full stem, and the description before it holds
  // none.
  EXPECT_EQ(base.find("%%LORVIX-META", base.find("图形描述：")), base.find("当前题干：") + 16);  // the excerpt has no comments
  EXPECT_TRUE(base.starts_with("你是熟悉 exam-zh 模板的数学几何图形专家。请根据题干中的图形语义生成一个可编译的 TikZ 几何图形。\n\n图形描述：\n"));
  EXPECT_TRUE(base.ends_with("- 生成结果只进入人工审核收件箱，不要把题目自动批准入库。"));
  EXPECT_NE(base.find("{\"tikz\":\"\\\\begin{tikzpicture}...\\\\end{tikzpicture}\",\"explanation\":\"简短说明\"}"),
            std::string::npos);
  const std::string second = prompt(openai_, 1), third = prompt(openai_, 2);
  ASSERT_TRUE(second.starts_with(base + "\n\n上一次 AI 输出无效，诊断：\n"));
  ASSERT_TRUE(third.starts_with(base + "\n\n上一次 AI 输出无效，诊断：\n"));
  // The search starts 10 bytes past the base. The notice begins 2 bytes past it, after the blank
  // line, so its first occurrence is skipped and only a second one could be found.
  EXPECT_EQ(third.find("上一次 AI 输出无效", base.size() + 10), std::string::npos);  // not stacked
  // The error reports the last attempt, while the third prompt below carries the diagnostic of the
  // second.
  EXPECT_EQ(out.error->message, ai::tikz::parse_tikz_response("仍然不是").error());
  EXPECT_EQ(third, base + "\n\n上一次 AI 输出无效，诊断：\n" + ai::tikz::parse_tikz_response("{\"tikz\":\"\\\\draw;\"}").error());
  const json body = json::parse(openai_.requests().at(0).body);
  EXPECT_EQ(body["max_tokens"], 2000);
  // The answer here is a single object, so JSON object mode fits, unlike the array of the semantic
  // check.
  EXPECT_EQ(body["response_format"], (json{{"type", "json_object"}}));
  EXPECT_EQ(rows().at(0).purpose, "tikz");

  // A failed call stops at once.
  openai_.clear_requests();
  openai_.script("/chat/completions", {Reply::json("{}", 401)});
  const auto down = ai_split::enrich_candidate_with_tikz(c, dirs, root(), kOpenAi, "gpt-4o", std::nullopt);
  // Only an unusable reply is worth another prompt. A failed call ends with attempts = 1, although
  // retryable still lets the user try again later.
  EXPECT_EQ(down.error, (InboxError{.code = "E-CMD-IMPORT-TIKZ", .message = "TikZ AI 调用失败", .retryable = true, .attempts = 1}));
  EXPECT_EQ(openai_.request_count(), 1u);

  // Left alone without a figure word, with a picture already, or a folder missing.
  openai_.clear_requests();
  // In the third candidate the figure word stands only in a comment, which must not count as a
  // request for a figure. Each one has to come back equal in full, without a note or an error.
  for (const CandidateQuestion& same :
       {staged_candidate("求面积。"), staged_candidate("如图\n\\begin{tikzpicture}\\end{tikzpicture}"),
        staged_candidate("求面积。% 如图")}) {
    EXPECT_EQ(ai_split::enrich_candidate_with_tikz(same, dirs, root(), kOpenAi, "gpt-4o", std::nullopt), same);
  }
  EXPECT_EQ(ai_split::enrich_candidate_with_tikz(c, {.template_dir = "", .cache_dir = "x"}, root(), kOpenAi, "gpt-4o",
                                                 std::nullopt),
            c);
  // The skips are decided before the model is called, so none of the four cases costs a request.
  EXPECT_EQ(openai_.request_count(), 0u);
}

}  // namespace
}  // namespace lorvix::import::check_semantic
