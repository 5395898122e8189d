// Library questions through the command: the refusals before any call, the
// allowed ids of earlier turns, and the call through the audited pipeline.
#include "app/ai/rag.hpp"

#include <gtest/gtest.h>

#include "app/ai/testing/pipeline_fixture.hpp"
#include "app/ai/testing/provider_fakes.hpp"

namespace lorvix::ai::rag {
namespace {

using pipeline_testing::Kind;
using pipeline_testing::Provider;
using provider_fakes::Fake;
using provider_fakes::Family;
using provider_fakes::Reply;

// Runs the command by name through the fixture's invoke, with the chat service replaced by a
// scripted fake, so that a test can inspect the result, the requests sent and the log records.
class RagQuery : public pipeline_testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // When the base fixture did not become ready, the key is not stored.
    if (!ready()) return;
    set_key(Provider::of(Kind::OpenAi), "sk-1");
  }
  // Holds just the three keys the request reader requires; tests add optional ones to the returned
  // object.
  nlohmann::json request(std::string prompt = "问：哪些题？", std::string model = "gpt-4o") {
    return {{"provider", provider_json(Provider::of(Kind::OpenAi))}, {"model", model}, {"prompt", prompt}};
  }
  Result<lorvix::commands::Reply, lorvix::commands::Failure> query(nlohmann::json req) {
    return invoke("ai_rag_query", {{"libPath", root().string()}, {"request", std::move(req)}});
  }
  static std::string detail(const lorvix::commands::Failure& f) { return f.payload()["detail"].get<std::string>(); }

  Fake openai_{Family::OpenAiCompatible};
  // Declared after openai_ because it is made from it: members are built in this order and
  // destroyed in reverse, so the route goes first.
  http_agent::testing::Route route_ = openai_.route("https://api.openai.com");
};

TEST_F(RagQuery, RefusalsComeInOrderAndTheLastOneCallsNothing) {
  // With both fields blank, the message shows which check runs first.
  auto both_blank = query(request("  ", " "));
  ASSERT_FALSE(both_blank);
  EXPECT_EQ(both_blank.error().payload()["code"], "E-CMD-IO");
  EXPECT_EQ(detail(both_blank.error()), "RAG prompt 不能为空");
  EXPECT_EQ(detail(query(request("问", "\t")).error()), "RAG model 不能为空");
  auto req = request();
  // Blank ids in both sources must leave the allowed set empty, so this request has no grounds
  // although its lists are not empty.
  req["candidate_qids"] = {" ", ""};
  req["conversation"] = {{{"role", "user"}, {"content", "c"}, {"validated_qids", {"  "}}}};
  EXPECT_EQ(detail(query(req).error()), "RAG 缺少候选题目，拒绝在无依据时生成回答");
  // The refusals come before the pipeline, so there is no request, no local row and no cloud
  // record.
  EXPECT_EQ(openai_.request_count(), 0u);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(cloud_records().empty());
}

TEST_F(RagQuery, EarlierTurnsAllowTheirIdsAndHashesGoToTheLogOnce) {
  // The answer cites one candidate, one id from an earlier turn and one unknown id, which covers
  // both sources of the allowed set and the rejected case.
  openai_.script("/chat/completions",
                 {Reply::json(provider_fakes::replies::openai_chat("[Q:q1] [Q:old] [Q:q9]", "stop", 100, 10))});
  auto req = request();
  req["candidate_qids"] = {" q1 "};
  req["candidate_qid_hashes"] = {"h1", " h2", "h1", "  "};
  req["conversation"] = {{{"role", "assistant"}, {"content", "earlier"}, {"validated_qids", {"old"}}}};
  req["max_tokens"] = 300;
  auto r = query(req);
  ASSERT_TRUE(r) << r.error().payload();
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison below fixes the order of the reply's keys as
  // well as their names.
  for (const auto& [k, _] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "citations", "usage", "cost_cny"}));
  EXPECT_EQ((*r)["text"], "[Q:q1] [Q:old] [Q:q9]");
  EXPECT_EQ((*r)["citations"].dump(), R"([{"qid":"q1","valid":true},{"qid":"old","valid":true},{"qid":"q9","valid":false}])");
  EXPECT_EQ((*r)["usage"].dump(), R"({"input_tokens":100,"output_tokens":10})");
  // The 100 input and 10 output tokens enter in thousands, as 0.1 and 0.01: (0.00025 + 0.0001) *
  // 7.25 = 0.0025375.
  EXPECT_DOUBLE_EQ((*r)["cost_cny"].get<double>(), (0.1 * 0.0025 + 0.01 * 0.01) * 7.25);
  auto logged = rows();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].purpose, "rag");
  // Four hashes went in; the repeated h1 and the blank one are gone, and h2 is trimmed.
  EXPECT_EQ(logged[0].candidates, R"(["h1","h2"])");
  // The command passes no single question hash, and the row holds that as an empty text.
  EXPECT_EQ(logged[0].qid_hash, "");
  auto sent = nlohmann::json::parse(openai_.requests().at(0).body);
  EXPECT_EQ(sent["max_tokens"], 300);
  EXPECT_EQ(cloud_records().at(0)["purpose"], "rag");
}

TEST_F(RagQuery, AStatisticsContextIsSentWithoutCandidates) {
  openai_.script("/chat/completions", {Reply::json(provider_fakes::replies::openai_chat("共 3 题 [Q:q1]"))});
  auto req = request();
  req["stats_context"] = true;
  auto r = query(req);
  ASSERT_TRUE(r) << r.error().payload();
  // The flag permits the call but allows no id, so the cited q1 is reported as not valid.
  EXPECT_EQ((*r)["citations"], (nlohmann::json{{{"qid", "q1"}, {"valid", false}}}));
  EXPECT_EQ(openai_.request_count(), 1u);
}

TEST_F(RagQuery, APipelineFailureComesBackUnchanged) {
  // The request itself has grounds and passes the command's own checks, so the failure must come
  // from the pipeline; its code and kind have to reach the caller as they are.
  consent_on(false);
  auto req = request();
  req["candidate_qids"] = {"q1"};
  auto r = query(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload()["code"], "E-EXT-AI-DISABLED");
  EXPECT_EQ(r.error().payload()["kind"], "external");
}

}  // namespace
}  // namespace lorvix::ai::rag
