// The four native chat exchanges against their fakes: bodies and header
// orders byte for byte, the evaluation of each family's replies, unreadable
// and oversized replies, and statuses that never reach a reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/anthropic.hpp"
#include "app/ai/providers/bases.hpp"
#include "app/ai/providers/lmstudio_chat.hpp"
#include "app/ai/providers/ollama_chat.hpp"
#include "app/ai/providers/zhipu.hpp"
#include "app/ai/testing/provider_fakes.hpp"

namespace lorvix::ai::providers {
namespace {

using namespace std::chrono_literals;
using error::AiError;
using provider_fakes::Family;
using provider_fakes::Fake;
using provider_fakes::Reply;
using types::CallRequest;
using types::Provider;
using ::testing::StartsWith;
using Kind = AiError::Kind;
using Outcome = Result<types::CallResponse, AiError>;

// The origin of a fixed base: routes replace the origin and keep the path.
std::string origin(std::string_view base) {
  auto slash = base.find('/', base.find("//") + 2);
  return std::string(base.substr(0, slash));
}

// The provider named here does not choose the exchange: Peer::call does that by family, and the
// same request serves all four.
CallRequest request() { return provider_fakes::chat_request(Provider::of(Provider::Kind::Anthropic), "m-1"); }

// Sets every option the bodies can show. The response format appears in the Zhipu and LM Studio
// bodies only; the Anthropic and Ollama tests check that it is left out.
CallRequest full_request() {
  CallRequest r = request();
  r.system_prompt = "你是老师";
  r.temperature = 0.7f;
  r.max_tokens = 2048;
  r.response_format = types::ResponseFormat{};
  return r;
}

// One family's fake, reachable the way its exchange addresses it.
struct Peer {
  Family family;
  Fake fake;
  // Filled only for Anthropic and Zhipu, whose exchanges take no base and so must be redirected to
  // the fake. The local families get the fake's address as an argument. It is declared after the
  // fake, and so goes away before it.
  std::optional<http_agent::testing::Route> route;
  std::string path;  // the chat resource

  explicit Peer(Family f) : family(f), fake(f) {
    switch (f) {
      case Family::Anthropic:
        route.emplace(fake.route(origin(bases::kAnthropic)));
        path = "/v1/messages";
        break;
      case Family::Zhipu:
        route.emplace(fake.route(origin(bases::kZhipu)));
        path = "/api/paas/v4/chat/completions";
        break;
      case Family::Ollama: path = "/api/chat"; break;
      // LM Studio is the one family in these tests that lands here, and likewise in the default
      // branch of call.
      default: path = "/v1/chat/completions"; break;
    }
  }

  // The token reaches LM Studio alone; the hosted families use fixed keys and Ollama sends none.
  Outcome call(const CallRequest& r, std::optional<std::string_view> token = std::nullopt) {
    switch (family) {
      case Family::Anthropic: return anthropic::invoke_anthropic(r, "sk-a");
      case Family::Zhipu: return zhipu::invoke_zhipu(r, "sk-z");
      case Family::Ollama: return ollama::invoke_ollama(r, fake.base_url());
      default: return lmstudio::invoke_lmstudio(r, fake.base_url(), token);
    }
  }
  // Scripts the reply for this family's chat path and makes a plain call without a token. The same
  // peer can answer again, with the next script.
  Outcome answer(Reply reply) {
    fake.script(path, {std::move(reply)});
    return call(request());
  }
  // Needs at least one recorded request, since back() has nothing to give on an empty list. The
  // record is returned as a copy, so later calls do not change it.
  provider_fakes::Recorded last() const { return fake.requests().back(); }
};

// Narrows a request to the headers the exchanges set, leaving out what the transport adds. The
// result follows the order of sending and not this list of names: LM Studio's Content-Type comes
// out before its Authorization. Asking for all four names also shows which ones a family does not
// send.
std::vector<std::string> ours(const provider_fakes::Recorded& r) {
  return r.headers_named({"x-api-key", "anthropic-version", "Authorization", "Content-Type"});
}

TEST(NativeChat, AnthropicRequestBytes) {
  Peer p(Family::Anthropic);
  ASSERT_TRUE(p.call(full_request()));
  auto seen = p.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/messages");
  // The system prompt is a field of its own here and not a message, and it follows the
  // temperature. The float 0.7 must print as 0.7, without the digits that widening to double would
  // add.
  EXPECT_EQ(seen.body,
            "{\n"
            "  \"model\": \"m-1\",\n"
            "  \"max_tokens\": 2048,\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"题目\"\n"
            "    }\n"
            "  ],\n"
            "  \"temperature\": 0.7,\n"
            "  \"system\": \"你是老师\"\n"
            "}");
  EXPECT_EQ(ours(seen),
            (std::vector<std::string>{"x-api-key: sk-a", "anthropic-version: 2023-06-01", "Content-Type: application/json"}));

  // No max_tokens: 1024; zero is sent as zero; an empty system prompt is still sent.
  CallRequest bare = request();
  ASSERT_TRUE(p.call(bare));
  // Parsed and dumped again to lose the indentation; the ordered type keeps the field order under
  // test.
  EXPECT_EQ(nlohmann::ordered_json::parse(p.last().body).dump(),
            R"({"model":"m-1","max_tokens":1024,"messages":[{"role":"user","content":"题目"}]})");
  bare.max_tokens = 0;
  bare.system_prompt = "";
  ASSERT_TRUE(p.call(bare));
  EXPECT_EQ(nlohmann::ordered_json::parse(p.last().body).dump(),
            R"({"model":"m-1","max_tokens":0,"messages":[{"role":"user","content":"题目"}],"system":""})");
}

TEST(NativeChat, ZhipuAndLmStudioRequestBytes) {
  // One string for both families: their bodies must agree to the byte, and only the target and the
  // headers differ.
  const std::string full =
      "{\n"
      "  \"model\": \"m-1\",\n"
      "  \"messages\": [\n"
      "    {\n"
      "      \"role\": \"system\",\n"
      "      \"content\": \"你是老师\"\n"
      "    },\n"
      "    {\n"
      "      \"role\": \"user\",\n"
      "      \"content\": \"题目\"\n"
      "    }\n"
      "  ],\n"
      "  \"temperature\": 0.7,\n"
      "  \"max_tokens\": 2048,\n"
      "  \"response_format\": {\n"
      "    \"type\": \"json_object\"\n"
      "  }\n"
      "}";
  Peer zhipu(Family::Zhipu);
  ASSERT_TRUE(zhipu.call(full_request()));
  EXPECT_EQ(zhipu.last().target, "/api/paas/v4/chat/completions");
  EXPECT_EQ(zhipu.last().body, full);
  EXPECT_EQ(ours(zhipu.last()),
            (std::vector<std::string>{"Authorization: Bearer sk-z", "Content-Type: application/json"}));

  Peer lms(Family::LmStudio);
  ASSERT_TRUE(lms.call(full_request(), "tok"));
  EXPECT_EQ(lms.last().target, "/v1/chat/completions");
  EXPECT_EQ(lms.last().body, full);
  // The reverse of Zhipu's order above: the content type is set first, and the token, being
  // optional, comes after it.
  EXPECT_EQ(ours(lms.last()),
            (std::vector<std::string>{"Content-Type: application/json", "Authorization: Bearer tok"}));
  // This base already ends in "/v1", which must not be doubled. The call above used the bare base
  // and has to reach the same target. Without a token, no Authorization header may be sent.
  ASSERT_TRUE(lmstudio::invoke_lmstudio(request(), lms.fake.base_url() + "/v1", std::nullopt));
  EXPECT_EQ(lms.last().target, "/v1/chat/completions");
  EXPECT_EQ(ours(lms.last()), (std::vector<std::string>{"Content-Type: application/json"}));

  // An empty system prompt is an empty system message; absent options are left out.
  CallRequest empty_system = request();
  empty_system.system_prompt = "";
  for (Peer* p : {&zhipu, &lms}) {
    ASSERT_TRUE(p->call(empty_system));
    EXPECT_EQ(nlohmann::ordered_json::parse(p->last().body).dump(),
              R"({"model":"m-1","messages":[{"role":"system","content":""},{"role":"user","content":"题目"}]})");
  }
}

TEST(NativeChat, OllamaRequestBytes) {
  Peer p(Family::Ollama);
  ASSERT_TRUE(p.call(full_request()));
  EXPECT_EQ(p.last().target, "/api/chat");
  // The limits sit inside "options", and max_tokens is called num_predict there. The stream flag
  // is written out as false, so the reply is one JSON document.
  EXPECT_EQ(p.last().body,
            "{\n"
            "  \"model\": \"m-1\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"system\",\n"
            "      \"content\": \"你是老师\"\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"题目\"\n"
            "    }\n"
            "  ],\n"
            "  \"stream\": false,\n"
            "  \"options\": {\n"
            "    \"temperature\": 0.7,\n"
            "    \"num_predict\": 2048\n"
            "  }\n"
            "}");
  EXPECT_EQ(ours(p.last()), (std::vector<std::string>{"Content-Type: application/json"}));

  // A response format alone must not open an "options" object.
  CallRequest r = request();
  r.response_format = types::ResponseFormat{};
  ASSERT_TRUE(p.call(r));
  EXPECT_EQ(nlohmann::ordered_json::parse(p.last().body).dump(),
            R"({"model":"m-1","messages":[{"role":"user","content":"题目"}],"stream":false})");
  // One limit is enough to open "options", and it holds that one only.
  r.max_tokens = 64;
  ASSERT_TRUE(p.call(r));
  EXPECT_EQ(nlohmann::ordered_json::parse(p.last().body).dump(),
            R"({"model":"m-1","messages":[{"role":"user","content":"题目"}],"stream":false,"options":{"num_predict":64}})");
}

// One row of the evaluation table. Failing rows leave out the last two members and so default to a
// failure with no usage to compare.
struct EvalCase {
  Family family;
  const char* body;
  Kind kind;         // ignored on success
  std::string text;  // the reply's text, or the error's
  types::TokenUsage usage = {};
  bool ok = false;
};

TEST(NativeChat, ReplyEvaluation) {
  // Anthropic joins its "text" blocks, "a" and "b" to "ab", skips other types and fails if nothing
  // is left; a refusal drops the text it came with. Zhipu looks at the first choice only, so
  // "sensitive" on the second changes nothing. An empty text is an answer for Zhipu, Ollama and LM
  // Studio. Ollama treats a null message like a missing one. With no choices Zhipu fails, while LM
  // Studio gives an empty answer. Stopping at the token limit is a success in each of the three
  // families that show it.
  const EvalCase cases[] = {
      // Anthropic
      {Family::Anthropic, R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}],"usage":{"input_tokens":4,"output_tokens":6}})",
       Kind::Unknown, "ab", {4, 6}, true},
      {Family::Anthropic, R"({"content":[{"type":"thinking","text":"x"},{"type":"text"},{"type":"text","text":"b"}],"stop_reason":"max_tokens","usage":null})",
       Kind::Unknown, "b", {0, 0}, true},
      {Family::Anthropic, R"({"content":[{"type":"text","text":"a"}],"stop_reason":"refusal"})", Kind::ContentFiltered, ""},
      {Family::Anthropic, R"({"content":[]})", Kind::Unknown, "Anthropic 响应无 text 块"},
      {Family::Anthropic, R"({"content":[{"type":"text","text":""},{"type":"image"}]})", Kind::Unknown,
       "Anthropic 响应无 text 块"},
      // Zhipu
      {Family::Zhipu, R"({"choices":[{"message":{"content":"甲"},"finish_reason":"length"},{"message":{"content":"乙"}}],"usage":{"prompt_tokens":2,"completion_tokens":3}})",
       Kind::Unknown, "甲", {2, 3}, true},
      {Family::Zhipu, R"({"choices":[{"message":{"content":""}}]})", Kind::Unknown, "", {0, 0}, true},
      {Family::Zhipu, R"({"choices":[]})", Kind::Unknown, "Zhipu 响应缺 choices"},
      {Family::Zhipu, R"({"choices":[{"message":{"content":"x"},"finish_reason":"sensitive"}]})", Kind::ContentFiltered, ""},
      {Family::Zhipu, R"({"choices":[{"message":{"content":"x"}},{"message":{"content":"y"},"finish_reason":"sensitive"}]})",
       Kind::Unknown, "x", {0, 0}, true},
      // Ollama
      {Family::Ollama, R"({"message":{"role":"assistant","content":"好"},"prompt_eval_count":7,"eval_count":9})", Kind::Unknown,
       "好", {7, 9}, true},
      {Family::Ollama, R"({"message":{"content":""}})", Kind::Unknown, "", {0, 0}, true},
      {Family::Ollama, R"({"message":null})", Kind::Unknown, "Ollama 响应缺 message"},
      {Family::Ollama, R"({"done":true})", Kind::Unknown, "Ollama 响应缺 message"},
      // LM Studio
      {Family::LmStudio, R"({"choices":[]})", Kind::Unknown, "", {0, 0}, true},
      {Family::LmStudio, R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})", Kind::Unknown,
       "", {1, 2}, true},
      {Family::LmStudio, R"({"choices":[{"message":{"content":"c"},"finish_reason":"length"}]})", Kind::Unknown, "c",
       {0, 0}, true},
  };
  // One peer per family, made at its first row and kept to the end, so each later row runs against
  // a fake that has already answered others.
  std::map<Family, std::unique_ptr<Peer>> peers;
  for (const EvalCase& c : cases) {
    // Bound by reference: the lookup inserts a null pointer for a new family, and the line below
    // fills that same slot.
    auto& peer = peers[c.family];
    if (!peer) peer = std::make_unique<Peer>(c.family);
    auto r = peer->answer(Reply::json(c.body));
    if (c.ok) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().display_zh();
      EXPECT_EQ(r->text, c.text) << c.body;
      EXPECT_EQ(r->usage, c.usage) << c.body;
      // The exchanges report tokens but no price, so the cost has to stay zero.
      EXPECT_EQ(r->cost_cny, 0) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.body;
  }
}

TEST(NativeChat, UnreadableRepliesCarryTheFamilyPrefix) {
  struct Case {
    Family family;
    const char* prefix;
    std::vector<std::string> bodies;
  };
  // These bodies fail in the reader, before any evaluation. The line between the two is fine:
  // Zhipu cannot read a message without content, while LM Studio takes it as an empty answer;
  // Ollama cannot read an empty message object, while a null message is read and refused later
  // with its own text. For LM Studio null choices fail and an empty list does not. Duplicate
  // fields, negative counts, numbers in quotes and text after the document fail too.
  const Case cases[] = {
      {Family::Anthropic, "解析 Anthropic 响应失败：json: ",
       {"{} trailing", R"({"stop_reason":"end_turn"})", R"({"content":[{"text":"a"}]})",
        R"({"content":[],"content":[]})", R"({"content":[],"usage":{"input_tokens":-1}})", R"({"content":{}})", ""}},
      {Family::Zhipu, "解析 Zhipu 响应失败：json: ",
       {"{} x", R"({"usage":{}})", R"({"choices":[{"message":{}}]})", R"({"choices":[{"message":{"content":null}}]})",
        R"({"choices":[],"usage":{"prompt_tokens":"3"}})", "not json"}},
      {Family::Ollama, "解析 Ollama 响应失败：json: ",
       {"{} {}", R"({"message":{}})", R"({"message":{"content":"a"},"eval_count":-2})", R"({"message":[]})", "[]"}},
      {Family::LmStudio, "解析 LM Studio 响应失败：json: ",
       {"{}", R"({"choices":[{}]})", R"({"choices":[]} x)", R"({"choices":null})", R"({"choices":[],"choices":[]})"}},
  };
  for (const Case& c : cases) {
    Peer peer(c.family);
    for (const std::string& body : c.bodies) {
      auto r = peer.answer(Reply::json(body));
      ASSERT_FALSE(r) << body;
      EXPECT_EQ(r.error().kind, Kind::Unknown) << body;
      EXPECT_THAT(r.error().text, StartsWith(c.prefix)) << body;
    }
  }
  // Messages name the record that was expected.
  Peer anthropic(Family::Anthropic);
  EXPECT_THAT(anthropic.answer(Reply::json(R"({"content":[7]})")).error().text,
              ::testing::HasSubstr("expected struct ContentBlock"));
  EXPECT_THAT(anthropic.answer(Reply::json(R"({"content":[]} x)")).error().text, ::testing::HasSubstr("trailing characters"));
}

TEST(NativeChat, OversizedRepliesAndStatuses) {
  const std::string head = R"({"message":{"content":")";
  const std::string tail = R"("}})";
  // Head and tail are subtracted from the limit, so the whole body, and not just the text, is
  // exactly kReplyLimit bytes long.
  const std::string exact = head + std::string(kReplyLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kReplyLimit);
  Peer ollama(Family::Ollama);
  auto fits = ollama.answer(Reply::json(exact));
  ASSERT_TRUE(fits) << fits.error().display_zh();
  // A trailing blank is allowed in JSON, so the one byte over the limit is the only thing that can
  // fail this reply.
  auto over = ollama.answer(Reply::json(exact + " "));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::Unknown);
  EXPECT_THAT(over.error().text, StartsWith("解析 Ollama 响应失败：json: "));

  struct Case {
    int status;
    Kind kind;
    std::string text;
  };
  // Statuses with a kind of their own carry no text. The rest are Unknown and name the status, and
  // that includes 408, which is not reported as Timeout.
  const Case statuses[] = {{400, Kind::Unknown, "HTTP 400"}, {401, Kind::Unauthorized, ""}, {402, Kind::QuotaExhausted, ""},
                           {403, Kind::Unauthorized, ""},    {404, Kind::Unknown, "HTTP 404"}, {408, Kind::Unknown, "HTTP 408"},
                           {429, Kind::RateLimited, ""},     {503, Kind::ServerError, ""}};
  for (Family f : {Family::Anthropic, Family::Zhipu, Family::Ollama, Family::LmStudio}) {
    Peer peer(f);
    // The scripted body has a field for each reader: "content" for Anthropic, "choices" for Zhipu
    // and LM Studio, "message" for Ollama. If a status were ignored, the outcome would differ from
    // the table.
    for (const Case& c : statuses) {
      // A body that would parse: an error status must not reach the reader.
      auto r = peer.answer(Reply::json(R"({"content":[{"type":"text","text":"x"}],"choices":[],"message":{"content":"x"}})",
                                       c.status));
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().kind, c.kind) << c.status;
      EXPECT_EQ(r.error().text, c.text) << c.status;
    }
  }
}

TEST(NativeChat, LocalServersUseTheLongAgent) {
  // The reply below takes 1.5 s, between the 1 s and 3 s given here. The local exchanges must
  // outlast it and Zhipu must not. The shortened limits hold for the whole test, as the object
  // lives to its end.
  testing::ScopedAgentTimeouts shortened(1s, 3s, 1s);
  Reply slow = Reply::json(provider_fakes::replies::ollama_chat("late"));
  slow.after(1500ms);
  Peer ollama(Family::Ollama);
  EXPECT_TRUE(ollama.answer(slow));
  Peer lms(Family::LmStudio);
  // The peer was given a copy, so the delay is still set and only the body has to change.
  slow.body = provider_fakes::replies::openai_chat("late");
  EXPECT_TRUE(lms.answer(slow));
  Peer zhipu(Family::Zhipu);
  // A good Zhipu reply, so the delay alone can cause the failure.
  slow.body = R"({"choices":[{"message":{"content":"late"}}]})";
  EXPECT_EQ(zhipu.answer(slow).error().kind, Kind::Timeout);
  // Nothing listens at this base, which must show as Network and not as Timeout.
  EXPECT_EQ(lmstudio::invoke_lmstudio(request(), provider_fakes::closed_port_base(), std::nullopt).error().kind, Kind::Network);
}

}  // namespace
}  // namespace lorvix::ai::providers
