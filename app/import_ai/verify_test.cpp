// Answer verification: planning, skip reasons, the blind question and the
// normaliser as tables; the solve, equivalence and arbitration paths against
// the OpenAI fake (primary) and the Anthropic fake (arbiter), with the
// arbiter chosen from real key pools.
#include "app/import_ai/verify.hpp"

#include <gtest/gtest.h>

#include "app/ai/consent.hpp"
#include "app/ai/custom_provider.hpp"
#include "app/import_ai/import_ai_fixture.hpp"

namespace lorvix::import::verify {
namespace {

using namespace import::testing;
using nlohmann::json;

// Builds a candidate that passes every skip check when type and answer are good: the default
// confidence 0.95 is above the 0.92 limit, so a test changes just the field it is about. The text
// carries \paren[A], an answer mark that the solver must not see.
CandidateQuestion objective(std::string type, std::string answer, double confidence = 0.95) {
  CandidateQuestion c = staged_candidate("题面 \\paren[A]");
  c.type = std::move(type);
  c.answer = std::move(answer);
  c.confidence = confidence;
  return c;
}

TEST(VerificationSkip, ReasonsInTheirOrder) {
  struct Case {
    CandidateQuestion c;
    std::optional<std::string> reason;
  };
  // Type, answer and confidence are all good here, so the lint error is the one thing left that
  // can cause the skip.
  CandidateQuestion lint_error = objective("单选题", "A");
  lint_error.lint.push_back({.rule = "r", .severity = "error", .line = 1, .message = "m"});
  CandidateQuestion no_type = objective("单选题", "A");
  no_type.type.reset();
  // Rows that break several rules at once pin the order. The second row has confidence 0.9, a type
  // that is not objective and an empty answer, and the confidence reason must win. The answer of
  // two spaces shows that white space alone counts as no answer.
  const std::vector<Case> cases{
      {objective("单选题", "A", 0.9), "置信度低于 0.92，跳过自动答案核验，需人工审核"},
      {objective("解答题", "", 0.9), "置信度低于 0.92，跳过自动答案核验，需人工审核"},
      {objective("解答题", "x"), "题型不属于可客观核验范围，需人工审核"},
      {no_type, "题型不属于可客观核验范围，需人工审核"},
      {objective("多选题", "  "), "题目没有可核验的客观答案，需人工审核"},
      {lint_error, "结构校验未通过，无法可靠执行答案核验"},
      {objective("Multiple Choice", "A"), std::nullopt},
      {objective("判断题", "对"), std::nullopt},
      {objective("填空题", "3"), std::nullopt},
  };
  for (const auto& [c, reason] : cases) {
    const auto skip = verification_skip_reason(c);
    if (!reason) {
      // Dereferencing the type holds because each row without a reason has one; the candidate
      // whose type was reset expects a skip and does not get here.
      EXPECT_EQ(skip, std::nullopt) << *c.type;
      continue;
    }
    ASSERT_TRUE(skip) << *reason;
    // The whole struct is compared, so a skip must also leave verifier_answer unset: nothing was
    // solved.
    EXPECT_EQ(*skip, (AnswerVerification{.status = "skipped", .verifier_answer = std::nullopt, .reason = *reason}));
  }
}

TEST(BlindQuestion, NoAnswerMarksSolutionAnalysisIdOrAnswerLines) {
  // One text gathers the awkward forms: a CRLF line end, an indented id line, an opener with no
  // closing bracket on its line, a starred item, solutions over several lines and on one line, and
  // an analysis hidden between \iffalse and \fi.
  const std::string tex =
      "%%LORVIX-META v=0.1\r\n"
      "  %% id: 01ABC\n"
      "%% answer: B\n"
      "%% type: 单选题\n"
      "%%END-META\n"
      "\\begin{question}\n"
      "题面 \\paren[B] 与 \\fillin*[3] 和 \\paren[ 未闭合\n"
      "\\item* 甲 \\item 乙\n"
      "\\begin{solution}解：\n"
      "选 B\n"
      "\\end{solution}\n"
      "\\iffalse %%ANALYSIS: 分析\n"
      "细节\n"
      "\\fi\n"
      "\\begin{solution}一行\\end{solution}\n"
      "\\end{question}";
  // The type line stays because the solver may know the type, while the id and answer lines go.
  // Brackets are emptied but kept, so the blank is still visible, and \item* turns into \item
  // because the star would give the correct option away. The CRLF comes out as a plain newline.
  EXPECT_EQ(blind_question(tex),
            "%%LORVIX-META v=0.1\n"
            "%% type: 单选题\n"
            "%%END-META\n"
            "\\begin{question}\n"
            "题面 \\paren[] 与 \\fillin*[] 和 \\paren[ 未闭合\n"
            "\\item 甲 \\item 乙\n"
            "\\end{question}");
}

TEST(ChoiceNormaliser, SortedUniqueLabels) {
  // Labels are split at separators, not at letters: "A,C" holds two labels, but "AC" stays a
  // single one and so differs from it. Duplicates collapse, and empty brackets give an empty
  // string.
  for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"[A, C]", "A,C"}, {"C、A", "A,C"}, {"a,c", "A,C"}, {"AC", "AC"}, {" B ", "B"}, {"[]", ""}, {"A,A", "A"}})
    EXPECT_EQ(normalize_choice_answer(given), want) << given;
}

// The primary is the OpenAI fake. The Anthropic fake is routed for each test but holds no key
// until arbiter_on() is called, so by default a disagreement finds no arbiter.
class Verification : public ImportAiTest {
 protected:
  // Goes through the public entry point with no key from the caller, so skip checks, solve,
  // comparison and arbitration all run as they do for a batch.
  AnswerVerification verify_one(const CandidateQuestion& c) {
    return verify_candidate_answer(root(), c, kOpenAi, "gpt-4o", std::nullopt);
  }
  void arbiter_on() { set_key(Provider::of(Kind::Anthropic), "sk-ant"); }
  // The extra "reason" field goes with the reply although the reader takes just "answer"; the
  // equivalence helper below does the same.
  static Reply solved(const std::string& answer) { return chat(json{{"answer", answer}, {"reason", "r"}}.dump()); }
  static Reply equivalent(bool yes) { return chat(json{{"equivalent", yes}, {"reason", "r"}}.dump()); }

  // The fake must stand before its route: the route is made from it, and members are destroyed in
  // reverse order, so the route goes first.
  Fake anthropic_{Family::Anthropic};
  http_agent::testing::Route anthropic_route_ = anthropic_.route("https://api.anthropic.com");
};

TEST_F(Verification, FiftyAtMostAndTheBudgetGoesDown) {
  openai_.always("/chat/completions", solved("A"));
  for (const auto& [budget, verified, left] : std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{
           {100, 50, 50}, {3, 3, 0}}) {
    // Both rounds share one fake, so the log is emptied to make request_count() the number of this
    // round alone.
    openai_.clear_requests();
    // Of 60 candidates one is skipped for low confidence, which leaves 59. A budget of 100 is
    // capped at 50, so 50 are solved, 50 remain in the budget and 9 are over it. A budget of 3
    // solves 3, leaves 0 and puts 56 over.
    std::vector<CandidateQuestion> cs(60, objective("单选题", "A"));
    cs[5].confidence = 0.5;  // a skip is not counted
    std::size_t remaining = budget;
    verify_candidates_with_remaining_budget(&rt_, root(), cs, kOpenAi, "gpt-4o", std::nullopt, remaining);
    EXPECT_EQ(remaining, left) << budget;
    EXPECT_EQ(openai_.request_count(), verified) << budget;
    EXPECT_LE(openai_.max_in_flight(), 4u);
    std::size_t ok = 0, over = 0;
    for (const auto& c : cs) {
      if (c.answer_verification->status == "verified") ++ok;
      // The reason names the cap of 50 in both rounds, even where the budget of 3 was the tighter
      // limit.
      if (c.answer_verification->reason == "本批次最多自动核验 50 道题，超过批次上限，需人工审核") ++over;
    }
    EXPECT_EQ(ok, verified) << budget;
    EXPECT_EQ(over, 59 - verified) << budget;
    EXPECT_EQ(cs[5].answer_verification->reason, "置信度低于 0.92，跳过自动答案核验，需人工审核");
    // The last of the 60 is beyond the budget in both rounds, and being over budget is reported
    // with the same status as a skip.
    EXPECT_EQ(cs.back().answer_verification->status, "skipped");
  }
  // The solve sees the blind question and asks for JSON.
  const json body = json::parse(openai_.requests().at(0).body);
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["response_format"], (json{{"type", "json_object"}}));
  // Any logged request would do here: the candidates that reach the solver are equal, so the order
  // in which parallel calls arrive does not matter.
  const std::string sent = body["messages"].back()["content"];
  EXPECT_TRUE(sent.starts_with("你是一位学科解题专家。请只根据下列题面独立解答，不要猜测原始答案。输出 JSON 对象："
                               "{\"answer\":\"答案\",\"reason\":\"不超过三句的理由\"}。选择题只输出选项字母，多个选项用英文逗号分隔。\n\n题面：\n"));
  EXPECT_NE(sent.find("\\paren[]"), std::string::npos);
  EXPECT_EQ(sent.find("%% answer:"), std::string::npos);
}

TEST_F(Verification, SolveRepliesAreReadStrictly) {
  // The JSON is looked for in a fence tagged json or between the outer braces, which is why an
  // object inside an array still counts. A bare fence is refused even though its content is valid.
  // A number as the answer is a type error and reads as invalid JSON, whereas null or blank text
  // is well-formed but gives no answer.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"```json\n{\"answer\":\"A\"}\n```", "verified"},
      {"答：{\"answer\":\"A\",\"extra\":1} 完", "verified"},
      {"[{\"answer\":\"A\"}]", "verified"},
      {"```\n{\"answer\":\"A\"}\n```", "答案核验模型返回了无效 JSON"},
      {"} 然后 {", "答案核验模型返回了无效 JSON"},
      {"{\"answer\":3}", "答案核验模型返回了无效 JSON"},
      {"{\"answer\":\"   \"}", "答案核验模型没有给出答案"},
      {"{\"answer\":null}", "答案核验模型没有给出答案"},
  };
  for (const auto& [reply, want] : cases) {
    openai_.script("/chat/completions", {chat(reply)});
    const auto v = verify_one(objective("单选题", "A"));
    // A verified result is compared by its status and the others by their reason, so that one
    // column can hold both kinds of expectation.
    EXPECT_EQ(v.status == "verified" ? v.status : v.reason, want) << reply;
  }
  openai_.script("/chat/completions", {Reply::json("{}", 401)});
  const auto failed = verify_one(objective("单选题", "A"));
  EXPECT_EQ(failed.status, "unavailable");
  EXPECT_TRUE(failed.reason.starts_with("答案核验调用失败：")) << failed.reason;
  // A failed call leaves no solver answer to report, unlike a failure in the later equivalence
  // check, which keeps it.
  EXPECT_EQ(failed.verifier_answer, std::nullopt);
}

TEST_F(Verification, ChoiceAndJudgePathsWithAndWithoutAnArbiter) {
  // Equal after normalising: no arbiter is asked.
  openai_.script("/chat/completions", {solved("C,A")});
  // Both sides normalise to A,C, yet verifier_answer keeps the solver's own spelling "C,A".
  EXPECT_EQ(verify_one(objective("多选题", "[A, C]")),
            (AnswerVerification{.status = "verified", .verifier_answer = "C,A", .reason = "独立解答与原答案一致"}));

  // AC is one label, not two; without a provider left the two votes stay split.
  openai_.script("/chat/completions", {solved("AC")});
  EXPECT_EQ(verify_one(objective("多选题", "[A, C]")),
            (AnswerVerification{.status = "mismatch", .verifier_answer = "AC", .reason = "独立解答与原答案不一致，需人工审核"}));
  // This count covers both calls above and has to come before arbiter_on(), since from then on a
  // disagreement does reach the Anthropic fake.
  EXPECT_EQ(anthropic_.request_count(), 0u);

  // The arbiter is asked with a model it knows, not the run's.
  arbiter_on();
  // The fake now refuses other model names, so passing on the run's "gpt-4o" would fail the
  // arbitration instead of going unnoticed.
  anthropic_.accept_models({"claude-sonnet-5"});
  openai_.script("/chat/completions", {solved("错")});
  anthropic_.script("/messages", {anthropic(json{{"answer", "正确"}}.dump())});
  // "true" and "正确" normalise to the same value, so the original has two votes against one for
  // "错". The result is verified, but verifier_answer still shows the outvoted first solver's
  // answer, not the arbiter's.
  EXPECT_EQ(verify_one(objective("判断题", "true")),
            (AnswerVerification{.status = "verified", .verifier_answer = "错", .reason = "仲裁多数与原答案一致"}));
  ASSERT_EQ(anthropic_.request_count(), 1u);
  EXPECT_EQ(json::parse(anthropic_.requests()[0].body)["model"], "claude-sonnet-5");
  EXPECT_EQ(anthropic_.requests()[0].header("x-api-key"), "sk-ant");

  // The opposite majority: solver and arbiter both say A against the original B.
  openai_.script("/chat/completions", {solved("A")});
  anthropic_.script("/messages", {anthropic(json{{"answer", "A"}}.dump())});
  EXPECT_EQ(verify_one(objective("单选题", "B")).reason, "仲裁多数与原答案不一致，原答案疑似错误，需人工审核");

  openai_.script("/chat/completions", {solved("B")});
  anthropic_.script("/messages", {anthropic(json{{"answer", "C"}}.dump())});
  // Three different answers give no majority. In the reason "primary" stands for the candidate's
  // original answer A, "verify" for the first solver's B and "arbiter" for C.
  EXPECT_EQ(verify_one(objective("单选题", "A")),
            (AnswerVerification{.status = "mismatch", .verifier_answer = "B",
                                .reason = "三方仲裁仍无法达成共识，需人工审核（primary=A，verify=B，arbiter=C）"}));
}

TEST_F(Verification, TheSemanticPathForFillAndUnreadableJudgeAnswers) {
  // A judge answer the normaliser cannot read goes to the equivalence check.
  openai_.script("/chat/completions", {solved("无法判断"), equivalent(true)});
  EXPECT_EQ(verify_one(objective("判断题", "对")).reason, "独立解答与原答案语义等价");
  const std::string check = json::parse(openai_.requests().at(1).body)["messages"].back()["content"];
  EXPECT_TRUE(check.starts_with("你是一位阅卷专家。根据题面判断两个答案是否语义等价；只输出 JSON 对象："
                                "{\"equivalent\":true 或 false,\"reason\":\"一句中文理由\"}。\n\n题面：\n"));
  // The candidate's answer comes first and the independent one second; the check is allowed to see
  // both, unlike the solve.
  EXPECT_TRUE(check.ends_with("\n\n候选答案：对\n独立解答：无法判断")) << check;

  openai_.script("/chat/completions", {solved("4"), equivalent(false)});
  EXPECT_EQ(verify_one(objective("填空题", "3")).reason, "独立解答与原答案不等价，需人工审核");

  // A missing "equivalent" is a reply without a verdict, while a string in its place is the wrong
  // type and counts as invalid JSON. Neither is taken as false.
  openai_.script("/chat/completions", {solved("3"), chat("{\"reason\":\"x\"}")});
  EXPECT_EQ(verify_one(objective("填空题", "3")).reason, "答案等价性判断未给出结论");
  openai_.script("/chat/completions", {solved("3"), chat("{\"equivalent\":\"yes\"}")});
  EXPECT_EQ(verify_one(objective("填空题", "3")).reason, "答案等价性判断返回了无效 JSON");

  arbiter_on();
  // The two flags say whether the arbiter's "三" matches the original "3" and the solver's "4".
  // Just one match settles the vote. Two matches contradict the earlier finding that 3 and 4
  // differ, so they end without consensus.
  const std::vector<std::tuple<bool, bool, std::string, std::string>> cases{
      {true, false, "verified", "仲裁与原答案语义一致"},
      {false, true, "mismatch", "仲裁与独立解答语义一致，原答案疑似错误，需人工审核"},
      {true, true, "mismatch", "三方仲裁仍无法达成共识，需人工审核（原答案「3」，独立解答「4」，仲裁解答「三」）"},
  };
  for (const auto& [with_answer, with_solver, status, reason] : cases) {
    openai_.script("/chat/completions", {solved("4"), equivalent(false)});
    // The arbiter provider gets three calls in a fixed order: its own solve, the check against the
    // original answer, then the check against the solver's answer.
    anthropic_.script("/messages", {anthropic(json{{"answer", "三"}}.dump()),
                                    anthropic(json{{"equivalent", with_answer}}.dump()),
                                    anthropic(json{{"equivalent", with_solver}}.dump())});
    EXPECT_EQ(verify_one(objective("填空题", "3")),
              (AnswerVerification{.status = status, .verifier_answer = "4", .reason = reason}));
  }
  // The first arbitration check fails here, and the reason names that stage; the next script lets
  // it pass and breaks the second check instead.
  openai_.script("/chat/completions", {solved("4"), equivalent(false)});
  anthropic_.script("/messages", {anthropic(json{{"answer", "三"}}.dump()), anthropic("不是 JSON {")});
  EXPECT_EQ(verify_one(objective("填空题", "3")).reason, "仲裁阶段与原答案的等价性判断失败：答案等价性判断返回了无效 JSON");
  openai_.script("/chat/completions", {solved("4"), equivalent(false)});
  anthropic_.script("/messages", {anthropic(json{{"answer", "三"}}.dump()), anthropic(json{{"equivalent", true}}.dump()),
                                  anthropic("{}")});
  // Even though the arbiter matched the original, a missing verdict on the second check makes the
  // whole result unavailable; the solver's "4" is kept.
  EXPECT_EQ(verify_one(objective("填空题", "3")),
            (AnswerVerification{.status = "unavailable", .verifier_answer = "4",
                                .reason = "仲裁阶段与独立解答的等价性判断失败：答案等价性判断未给出结论"}));
  openai_.script("/chat/completions", {solved("4"), Reply::json("{}", 401)});
  const auto down = verify_one(objective("填空题", "3"));
  EXPECT_EQ(down.status, "unavailable");
  EXPECT_EQ(down.verifier_answer, "4");
  EXPECT_TRUE(down.reason.starts_with("答案等价性判断失败：")) << down.reason;
}

TEST_F(Verification, TheArbiterUsesItsOwnModelAndAFailedArbiterSaysSo) {
  arbiter_on();
  anthropic_.accept_models({"claude-sonnet-5", "claude-haiku-4-5"});
  const auto arbiter_model_sent = [&] {
    return json::parse(anthropic_.requests().back().body)["model"].get<std::string>();
  };
  // The user's fallback model of that provider before its recommended one;
  // the equivalence checks of the semantic path go with the same model.
  fallbacks({{kOpenAi, "gpt-4o-mini"}, {Provider::of(Kind::Anthropic), "claude-haiku-4-5"}});
  openai_.script("/chat/completions", {solved("4"), equivalent(false)});
  anthropic_.script("/messages", {anthropic(json{{"answer", "三"}}.dump()), anthropic(json{{"equivalent", true}}.dump()),
                                  anthropic(json{{"equivalent", false}}.dump())});
  EXPECT_EQ(verify_one(objective("填空题", "3")).reason, "仲裁与原答案语义一致");
  // One solve and two equivalence checks, and the loop below requires the same model in each of
  // them.
  ASSERT_EQ(anthropic_.request_count(), 3u);
  for (const auto& r : anthropic_.requests()) EXPECT_EQ(json::parse(r.body)["model"], "claude-haiku-4-5");
  // The library's selected model when the arbiter is its default provider.
  ASSERT_TRUE(ai::consent::update_settings(root(), {.default_provider = Provider::of(Kind::Anthropic),
                                                    .ollama_endpoint = std::nullopt,
                                                    .lmstudio_endpoint = std::nullopt,
                                                    .milm_endpoint = std::nullopt,
                                                    .selected_model = " claude-sonnet-5 "}));
  // The Anthropic fallback set above is still in place, so this also shows that the selected model
  // outranks it. The spaces around the stored name are trimmed.
  EXPECT_EQ(arbiter_model(root(), Provider::of(Kind::Anthropic)), "claude-sonnet-5");
  EXPECT_EQ(arbiter_model(root(), Provider::custom("gw")), "");

  // An arbiter that refuses the call leaves a reason of its own, on both paths.
  anthropic_.accept_models({"claude-opus-9"});
  // The part that both paths share: each puts its own disagreement in front, so the reader can
  // tell a failed arbitration from a second opinion.
  const std::string refused = "仲裁未执行（anthropic 未给出解答：答案核验调用失败：";
  openai_.script("/chat/completions", {solved("B")});
  const auto choice = verify_one(objective("单选题", "A"));
  EXPECT_EQ(choice.status, "mismatch");
  // A refused arbiter does not turn the result into "unavailable": the first solver did answer, so
  // the mismatch and its "B" stand.
  EXPECT_EQ(choice.verifier_answer, "B");
  EXPECT_TRUE(choice.reason.starts_with("独立解答与原答案不一致，" + refused)) << choice.reason;
  EXPECT_TRUE(choice.reason.ends_with("），需人工审核")) << choice.reason;
  EXPECT_EQ(arbiter_model_sent(), "claude-sonnet-5");
  openai_.script("/chat/completions", {solved("4"), equivalent(false)});
  const auto fill = verify_one(objective("填空题", "3"));
  EXPECT_EQ(fill.status, "mismatch");
  EXPECT_TRUE(fill.reason.starts_with("独立解答与原答案不等价，" + refused)) << fill.reason;
  // An arbiter that answers without an answer is no second opinion either.
  anthropic_.accept_models({});
  openai_.script("/chat/completions", {solved("B")});
  anthropic_.script("/messages", {anthropic(json{{"answer", nullptr}}.dump())});
  // The arbiter's call succeeds here, but a null answer carries no vote, so its own failure text
  // is placed inside the disagreement's reason.
  EXPECT_EQ(verify_one(objective("单选题", "A")).reason,
            "独立解答与原答案不一致，仲裁未执行（anthropic 未给出解答：答案核验模型没有给出答案），需人工审核");
}

TEST_F(Verification, TheArbiterComesFromRealKeyPools) {
  // Only the primary, a local server and a custom provider hold keys.
  Fake gateway{Family::OpenAiCompatible};
  // The entry's base address points at the local fake, so the arbitration below can go through a
  // custom provider.
  ASSERT_TRUE(ai::custom_provider::upsert(root(), {.name = "gw-arbiter", .base_url = gateway.base_url(), .model = "m"}));
  set_key(Provider::custom("gw-arbiter"), "sk-gw");
  // A key alone does not qualify a provider: Ollama has one, but as a local server it is passed
  // over for the custom gateway.
  set_key(Provider::of(Kind::Ollama), "sk-local");
  EXPECT_EQ(select_arbitration_providers(root(), kOpenAi), Provider::custom("gw-arbiter"));
  EXPECT_EQ(select_arbitration_providers(root(), Provider::custom("gw-arbiter")), kOpenAi);
  gateway.script("/chat/completions", {solved("B")});
  const auto arb = arbiter_solve(root(), "题面", kOpenAi);
  EXPECT_EQ(arb.answer, "B");
  ASSERT_EQ(gateway.request_count(), 1u);
  // The key sent is the gateway's own, which shows that arbiter_solve takes it from the chosen
  // provider and not from the primary.
  EXPECT_EQ(gateway.requests()[0].header("Authorization"), "Bearer sk-gw");
  set_key(Provider::of(Kind::Qwen), "sk-q");
  EXPECT_EQ(select_arbitration_providers(root(), kOpenAi), Provider::of(Kind::Qwen));  // built-in kinds first
  // Gemini gets its key after Qwen and is still chosen before it: the order of the built-in kinds
  // decides, not the order in which keys were added.
  set_key(Provider::of(Kind::Gemini), "sk-g");
  EXPECT_EQ(select_arbitration_providers(root(), kOpenAi), Provider::of(Kind::Gemini));
  EXPECT_EQ(select_arbitration_providers(root(), Provider::of(Kind::Gemini)), kOpenAi);

  // The table alone: local servers never, the primary never.
  const auto with = [](const Provider& primary) {
    // The predicate grants keys to two local servers and to OpenAI but not to the custom "x". With
    // OpenAI as primary nobody is left, and with Zhipu as primary OpenAI is the one choice.
    return select_arbitration_providers_with(primary, std::vector<std::string>{"x"},
                                             [](const Provider& p) { return p.kind == Kind::Ollama || p.kind == Kind::LmStudio || p == kOpenAi; });
  };
  EXPECT_EQ(with(kOpenAi), std::nullopt);
  EXPECT_EQ(with(Provider::of(Kind::Zhipu)), kOpenAi);
}

}  // namespace
}  // namespace lorvix::import::verify
