// The import AI call against the provider fakes with a real usage log and the
// real test keyring; the JSON extraction and reply parser as tables; the
// split with scripted replies and the recording analytics sink.
#include "app/ocr/ai_split.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/ai/custom_provider.hpp"
#include "app/ai/providers/agents.hpp"
#include "app/ai/testing/pipeline_fixture.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "tests/support/analytics_recorder.hpp"

namespace lorvix::ocr::ai_split {
namespace {

using namespace std::chrono_literals;
using ai::types::Provider;
using ai::types::Purpose;
using nlohmann::json;
using provider_fakes::Fake;
using provider_fakes::Family;
using provider_fakes::Reply;
using Kind = Provider::Kind;
namespace replies = provider_fakes::replies;

// Stateless value shared by the token-bound table and the provider-fake tests; those tests set
// keys for it and look for its log name, "openai".
const Provider kOpenAi = Provider::of(Kind::OpenAi);

// ---- Tables without a provider ----

TEST(ExtractJson, TakesTheJsonPartOfAReply) {
  // The rows pin the order of the steps. A trimmed reply that already opens with [ or { is
  // returned whole, trailing words included. Next comes a fence tagged json in any case, then the
  // span from the first { to the last }, then the same for [ and ], and finally the trimmed text.
  // Because the object step runs before the array step, an array of objects inside prose loses its
  // brackets: the row with two questions yields {"q":1}, {"q":2}.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  [1, 2]  ", "[1, 2]"},
      {"\n{\"a\":1} trailing", "{\"a\":1} trailing"},
      {"看这里：\n```json\n[{\"question\":\"a\"}]\n```\n完毕", "[{\"question\":\"a\"}]"},
      {"```JSON\n {\"x\": 1} \n```", "{\"x\": 1}"},
      {"```text\nnot it\n```\n再看 ```Json\n[3]\n```", "[3]"},
      {"```\nplain fence {\"a\":1}\n```", "{\"a\":1}"},
      {"结果是 {\"question\": \"q\"} 就这样", "{\"question\": \"q\"}"},
      {"两题 [{\"q\":1}, {\"q\":2}] 完", "{\"q\":1}, {\"q\":2}"},
      {"只有数组 [1, 2] 在此", "[1, 2]"},
      {"没有括号", "没有括号"},
      {"  \n\t ", ""},
      {"```json\n[1]", "[1]"},                 // an unclosed fence ends the search
      {"反了 } 再 { 然后 [5]", "[5]"},         // no object span: the array step
      {"反了 } 再 { 和 ] 再 [", "反了 } 再 { 和 ] 再 ["},  // neither: the trimmed text
  };
  // The reply is streamed into the failure message because the loop otherwise gives no hint which
  // row broke.
  for (const auto& [reply, expected] : cases) EXPECT_EQ(extract_json(reply), expected) << reply;
}

TEST(ParseAiMultiResponse, ArraysObjectsAndTheRawReplyFallback) {
  // Keys the records don't know ("extra", "other") are ignored and a null answer is accepted, so
  // neither pushes this reply into the raw-text fallback.
  const auto items = parse_ai_multi_response(
      "```json\n[{\"type\":\"单选题\",\"question\":\"1+1=?\",\"choices\":[{\"label\":\"A\",\"content\":\"2\","
      "\"isCorrect\":true,\"extra\":1}],\"answer\":\"A\",\"images\":[\"a.png\"],\"confidence\":0.9,\"other\":[]},"
      "{\"question\":\"\",\"answer\":null}]\n```");
  ASSERT_EQ(items.size(), 2u);  // a blank stem inside an array is kept
  EXPECT_EQ(items[0], (SplitResult{.question = "1+1=?",
                                   .choices = {{.label = "A", .content = "2", .is_correct = true}},
                                   .answer = "A",
                                   .solution = "",
                                   .analysis = "",
                                   .images = {"a.png"},
                                   .type = "单选题",
                                   .confidence = 0.9,
                                   .low_confidence = false}));
  EXPECT_EQ(items[1].question, "");
  EXPECT_EQ(items[1].type, std::nullopt);
  // An item that gives no confidence is read as 0.3, which lies under the 0.7 limit and therefore
  // also sets low_confidence.
  EXPECT_DOUBLE_EQ(items[1].confidence, 0.3);
  EXPECT_TRUE(items[1].low_confidence);

  // One object: kept with a stem, dropped without one.
  EXPECT_EQ(parse_ai_multi_response("{\"question\": \"设 x=1\"}").at(0).question, "设 x=1");
  // A lone object with a blank stem and a blank reply both give an empty list. The raw-reply
  // fallback must not turn either into a question.
  EXPECT_TRUE(parse_ai_multi_response("{\"question\": \"  \"}").empty());
  EXPECT_TRUE(parse_ai_multi_response("  ").empty());

  // Wrong shapes make the whole reply, as received, one stem.
  for (const std::string reply : {
           " [{\"question\":\"q\",\"choices\":[{\"label\":\"A\",\"content\":\"x\"}]}] ",  // no isCorrect
           "[{\"question\":\"q\",\"answer\":3}]",                                        // a number as answer
           "[{\"question\":\"q\",\"choices\":\"A\"}]",                                   // a string as choices
           "[{\"question\":\"q\",\"question\":\"r\"}]",                                  // a key twice
           "[{\"question\":\"q\"}] 多余",                                                // something after it
           "第一题：求导。",
       }) {
    // One bad item spoils the whole array: no well-formed part is rescued, and the caller gets
    // exactly one result holding the reply text.
    const auto one = parse_ai_multi_response(reply);
    ASSERT_EQ(one.size(), 1u) << reply;
    // Outer blanks are trimmed from the stem, as the first row with its leading and trailing space
    // shows. The 0.3 confidence marks the result as low, just like an item without a stated
    // confidence.
    EXPECT_EQ(one[0], (SplitResult{.question = std::string(utf8::trim(reply)), .type = std::nullopt,
                                   .confidence = 0.3, .low_confidence = true}))
        << reply;
  }

  // Confidence is kept within 0.01–1.0; low below 0.7.
  const std::vector<std::tuple<std::string, double, bool>> confidences{
      {"0", 0.01, true}, {"0.5", 0.5, true}, {"0.7", 0.7, false}, {"3", 1.0, false}, {"-2", 0.01, true}};
  // Whole numbers are accepted as well as decimals. Values outside the range are clamped rather
  // than rejected, so "3" becomes 1.0 and "-2" becomes 0.01, while 0.7 itself is the first value
  // that does not count as low.
  for (const auto& [given, kept, low] : confidences) {
    const auto r = parse_ai_multi_response("[{\"question\":\"q\",\"confidence\":" + given + "}]");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_DOUBLE_EQ(r[0].confidence, kept) << given;
    EXPECT_EQ(r[0].low_confidence, low) << given;
  }
}

TEST(SplitRecords, TypeErrorsNameTheRecord) {
  // The texts are compared in full, position included. A record of the wrong type at the very
  // start is reported at column 0, before any character is consumed.
  EXPECT_EQ(json_strict::read<ParsedSplit>("[1]").error(), "invalid type: sequence, expected struct ParsedSplit at line 1 column 0");
  // A missing field is noticed when the object closes: the record is 27 characters long and its
  // closing brace is column 27. The same holds for the 25-character flag record below.
  EXPECT_EQ(json_strict::read<SplitChoice>("{\"label\":\"A\",\"content\":\"x\"}").error(),
            "missing field `isCorrect` at line 1 column 27");
  // The additional key "x" is skipped without an error, so a model that adds fields still yields a
  // usable flag.
  EXPECT_EQ(json_strict::read<SemanticFlag>("{\"code\":\"STEM_INCOMPLETE\",\"reason\":\"r\",\"severity\":\"warn\",\"x\":0}").value(),
            (SemanticFlag{.code = "STEM_INCOMPLETE", .reason = "r", .severity = "warn"}));
  EXPECT_EQ(json_strict::read<SemanticFlag>("{\"code\":\"c\",\"reason\":\"r\"}").error(),
            "missing field `severity` at line 1 column 25");
  // Inside an array the position is that of the offending element: the 3 in [3] is the second
  // character.
  EXPECT_EQ(json_strict::read<std::vector<SemanticFlag>>("[3]").error(),
            "invalid type: integer `3`, expected struct SemanticFlag at line 1 column 2");
}

TEST(SplitPrompt, TwentyFourLinesAndTheFramedWindow) {
  const auto p = multi_fallback_prompt("1. 题目\n2. 题目");
  std::vector<std::string> lines;
  // Cuts at each line feed and keeps empty lines. A trailing line feed would add one more empty
  // entry, so the count of 24 also checks that the prompt ends right after its last sentence.
  for (std::size_t at = 0;;) {
    const auto end = p.system.find('\n', at);
    lines.push_back(p.system.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "你是一位题目结构化专家。把用户消息中分隔标记之间的 OCR 文本中的所有题目拆解为结构化题目数据数组。");
  // Blank lines separate the sections of the prompt; their indexes are fixed here because the
  // content checks below address lines by index.
  for (int empty : {1, 3, 5, 20}) EXPECT_EQ(lines[empty], "") << empty;
  EXPECT_EQ(lines[9], "    \"type\": \"<单选题|多选题|填空题|判断题|解答题|...>\",");
  EXPECT_EQ(lines[17], "      ![](文件名) 里取，只填属于这一道题的，没有图片则给空数组>\"]");
  EXPECT_EQ(lines[21], "把文本中的每一道题都拆出来，不要遗漏。如果无法确定题型，默认填\"解答题\"。");
  EXPECT_EQ(lines[23], "只输出 JSON 数组，不要输出其他内容。");
  // The window stands on its own lines between the two markers that the system prompt refers to,
  // and is passed through unchanged.
  EXPECT_EQ(p.user, "<<<待处理内容开始>>>\n1. 题目\n2. 题目\n<<<待处理内容结束>>>");
}

TEST(SplitTokenBound, ByExpectedCountWithTheOneCustomModel) {
  // Declared ahead of the contexts because they refer to this counter instead of holding their
  // own, so it has to outlive them.
  std::atomic<std::uint32_t> counter{0};
  const auto ctx = [&](Provider p, std::string model, std::size_t n) {
    return SplitContext{.library_root = "/nowhere", .provider = std::move(p), .model = std::move(model),
                        .api_key = std::nullopt, .expected_count = n, .truncation_calls = counter};
  };
  // Builds a text of n characters that takes 3n bytes in UTF-8, which lets the rows tell a limit
  // in characters from one in bytes.
  auto chars = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "题";
    return s;
  };
  const Provider gateway = Provider::custom("公司网关");
  // Mixed case, a leading space and a trailing tab are deliberate: the model name has to match
  // after trimming and without regard to case.
  const std::string mimo = " XiaoMi/MiMo-V2.5\t";
  // The normal bound is 1024 tokens per expected question, held between 2048 and 4096: 2 gives
  // 2048, 3 gives 3072, and 4 or SIZE_MAX gives 4096. A half gets 4096 whatever the count. The
  // special model reaches 4096 with one expected question only when the provider is custom, the
  // name matches and the piece has at least 200 characters; a count of 0 leaves it at 2048.
  const std::vector<std::tuple<SplitContext, std::string, bool, std::uint32_t>> cases{
      {ctx(kOpenAi, "m", 0), "x", false, 2048},
      {ctx(kOpenAi, "m", 2), "x", false, 2048},
      {ctx(kOpenAi, "m", 3), "x", false, 3072},
      {ctx(kOpenAi, "m", 4), "x", false, 4096},
      {ctx(kOpenAi, "m", SIZE_MAX), "x", false, 4096},
      {ctx(kOpenAi, "m", 0), "x", true, 4096},
      {ctx(gateway, mimo, 1), chars(200), false, 4096},
      {ctx(gateway, mimo, 1), chars(199), false, 2048},  // 597 bytes, but 199 characters
      {ctx(gateway, mimo, 0), chars(500), false, 2048},
      {ctx(gateway, "xiaomi/mimo-v2", 1), chars(500), false, 2048},
      {ctx(Provider::of(Kind::MiLm), mimo, 1), chars(500), false, 2048},
  };
  for (const auto& [c, piece, half, bound] : cases)
    EXPECT_EQ(piece_token_bound(c, piece, half), bound) << c.model << " " << c.expected_count << " " << half;
}

TEST(SplitAtQuestionBoundary, NearestInnerQuestionLineThenLineFeed) {
  // Cuts are byte offsets at which the right part begins, and "middle" is half the byte length. In
  // the first row the text has 20 bytes, so the question line at 10 is an exact hit. Offset 0 and
  // the end are no candidates, since either would leave one side empty and the halving would make
  // no progress.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases{
      {"1. a\n2. b\n3. c\n4. d\n", 10},                  // question lines at 0, 5, 10, 15; middle 10
      {"1. aaaa\n2. b\n", 8},                            // only inner one
      {"1) 甲\n  ２．乙\n3、丙", 7},  // full-width digits, indented; 7 and 19 equally near 13
      {"1. x\nab\n2. y\nc", 8},                          // the one inner question line
      {"12. abcdefgh\n(1) x\n第2题 y\nz", 13},           // no inner question line: line starts 13, 19, 29
      {"ab\ncd", 3},
      {"a\nb\n", 2},                                     // 4 is at the end: excluded
      {"一行没有换行", std::nullopt},
      {"1. 只有开头一题\n", std::nullopt},                 // offset 0 and the end excluded
  };
  for (const auto& [text, cut] : cases) EXPECT_EQ(split_at_question_boundary(text), cut) << text;
  // Equally near candidates: the earliest wins.
  EXPECT_EQ(split_at_question_boundary("aa\nbb\ncc"), 3u);  // middle 4: 3 is nearer than 6
  EXPECT_EQ(split_at_question_boundary("a\nb\nc\nd"), 2u);   // middle 3: 2 and 4 equally near
}

// The halving on a scripted step: which pieces are asked, depth, merge.
TEST(TruncationFallback, HalvesLeftFirstDownToDepthThreeAndMerges) {
  auto truncated =
      error::OcrError::of(error::OcrError::Kind::AiSplit, "AI 调用失败：输出被截断（E-EXT-AI-OUTPUT_TRUNCATED）");
  // The code is stored in its own field besides being part of the message text; OcrError::of takes
  // just the kind and the message, so it has to be set separately.
  truncated.ai_code = "E-EXT-AI-OUTPUT_TRUNCATED";
  // Records the pieces in the order they are asked, with the half flag, so that order and depth
  // can be checked as well as the final result.
  std::vector<std::pair<std::string, bool>> asked;
  auto always_truncated = [&](std::string_view piece, bool half) -> Result<SplitOutcome, error::OcrError> {
    asked.emplace_back(std::string(piece), half);
    return fail(truncated);
  };
  const std::string text = "1. a\n2. b\n3. c\n4. d\n5. e\n6. f\n7. g\n8. h\n";
  // The 3 is the number of halvings still allowed. The 40-byte window is cut to 20, 10 and then 5
  // bytes; there the depth is used up and the error travels back through all levels. A failed left
  // part ends its parent, which is why the right parts are not tried.
  auto r = split_with_truncation_fallback(text, 3, false, always_truncated);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, truncated.detail);
  ASSERT_EQ(asked.size(), 4u);  // the window and three first halves; never a right half
  EXPECT_EQ(asked[0], (std::pair<std::string, bool>{text, false}));
  EXPECT_EQ(asked[1], (std::pair<std::string, bool>{"1. a\n2. b\n3. c\n4. d\n", true}));
  EXPECT_EQ(asked[2], (std::pair<std::string, bool>{"1. a\n2. b\n", true}));
  EXPECT_EQ(asked[3], (std::pair<std::string, bool>{"1. a\n", true}));

  // Other errors are returned as they are; so is a truncation without a cut.
  asked.clear();
  auto other = [&](std::string_view piece, bool half) -> Result<SplitOutcome, error::OcrError> {
    asked.emplace_back(std::string(piece), half);
    auto refused = error::OcrError::of(error::OcrError::Kind::AiSplit, "AI 调用失败：x（E-EXT-AI-401）");
    refused.ai_code = "E-EXT-AI-401";
    return fail(refused);
  };
  // A refusal for another reason would be the same for a smaller piece, so it must come back after
  // one call instead of setting off the halving.
  EXPECT_FALSE(split_with_truncation_fallback(text, 3, false, other));
  EXPECT_EQ(asked.size(), 1u);
  asked.clear();
  // The depth would still allow halving, but a text without a line feed has no place to cut, so
  // the truncation error is returned after one call.
  EXPECT_FALSE(split_with_truncation_fallback("一行", 3, false, always_truncated));
  EXPECT_EQ(asked.size(), 1u);

  // The whole truncates, the halves answer: results, raw replies and the
  // first warning joined in order, no shortfall.
  auto halves = [&](std::string_view piece, bool half) -> Result<SplitOutcome, error::OcrError> {
    // Failing whenever the piece is not a half forces exactly one cut, after which both parts
    // succeed.
    if (!half) return fail(truncated);
    SplitOutcome o;
    o.results.push_back(SplitResult{.question = std::string(piece.substr(0, 4)), .type = std::nullopt});
    // The right part hands over raw text that is not JSON. The merge has to leave it out and still
    // keep the left part's replies, instead of failing or writing a broken array.
    o.raw_replies_json = piece.starts_with("1.") ? R"(["left"])" : "not json";
    if (!piece.starts_with("1.")) o.warning = "right warning";
    // Both parts claim a shortfall on purpose, so the empty value in the merged result proves that
    // the merge drops them rather than that there was none.
    o.count_shortfall = CountShortfall{.expected = 9, .actual = 1};
    return o;
  };
  // One level is enough: the 20 bytes are cut at 10, and the first four bytes of the parts are "1.
  // a" and "3. c", which makes the left-to-right order visible in the results.
  const auto merged = split_with_truncation_fallback("1. a\n2. b\n3. c\n4. d\n", 1, false, halves).value();
  ASSERT_EQ(merged.results.size(), 2u);
  EXPECT_EQ(merged.results[0].question, "1. a");
  EXPECT_EQ(merged.results[1].question, "3. c");
  EXPECT_EQ(merged.raw_replies_json, R"(["left"])");
  EXPECT_EQ(merged.warning, "right warning");
  EXPECT_EQ(merged.count_shortfall, std::nullopt);
}

// ---- Against the provider fakes ----

class ImportAiCall : public ai::pipeline_testing::PipelineTest {
 protected:
  // The base set-up has to run first. When it does not reach the ready state, nothing further is
  // prepared here. The analytics recorder is shared between tests, so events left by an earlier
  // one are cleared before the body runs.
  void SetUp() override {
    PipelineTest::SetUp();
    if (!ready()) return;
    set_key(kOpenAi, "sk-open");
    test_support::AnalyticsRecorder::get().clear();
  }
  // Without a key the call takes one from the test keyring, where SetUp stored "sk-open"; a key
  // passed in is used as given and leaves the keyring alone.
  Result<ai::types::CallResponse, error::OcrError> call(std::optional<std::string> key = std::nullopt,
                                                        std::string model = "gpt-4o",
                                                        InvokeOptions options = {}) {
    return invoke_for_purpose(root(), "很长的系统提示", "题目正文", kOpenAi, model, key, options);
  }
  // at() throws when fewer requests arrived than expected, so a test fails there instead of
  // reading past the end.
  json body(std::size_t i) const { return json::parse(openai_.requests().at(i).body); }
  // Writes the settings as given, without filling in defaults. A test that wants a readable file
  // must therefore include default_provider itself.
  void settings_file(const json& j) {
    std::filesystem::create_directories(root() / ".index");
    test_support::write_bytes(root() / ".index" / "ai-settings.json", j.dump());
  }

  // Must stay above route_: members are built in order of declaration and destroyed in reverse, so
  // the fake exists before the route that points to it and is still there when the route goes.
  Fake openai_{Family::OpenAiCompatible};
  http_agent::testing::Route route_ = openai_.route("https://api.openai.com");
};

TEST_F(ImportAiCall, ASuccessIsSentAtLowTemperatureAndLoggedWithItsCost) {
  // The usage of 1000 input and 500 output tokens in this reply is what the cost and the logged
  // row further down are computed from.
  openai_.script("/chat/completions", {Reply::json(replies::openai_chat("答案", "stop", 1000, 500))});
  auto r = call(std::nullopt, "gpt-4o", {.max_tokens = 2000, .purpose = Purpose::Tikz,
                                         .response_format = ReplyFormat::JsonObject});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text, "答案");
  EXPECT_DOUBLE_EQ(r->cost_cny, 0.054375);
  const json sent = body(0);
  EXPECT_DOUBLE_EQ(sent["temperature"].get<double>(), 0.1);
  EXPECT_EQ(sent["max_tokens"], 2000);
  EXPECT_EQ(sent["response_format"], (json{{"type", "json_object"}}));
  EXPECT_EQ(sent["messages"][0]["content"], "很长的系统提示");
  EXPECT_EQ(openai_.requests().at(0).header("Authorization"), "Bearer sk-open");
  // The this-> is required: the new variable's name is already in scope in its own initializer, so
  // a plain rows() would refer to the variable and not to the fixture's method.
  const auto rows = this->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider, "openai");
  EXPECT_EQ(rows[0].model, "gpt-4o");
  EXPECT_EQ(rows[0].purpose, "tikz");
  EXPECT_EQ(rows[0].qid_hash, "");
  EXPECT_EQ(rows[0].input, "题目正文");  // the prompt alone
  EXPECT_EQ(rows[0].output, "答案");
  EXPECT_EQ(rows[0].status, "success");
  EXPECT_EQ(rows[0].error_code, "");
  EXPECT_EQ(rows[0].candidates, "[]");
  EXPECT_EQ(rows[0].input_tokens, 1000u);
  EXPECT_EQ(rows[0].output_tokens, 500u);
  EXPECT_TRUE(rows[0].pricing_known);
  // The log holds the same cost as the returned response, so the two cannot drift apart unnoticed.
  EXPECT_DOUBLE_EQ(rows[0].cost_cny, 0.054375);
  EXPECT_TRUE(cloud_records().empty());  // no cloud copy of import calls

  // A plain request without system prompt asks for no JSON reply.
  openai_.script("/chat/completions", {Reply::json(replies::openai_chat("好"))});
  ASSERT_TRUE(invoke_for_purpose(root(), std::nullopt, "p", kOpenAi, "gpt-4o", std::string("sk"), {}));
  // The fake goes on counting over both calls of this test, so index 1 is the second request. The
  // single message is the prompt itself, as no system message is sent when none was given.
  EXPECT_FALSE(body(1).contains("response_format"));
  EXPECT_EQ(body(1)["messages"].size(), 1u);
}

TEST_F(ImportAiCall, WithoutConsentOrReadableSettingsNothingIsSentOrLogged) {
  // Consent is switched back on before the settings file is damaged; otherwise the second refusal
  // could still come from the first cause.
  consent_on(false);
  auto off = call();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code(), "E-CMD-OCR-AI_SPLIT");
  EXPECT_EQ(off.error().detail, "AI 已在设置中关闭");
  EXPECT_EQ(off.error().ai_code, "");  // no call was made
  consent_on(true);
  settings_file(json{{"ollama_endpoint", ""}});  // no default_provider: unreadable
  auto unreadable = call();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().detail.starts_with("读 AI 设置失败：")) << unreadable.error().detail;
  // Checked once after both refusals: they happen before anything is sent, and unlike a failed
  // call they leave no row in the usage log.
  EXPECT_EQ(openai_.request_count(), 0u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(ImportAiCall, TransientFailuresAreSentTwiceAndOthersOnce) {
  // The last case answers after 2500 ms, well beyond these 1 s limits, so it times out quickly.
  // Keep the delay above the limit if either value changes.
  ai::providers::testing::ScopedAgentTimeouts shortened(1s, 1s, 1s);
  struct Case {
    std::vector<Reply> replies;
    std::size_t sends;
    std::string code;  // of the final error; empty: success
    std::uint32_t in = 0, out = 0;
  };
  // A 429, 500 or 503 is sent again; the other failures, a timeout among them, are final at once.
  // If both sends fail, the second one decides the code, so 503 followed by 429 ends as
  // E-EXT-AI-429. Empty and truncated replies still carry token usage, which is expected in the
  // log, for example 11 and 4096.
  const std::vector<Case> cases{
      {{Reply::json("{}", 429), Reply::json(replies::openai_chat("好"))}, 2, ""},
      {{Reply::json("{}", 500), Reply::json("{}", 500)}, 2, "E-EXT-AI-500"},
      {{Reply::json("{}", 503), Reply::json("{}", 429)}, 2, "E-EXT-AI-429"},
      {{Reply::json("{}", 401)}, 1, "E-EXT-AI-401"},
      {{Reply::json("{}", 402)}, 1, "E-EXT-AI-QUOTA"},
      {{Reply::json(R"({"error":{"code":"content_policy"}})", 400)}, 1, "E-EXT-AI-CONTENT_FILTER"},
      {{Reply::json(replies::openai_chat("   ", "stop", 7, 0))}, 1, "E-EXT-AI-EMPTY_RESPONSE", 7, 0},
      {{Reply::json(replies::openai_chat("截了一半", "length", 11, 4096))}, 1, "E-EXT-AI-OUTPUT_TRUNCATED", 11, 4096},
      {{Reply::json("{}", 404)}, 1, "E-EXT-AI-UNKNOWN"},
      {{Reply::json(replies::openai_chat("迟到")).after(2500ms)}, 1, "E-EXT-AI-TIMEOUT"},
  };
  for (const auto& c : cases) {
    openai_.clear_requests();
    openai_.script("/chat/completions", c.replies);
    // Removing the database lets the row check below see this case alone. The text log is not
    // reset between cases, so its growth is measured from the count taken before the call.
    std::filesystem::remove(ai::log::db_path(root()));
    const auto before = log_lines().size();
    auto r = call();
    EXPECT_EQ(openai_.request_count(), c.sends) << c.code;
    EXPECT_EQ(log_lines().size() - before, c.sends - 1) << c.code;  // one retry warning per retry
    const auto logged = rows();
    // Two sends still make one row: the log records the call with its final outcome, not the
    // single attempts.
    ASSERT_EQ(logged.size(), 1u) << c.code;
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(logged[0].status, "success");
      continue;
    }
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().kind, error::OcrError::Kind::AiSplit);
    // The expected text is built from the logged output, which ties the message shown to the user
    // to the one stored in the usage log.
    EXPECT_TRUE(r.error().detail.starts_with("AI 调用失败：" + logged[0].output + "（" + c.code + "）"))
        << r.error().detail;
    EXPECT_EQ(r.error().ai_code, c.code);
    EXPECT_EQ(logged[0].status, "error");
    EXPECT_EQ(logged[0].error_code, c.code);
    EXPECT_EQ(logged[0].input_tokens, c.in) << c.code;
    EXPECT_EQ(logged[0].output_tokens, c.out) << c.code;
    // A failed call is logged with no known price and a cost of zero, even where the reply
    // reported tokens.
    EXPECT_FALSE(logged[0].pricing_known);
    EXPECT_EQ(logged[0].cost_cny, 0.0);
  }
  // Only the 429s waited, each once, on the test clock.
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1189ms}));
  const auto lines = log_lines();
  EXPECT_EQ(lines.front(), "[ai::retry] 瞬时 AI 调用失败，将重试一次：E-EXT-AI-429");
}

TEST_F(ImportAiCall, ANetworkFailureIsRetriedOnceThroughACustomProviderWithoutEndpoints) {
  settings_file(json{{"default_provider", {{"kind", "open_ai"}}}, {"ollama_endpoint", "http://127.0.0.1:1"}});
  // The address belongs to a closed port, so the connection is refused and the call ends as a
  // network failure instead of an HTTP status.
  ASSERT_TRUE(ai::custom_provider::upsert(root(), {.name = "Down", .base_url = provider_fakes::closed_port_base(), .model = "c"}));
  auto r = invoke_for_purpose(root(), std::nullopt, "p", Provider::custom("Down"), "c", std::string("sk-x"), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail.find("（E-EXT-AI-NETWORK）"), std::string::npos) << r.error().detail;
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[ai::retry] 瞬时 AI 调用失败，将重试一次：E-EXT-AI-NETWORK"});
  // A network failure is sent again at once, without the pause that a 429 gets.
  EXPECT_TRUE(waits().empty());
  ASSERT_EQ(rows().size(), 1u);
  // The log names a custom provider with the prefix "custom:" and its name in lower case, so
  // "Down" appears as "custom:down".
  EXPECT_EQ(rows()[0].provider, "custom:down");

  // The same path with a reachable address: one request and a normal answer show that the failure
  // above came from the connection and not from the custom provider as such.
  Fake gateway{Family::OpenAiCompatible};
  gateway.script("/chat/completions", {Reply::json(replies::openai_chat("自定义"))});
  ASSERT_TRUE(ai::custom_provider::upsert(root(), {.name = "Mine", .base_url = gateway.base_url(), .model = "c"}));
  auto ok = invoke_for_purpose(root(), std::nullopt, "p", Provider::custom("Mine"), "c", std::string("sk-m"), {});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->text, "自定义");
  EXPECT_EQ(gateway.request_count(), 1u);
}

TEST_F(ImportAiCall, BlankLocalEndpointsGoAsAbsent) {
  // One endpoint is empty and the other consists of spaces, so both kinds of blank are covered.
  // default_provider is included because the file counts as unreadable without it.
  settings_file(json{{"default_provider", {{"kind", "open_ai"}}}, {"ollama_endpoint", ""}, {"milm_endpoint", "   "}});
  Fake ollama{Family::Ollama};
  ollama.script("/api/chat", {Reply::json(replies::ollama_chat("本地"))});
  auto route = ollama.route("http://127.0.0.1:11434");  // where an absent endpoint leads
  auto local = invoke_for_purpose(root(), std::nullopt, "p", Provider::of(Kind::Ollama), "qwen", std::nullopt, {});
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(local->text, "本地");
  // This provider has no address to fall back on, so a blank endpoint ends in a message asking for
  // configuration, whereas the local one above goes to its default address.
  auto mimo = invoke_for_purpose(root(), std::nullopt, "p", Provider::of(Kind::MiLm), "m", std::string("sk"), {});
  ASSERT_FALSE(mimo);
  EXPECT_NE(mimo.error().detail.find("小米 MiMo endpoint 尚未配置"), std::string::npos) << mimo.error().detail;
}

TEST_F(ImportAiCall, AGivenEmptyKeyNeverTouchesThePool) {
  // Two keys separated by a line feed form the pool that calls without a given key rotate through.
  set_key(kOpenAi, "sk-1\nsk-2");
  const int reads = counting->reads();
  // An empty string is a given key and differs from std::nullopt. It has to fail as an invalid key
  // before any request goes out, without falling back to the keyring, though the failure is still
  // logged.
  auto r = call(std::string(""));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail.find("（E-EXT-AI-401）"), std::string::npos);
  EXPECT_EQ(counting->reads(), reads);
  EXPECT_EQ(openai_.request_count(), 0u);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].error_code, "E-EXT-AI-401");
  // The rotation still starts at the first key.
  openai_.always("/chat/completions", Reply::json(replies::openai_chat("好")));
  ASSERT_TRUE(call());
  ASSERT_TRUE(call(std::string("sk-given")));
  ASSERT_TRUE(call());
  std::vector<std::string> keys;
  for (const auto& req : openai_.requests()) keys.push_back(*req.header("Authorization"));
  // Neither given key may move the rotation. Had the empty one done so, the first pooled call
  // would have used sk-2; had "sk-given" done so, the last would have gone back to sk-1.
  EXPECT_EQ(keys, (std::vector<std::string>{"Bearer sk-1", "Bearer sk-given", "Bearer sk-2"}));
}

TEST_F(ImportAiCall, AUsageLogThatCannotBeOpenedChangesNoResult) {
  // A directory cannot be opened as a database file, so writing the log fails for both calls
  // below. The answer of the first and the error code of the second must come through unaltered.
  std::filesystem::create_directories(ai::log::db_path(root()));  // a folder where the file belongs
  openai_.script("/chat/completions", {Reply::json(replies::openai_chat("照常")), Reply::json("{}", 401)});
  auto ok = call();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "照常");
  auto failed = call();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail.find("（E-EXT-AI-401）"), std::string::npos);
}

// ---- The split ----

std::string items(std::size_t n, std::size_t blank_at = 0) {
  // Numbering starts at 1, so the default blank_at of 0 matches no item. The confidence of 0.9
  // keeps the items above the low limit, leaving a blank stem as the only defect a test
  // introduces.
  json out = json::array();
  for (std::size_t i = 1; i <= n; ++i)
    out.push_back({{"question", i == blank_at ? "" : "第" + std::to_string(i) + "题"}, {"confidence", 0.9}});
  return out.dump();
}
Reply chat(const std::string& text) { return Reply::json(replies::openai_chat(text)); }

class AiSplit : public ImportAiCall {
 protected:
  // No key is passed, so these splits use the one that SetUp put into the keyring.
  Result<SplitOutcome, error::OcrError> split(std::string_view text, std::size_t expected) {
    return split_multi_with_ai_expected_count(root(), text, expected, kOpenAi, "gpt-4o", std::nullopt);
  }
  std::string system(std::size_t i) const { return body(i)["messages"][0]["content"]; }
  // The analytics events so far: name, then retryOutcome for the checked one.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : test_support::AnalyticsRecorder::get().events()) {
      std::string shown = e.event;
      // An event that carries retryOutcome is shown as, for example,
      // "question_import_count_checked:matched:complete". at() throws if such an event lacks
      // hasMissing, so an incomplete event cannot pass unnoticed.
      if (auto it = e.properties.find("retryOutcome"); it != e.properties.end())
        shown += ":" + it->second.get<std::string>() + ":" +
                 (e.properties.at("hasMissing").get<bool>() ? "missing" : "complete");
      out.push_back(std::move(shown));
    }
    return out;
  }
  static std::vector<std::string> stems(const SplitOutcome& o) {
    std::vector<std::string> out;
    for (const auto& r : o.results) out.push_back(r.question);
    return out;
  }
};

TEST_F(AiSplit, EveryCountReAskOutcome) {
  // The system prompt does not depend on the window, so an empty text gives the base to which the
  // re-ask sentences are appended.
  const std::string base = multi_fallback_prompt("").system;
  struct Case {
    std::string name;
    std::size_t expected;
    std::vector<Reply> replies;
    std::size_t calls, kept;
    std::optional<CountShortfall> shortfall;
    std::vector<std::string> events;
    bool warned = false;
  };
  // With 5 expected and 3 received the model is asked once more. A second reply of 5 or 4 items
  // replaces the first, with 4 leaving a shortfall of {5, 4}; one of 2 items is worse, so the
  // first 3 stay. A failed re-ask also keeps the first 3 but adds a warning. An expected count of
  // 0 means there is no estimate to compare with, so no second call is made.
  const std::vector<Case> cases{
      {"enough", 3, {chat(items(3))}, 1, 3, std::nullopt,
       {"question_import_count_checked:not_needed:complete"}},
      {"no estimate", 0, {chat(items(7))}, 1, 7, std::nullopt,
       {"question_import_count_checked:not_needed:complete"}},
      {"matched", 5, {chat(items(3)), chat(items(5))}, 2, 5, std::nullopt,
       {"question_import_count_mismatch", "question_import_count_checked:matched:complete"}},
      {"fewer", 5, {chat(items(3)), chat(items(2))}, 2, 3, CountShortfall{5, 3},
       {"question_import_count_mismatch", "question_import_count_checked:failed:missing"}},
      {"mismatch", 5, {chat(items(3)), chat(items(4))}, 2, 4, CountShortfall{5, 4},
       {"question_import_count_mismatch", "question_import_count_retry_mismatch",
        "question_import_count_checked:mismatch:missing"}},
      {"re-ask fails", 5, {chat(items(3)), Reply::json("{}", 401)}, 2, 3, CountShortfall{5, 3},
       {"question_import_count_mismatch", "question_import_count_checked:failed:missing"}, true},
  };
  for (const auto& c : cases) {
    openai_.clear_requests();
    test_support::AnalyticsRecorder::get().clear();
    openai_.script("/chat/completions", c.replies);
    auto r = split("1. a\n2. b\n3. c\n4. d\n5. e", c.expected);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(openai_.request_count(), c.calls) << c.name;
    EXPECT_EQ(r->results.size(), c.kept) << c.name;
    EXPECT_EQ(r->count_shortfall, c.shortfall) << c.name;
    EXPECT_EQ(events(), c.events) << c.name;
    EXPECT_EQ(system(0), base) << c.name;
    // Worked out here independently of the code under test: 0 gives 2048, 3 gives 3072, and 5
    // would be 5120 but is capped at 4096.
    EXPECT_EQ(body(0)["max_tokens"], std::max<int>(2048, std::min<int>(static_cast<int>(c.expected) * 1024, 4096)));
    if (c.calls == 2) {
      // The number in the added sentence is the gap, 5 - 3 = 2, which is the same in all rows with
      // two calls.
      EXPECT_EQ(system(1), base + "\n\n上次遗漏了大概 2 处，请重新完整拆分覆盖所有题号。") << c.name;
      EXPECT_EQ(body(1)["messages"][1], body(0)["messages"][1]) << c.name;  // the same user message
    }
    if (c.warned)
      EXPECT_EQ(r->warning, "AI 拆区块失败：AI 调用失败：API key 无效，请重新填写（E-EXT-AI-401）");
    else
      EXPECT_EQ(r->warning, std::nullopt) << c.name;
    const auto raw = json::parse(r->raw_replies_json);
    // Replies that were received stay in the raw list even when their items were not used, as in
    // the "fewer" row; a failed re-ask has no reply to add.
    EXPECT_EQ(raw.size(), c.warned ? 1u : c.calls) << c.name;
    EXPECT_EQ(raw[0], items(c.name == "no estimate" ? 7 : 3)) << c.name;
  }
}

TEST_F(AiSplit, TheFirstCallFailingEndsThePieceWithoutAnalytics) {
  openai_.script("/chat/completions", {Reply::json("{}", 401)});
  auto r = split("1. a", 4);
  // Without a first result there is nothing to compare with the expected 4, so neither the count
  // re-ask nor its event may follow, and the error is returned directly.
  ASSERT_FALSE(r);
  EXPECT_EQ(openai_.request_count(), 1u);
  EXPECT_TRUE(events().empty());
}

TEST_F(AiSplit, TheQualityReAskReplacesOnlyFlaggedItems) {
  // The item count already equals the expected 3, so the second call can only be caused by the
  // blank stem of item 2.
  openai_.script("/chat/completions", {chat(items(3, 2)), chat(R"([{"question":"新1"},{"question":"新2"},{"question":"新3"}])")});
  auto r = split("1. a\n2. b\n3. c", 3);
  ASSERT_TRUE(r);
  // The second reply offers new text for all three, but items 1 and 3 were fine and keep their
  // first version. Replacement goes by position.
  EXPECT_EQ(stems(*r), (std::vector<std::string>{"第1题", "新2", "第3题"}));
  ASSERT_EQ(openai_.request_count(), 2u);
  EXPECT_EQ(system(1), multi_fallback_prompt("").system +
                           "\n\n上次输出中以下题目不合格：\n第 2 题：question 字段为空或缺失，无法作为题干使用\n\n"
                           "请重新完整拆分，确保每道题都符合格式要求。");
  EXPECT_EQ(json::parse(r->raw_replies_json).size(), 2u);

  // A reply of another length changes nothing; a blank new stem keeps the old one.
  for (const std::string& reply : {items(2), std::string(R"([{"question":"x"},{"question":" "},{"question":"y"}])")}) {
    // items(2) has two entries against three, so positions cannot be matched up. The other reply
    // has the right length but is blank exactly at the flagged position.
    openai_.clear_requests();
    openai_.script("/chat/completions", {chat(items(3, 2)), chat(reply)});
    auto same = split("1. a\n2. b\n3. c", 3);
    ASSERT_TRUE(same);
    EXPECT_EQ(stems(*same), (std::vector<std::string>{"第1题", "", "第3题"})) << reply;
  }
  // A failed quality re-ask is silent.
  openai_.clear_requests();
  test_support::AnalyticsRecorder::get().clear();
  openai_.script("/chat/completions", {chat(items(3, 1)), Reply::json("{}", 401)});
  auto silent = split("1. a\n2. b\n3. c", 3);
  ASSERT_TRUE(silent);
  // Unlike a failed count re-ask, this one leaves no warning; the flagged item simply keeps its
  // blank stem, and the one event present comes from the count check.
  EXPECT_EQ(silent->warning, std::nullopt);
  EXPECT_EQ(stems(*silent)[0], "");
  EXPECT_EQ(events(), std::vector<std::string>{"question_import_count_checked:not_needed:complete"});
}

TEST_F(AiSplit, TruncatedWindowsAreHalvedDownToDepthThreeWithTheCounter) {
  // The finish reason "length" is what marks the reply as truncated; its text is also cut off in
  // the middle of the JSON.
  const Reply cut = Reply::json(replies::openai_chat("[{\"question\":", "length", 5, 4096));
  // The window truncates; its halves answer: two items, no shortfall.
  openai_.script("/chat/completions", {cut, chat(items(2)), chat(items(1))});
  std::atomic<std::uint32_t> counter{0};
  const std::string text = "1. a\n2. b\n3. c\n";
  auto r = split_multi_with_ai_expected_count_counted(root(), text, 3, kOpenAi, "gpt-4o", std::nullopt, counter);
  ASSERT_TRUE(r) << r.error().to_string();
  // The counter goes up once for each half that is asked, not for the whole window, so one cut
  // gives 2.
  EXPECT_EQ(counter.load(), 2u);
  EXPECT_EQ(r->results.size(), 3u);
  EXPECT_EQ(r->count_shortfall, std::nullopt);
  EXPECT_EQ(json::parse(r->raw_replies_json), (json{items(2), items(1)}));
  ASSERT_EQ(openai_.request_count(), 3u);
  // The 15-byte window has its middle at 7, and the question line at 5 is nearer than the one at
  // 10, so the left half holds one question and the right half two. The empty line before the end
  // marker is the piece's own line feed followed by the one of the frame.
  EXPECT_EQ(body(1)["messages"][1]["content"], "<<<待处理内容开始>>>\n1. a\n\n<<<待处理内容结束>>>");
  EXPECT_EQ(body(2)["messages"][1]["content"], "<<<待处理内容开始>>>\n2. b\n3. c\n\n<<<待处理内容结束>>>");
  EXPECT_EQ(body(1)["max_tokens"], 4096);
  // Halves never re-ask for the count: expected 0 for each.
  EXPECT_EQ(events(), (std::vector<std::string>{"question_import_count_checked:not_needed:complete",
                                                "question_import_count_checked:not_needed:complete"}));

  // Every piece truncating: four calls, the counter up by three, the error back.
  openai_.clear_requests();
  openai_.always("/chat/completions", cut);
  // Reset because the counter only ever grows and still holds the 2 from the split above.
  counter = 0;
  auto lost = split_multi_with_ai_expected_count_counted(root(), "1. a\n2. b\n3. c\n4. d\n5. e\n6. f\n7. g\n8. h\n",
                                                         8, kOpenAi, "gpt-4o", std::nullopt, counter);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().detail.find("E-EXT-AI-OUTPUT_TRUNCATED"), std::string::npos);
  // The window and its first halves at three depths make four requests, of which the three halves
  // are counted.
  EXPECT_EQ(openai_.request_count(), 4u);
  EXPECT_EQ(counter.load(), 3u);

  // Only question lines at offset 0: halved at the line feed nearest the middle.
  openai_.clear_requests();
  openai_.script("/chat/completions", {cut, chat(items(1)), chat(items(1))});
  auto by_line = split("1. 第一行\n续行\n再续", 1);
  ASSERT_TRUE(by_line) << by_line.error().to_string();
  // The continuation lines start at bytes 13 and 20 of 26, so the one at 13 lies exactly in the
  // middle.
  EXPECT_EQ(body(1)["messages"][1]["content"], "<<<待处理内容开始>>>\n1. 第一行\n\n<<<待处理内容结束>>>");
  EXPECT_EQ(body(2)["messages"][1]["content"], "<<<待处理内容开始>>>\n续行\n再续\n<<<待处理内容结束>>>");
  // One line without a line feed: no cut, the truncation error.
  openai_.clear_requests();
  openai_.script("/chat/completions", {cut});
  auto single = split("1. 只有一行", 1);
  ASSERT_FALSE(single);
  EXPECT_EQ(openai_.request_count(), 1u);
}

TEST_F(AiSplit, TheCustomMimoModelGetsTheHigherBoundAtTwoHundredCharacters) {
  // The provider is registered with model "m" while the call passes another name: the bound has to
  // follow the model of the call, not the registered one.
  Fake gateway{Family::OpenAiCompatible};
  gateway.always("/chat/completions", chat(items(1)));
  ASSERT_TRUE(ai::custom_provider::upsert(root(), {.name = "公司网关", .base_url = gateway.base_url(), .model = "m"}));
  // 200 characters reach the higher bound and 199 do not, although those take 597 bytes. The order
  // of the sizes must match the two request checks below.
  for (std::size_t chars : {200u, 199u}) {
    std::string window;
    for (std::size_t i = 0; i < chars; ++i) window += "题";
    ASSERT_TRUE(split_multi_with_ai_expected_count(root(), window, 1, Provider::custom("公司网关"),
                                                   " XiaoMi/MiMo-V2.5\t", std::string("sk-g")));
  }
  ASSERT_EQ(gateway.request_count(), 2u);
  EXPECT_EQ(json::parse(gateway.requests()[0].body)["max_tokens"], 4096);
  EXPECT_EQ(json::parse(gateway.requests()[1].body)["max_tokens"], 2048);
}

TEST_F(AiSplit, SplitsOnSeveralThreadsShareOneCounter) {
  // always() instead of a fixed script, because the order in which the threads' requests arrive is
  // not predictable.
  openai_.always("/chat/completions", chat(items(1)));
  auto truncated = error::OcrError::of(error::OcrError::Kind::AiSplit, "（E-EXT-AI-OUTPUT_TRUNCATED）");
  truncated.ai_code = "E-EXT-AI-OUTPUT_TRUNCATED";
  std::atomic<std::uint32_t> counter{0};
  // One constant context serves all threads; the counter it refers to is atomic, which is what
  // lets split_piece update it from several of them at once.
  const SplitContext ctx{.library_root = root(), .provider = kOpenAi, .model = "gpt-4o", .api_key = std::nullopt,
                         .expected_count = 2, .truncation_calls = counter};
  // Whole windows truncate at once; their halves go to the model.
  const SplitStep step = [&](std::string_view piece, bool half) -> Result<SplitOutcome, error::OcrError> {
    if (!half) return fail(truncated);
    return split_piece(ctx, piece, half);
  };
  // Sized before the threads start, so the vector never reallocates, and each thread writes its
  // own element; no lock is needed.
  std::vector<std::size_t> found(8);
  {
    // The enclosing block matters: jthread joins in its destructor, so leaving the block waits for
    // all threads before the counter and the results are read.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < found.size(); ++t)
      threads.emplace_back([&, t] {
        auto r = split_with_truncation_fallback("1. a\n2. b\n", 3, false, step);
        // A failed split is recorded as 0, which the check for 2 then reports on the main thread.
        found[t] = r ? r->results.size() : 0;
      });
  }
  // Eight threads with one cut each make 8 * 2 = 16 halves; the same 16 must appear as requests
  // and as log rows, so no update is lost when threads run together.
  EXPECT_EQ(counter.load(), 16u);
  for (std::size_t n : found) EXPECT_EQ(n, 2u);
  EXPECT_EQ(openai_.request_count(), 16u);
  EXPECT_EQ(rows().size(), 16u);
}

}  // namespace
}  // namespace lorvix::ocr::ai_split
