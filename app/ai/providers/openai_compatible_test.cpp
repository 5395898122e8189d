// The OpenAI-style client against the scripted fake: requests byte for byte,
// every failure row, the agent chosen by purpose, the reply limit, a closed
// port, a stalled peer and a redirect that must not carry the key away.
#include "app/ai/providers/openai_compatible.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/providers/agents.hpp"
#include "app/ai/testing/provider_fakes.hpp"

namespace lorvix::ai::providers::openai_compatible {
namespace {

using namespace std::chrono_literals;
using error::AiError;
using provider_fakes::Family;
using provider_fakes::Fake;
using provider_fakes::Reply;
using types::CallRequest;
using types::Provider;
using types::Purpose;
using ::testing::StartsWith;
namespace replies = provider_fakes::replies;
using Kind = AiError::Kind;

// Explain is the default purpose because it takes the ordinary agent and never triggers the
// thinking rule; tests that depend on either pass their own purpose. The chat message it carries
// is "题目", as the expected bodies below show.
CallRequest request(Purpose purpose = Purpose::Explain) {
  return provider_fakes::chat_request(Provider::of(Provider::Kind::OpenAi), "gpt-test", purpose);
}

// Pins the URL rule for every operation, since all of them build their address with endpoint_url.
TEST(OpenAiEndpointUrl, Bases) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  // The less obvious rows: "/V1" is not recognised as a version and gets "/v1" added, "/v4"
  // likewise, a base of just "/v1" is not doubled, and "" and "///" both reduce to nothing and
  // leave a bare path.
  for (const Case& c : {Case{"https://api.example.com", "models", "https://api.example.com/v1/models"},
                        {"https://api.example.com/v1/", "models", "https://api.example.com/v1/models"},
                        {" https://api.example.com/v1 ", "models", "https://api.example.com/v1/models"},
                        {"https://api.example.com//", "chat/completions", "https://api.example.com/v1/chat/completions"},
                        {"https://h/compatible-mode", "chat/completions", "https://h/compatible-mode/v1/chat/completions"},
                        {"https://h/api/V1", "models", "https://h/api/V1/v1/models"},
                        {"https://h/api/v4", "embeddings", "https://h/api/v4/v1/embeddings"},
                        {"/v1", "models", "/v1/models"},
                        {"", "chat/completions", "/v1/chat/completions"},
                        {"///", "models", "/v1/models"}}) {
    EXPECT_EQ(endpoint_url(c.base, c.path), c.url) << c.base;
  }
}

// Sets every optional field at once to fix the exact bytes, then sends requests with few fields to
// show what is left out.
TEST(OpenAiChat, RequestBytesAndHeaders) {
  Fake fake(Family::OpenAiCompatible);
  CallRequest full = request();
  full.system_prompt = "你是老师";
  full.temperature = 0.7f;
  full.max_tokens = 4096;
  full.response_format = types::ResponseFormat{};
  // The key has blanks around it and the base ends in "/v1/", so this one call also shows that the
  // key is trimmed and the version is not added twice.
  auto r = invoke(full, " sk-1\n", fake.base_url() + "/v1/");
  ASSERT_TRUE(r) << r.error().display_zh();
  EXPECT_EQ(r->text, "fake reply");
  EXPECT_EQ(r->usage, (types::TokenUsage{3, 5}));
  EXPECT_EQ(r->cost_cny, 0);

  auto seen = fake.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  // Compared as raw text on purpose: indentation, member order and unescaped Chinese characters
  // are all part of the expectation. The temperature must appear as 0.7, although widening 0.7f to
  // double and printing it in full would give 0.699999988079071.
  EXPECT_EQ(seen.body,
            "{\n"
            "  \"model\": \"gpt-test\",\n"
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
            "  \"max_tokens\": 4096,\n"
            "  \"response_format\": {\n"
            "    \"type\": \"json_object\"\n"
            "  }\n"
            "}");
  // Picks out the two headers that the client sets itself, because the HTTP layer may add others.
  // The comparison also fixes their order and shows that neither is sent twice.
  std::vector<std::string> ours;
  for (const auto& [name, value] : seen.headers)
    if (name == "Authorization" || name == "Content-Type") ours.push_back(name + ": " + value);
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization: Bearer sk-1", "Content-Type: application/json"}));

  // Absent options are left out; an empty system prompt still sends its message.
  fake.clear_requests();
  // Nothing is scripted here, so the fake gives its default answer. The two calls are recorded in
  // order and read back below as bodies 0 and 1.
  ASSERT_TRUE(invoke(request(), "sk-1", fake.base_url()));
  CallRequest empty_system = request();
  empty_system.system_prompt = "";
  ASSERT_TRUE(invoke(empty_system, "sk-1", fake.base_url()));
  auto bodies = fake.requests();
  // Parsing and dumping removes the indentation but keeps member order, so these expectations can
  // be written on one line.
  EXPECT_EQ(nlohmann::ordered_json::parse(bodies.at(0).body).dump(),
            R"({"model":"gpt-test","messages":[{"role":"user","content":"题目"}]})");
  EXPECT_EQ(nlohmann::ordered_json::parse(bodies.at(1).body).dump(),
            R"({"model":"gpt-test","messages":[{"role":"system","content":""},{"role":"user","content":"题目"}]})");
}

// Calls chat_body directly, as the rule depends on the request alone and needs no server.
TEST(OpenAiChat, DeepSeekThinkingRule) {
  struct Case {
    Provider provider;
    Purpose purpose;
    const char* model;
    bool thinking;
  };
  const Provider deepseek = Provider::of(Provider::Kind::DeepSeek);
  // Each row that must stay off differs from a matching one in a single respect: no hyphen after
  // "v4", other letter case, another model, nothing after the prefix, another purpose, or another
  // provider. A custom provider named "deepseek" does not count as the built-in one.
  for (const Case& c : {Case{deepseek, Purpose::Extract, "deepseek-v4-flash", true},
                        {deepseek, Purpose::Extract, "deepseek/deepseek-v4-pro", true},
                        {deepseek, Purpose::Extract, "deepseek-flash", true},
                        {deepseek, Purpose::Extract, "deepseek-v4", false},
                        {deepseek, Purpose::Extract, "DeepSeek-V4-Flash", false},
                        {deepseek, Purpose::Extract, "deepseek-chat", false},
                        {deepseek, Purpose::Extract, "deepseek/deepseek-flash", true},
                        {deepseek, Purpose::Extract, "deepseek/", false},
                        {deepseek, Purpose::Classify, "deepseek-v4-flash", false},
                        {Provider::custom("deepseek"), Purpose::Extract, "deepseek-v4-flash", false},
                        {Provider::of(Provider::Kind::OpenAi), Purpose::Extract, "deepseek-v4-flash", false}}) {
    CallRequest r = request(c.purpose);
    r.provider = c.provider;
    r.model = c.model;
    // Puts an optional member into the body, so that the check for "thinking" being last also
    // covers its place after the options.
    r.max_tokens = 10;
    auto body = nlohmann::ordered_json::parse(chat_body(r).value());
    EXPECT_EQ(body.contains("thinking"), c.thinking) << c.model;
    if (c.thinking) {
      EXPECT_EQ(body["thinking"].dump(), R"({"type":"disabled"})");
      // Reads the key of the final member, which works because ordered_json iterates in insertion
      // order.
      EXPECT_EQ(std::prev(body.end()).key(), "thinking");  // last member
    }
  }
}

// One row of the table below. On success kind is not looked at, and success rows hold Unknown as a
// filler; usage is compared in both outcomes, against the reply or against the counts kept on the
// error.
struct ChatCase {
  const char* name;
  Reply reply;
  Kind kind;
  std::string text;  // the error's text, or the reply text on success
  types::TokenUsage usage = {};
};

TEST(OpenAiChat, ReplyAndFailureTable) {
  // The switch from x to y at 190 makes the cut visible: the first 200 characters are 190 x and 10
  // y, so a quote taken from the wrong place or with the wrong length would not match.
  const std::string long_body = std::string(190, 'x') + std::string(810, 'y');
  const std::string wide_body = std::string(300, 'a') + "题";
  std::string cjk_body;
  // Each character takes three bytes in UTF-8, so the body has 250 characters in 750 bytes. The
  // expected quote is 200 characters, or 600 bytes; a limit counted in bytes would stop after 66
  // whole characters.
  for (int i = 0; i < 250; ++i) cjk_body += "错";
  // Rows with both a finish reason and text check precedence in evaluate: a content filter
  // discards text that is present, and "length" gives a different kind for blank and for non-blank
  // text. The 400 rows cover the search for policy codes, with mixed case in one of them, and the
  // quoting of any other body.
  const ChatCase cases[] = {
      {"success keeps text untrimmed", Reply::json(replies::openai_chat("  答案 \n", "stop", 7, 9)), Kind::Unknown,
       "  答案 \n", {7, 9}},
      {"no usage", Reply::json(R"({"choices":[{"message":{"content":"ok"}}]})"), Kind::Unknown, "ok", {0, 0}},
      {"null usage and finish", Reply::json(R"({"choices":[{"message":{"content":"ok"},"finish_reason":null}],"usage":null})"),
       Kind::Unknown, "ok", {0, 0}},
      {"second choice ignored", Reply::json(R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})"),
       Kind::Unknown, "a", {0, 0}},
      {"empty choices", Reply::json(R"({"choices":[]})"), Kind::Unknown, "响应缺 choices"},
      {"content filter with text", Reply::json(replies::openai_chat("text", "content_filter")), Kind::ContentFiltered, ""},
      {"blank and length", Reply::json(replies::openai_chat("  ", "length", 11, 4096)), Kind::EmptyResponse,
       "模型在生成正文前耗尽输出额度；请降低单窗口大小或换用非推理模型", {11, 4096}},
      {"blank and stop", Reply::json(replies::openai_chat(" \n", "stop", 2, 1)), Kind::EmptyResponse,
       "provider 返回空正文；本次调用未产出可导入内容", {2, 1}},
      {"null content", Reply::json(R"({"choices":[{"message":{"content":null},"finish_reason":"stop"}]})"),
       Kind::EmptyResponse, "provider 返回空正文；本次调用未产出可导入内容", {0, 0}},
      {"truncated", Reply::json(replies::openai_chat("half", "length", 5, 6)), Kind::OutputTruncated, "", {5, 6}},
      {"400 content policy", Reply::json(R"({"error":{"code":"Content_Filter"}})", 400), Kind::ContentFiltered, ""},
      {"400 data inspection", Reply::json(R"({"error":{"code":"data_inspection_failed"}})", 400), Kind::ContentFiltered,
       ""},
      {"400 other", Reply::text(long_body, 400), Kind::Unknown, "HTTP 400: " + long_body.substr(0, 200)},
      {"400 counts characters", Reply::text(cjk_body, 400), Kind::Unknown,
       "HTTP 400: " + cjk_body.substr(0, 200 * 3)},
      {"400 short", Reply::text(wide_body.substr(0, 10), 400), Kind::Unknown, "HTTP 400: aaaaaaaaaa"},
      {"401", Reply::json("{}", 401), Kind::Unauthorized, ""},
      {"403", Reply::json("{}", 403), Kind::Unauthorized, ""},
      {"402", Reply::json("{}", 402), Kind::QuotaExhausted, ""},
      {"429", Reply::json("{}", 429), Kind::RateLimited, ""},
      {"503", Reply::json("{}", 503), Kind::ServerError, ""},
      {"404", Reply::json("{}", 404), Kind::Unknown, "HTTP 404"},
  };
  Fake fake(Family::OpenAiCompatible);
  for (const ChatCase& c : cases) {
    // Each row scripts one reply and makes one call, so the same fake can serve the whole table
    // without replies carrying over.
    fake.script("/chat/completions", {c.reply});
    auto r = invoke(request(), "sk-1", fake.base_url());
    if (r) {
      EXPECT_EQ(r->text, c.text) << c.name;
      EXPECT_EQ(r->usage, c.usage) << c.name;
      continue;
    }
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    // Checked for every failure, so rows without usage also prove that the counts on the error
    // stay at zero.
    EXPECT_EQ(r.error().input_tokens, c.usage.input_tokens) << c.name;
    EXPECT_EQ(r.error().output_tokens, c.usage.output_tokens) << c.name;
  }
}

// Every body arrives with a success status, so the failure has to come from reading the JSON and
// not from status mapping.
TEST(OpenAiChat, UnreadableReplies) {
  Fake fake(Family::OpenAiCompatible);
  // The bodies cover, among others, text after a complete document, a repeated "choices" member, a
  // choice without "message" and an empty body. The counts tried are null, -1, 1.5 and 4294967296,
  // which is one more than a 32-bit unsigned field can hold.
  for (const char* body : {"not json", R"({"choices":[{"message":{}}]} x)", R"({"usage":{}})",
                           R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":null}})",
                           R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":-1}})",
                           R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1.5}})",
                           R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":4294967296}})",
                           R"({"choices":[],"choices":[]})", R"({"choices":[{"finish_reason":"stop"}]})", ""}) {
    fake.script("/chat/completions", {Reply::json(body)});
    auto r = invoke(request(), "sk-1", fake.base_url());
    // Asserts rather than expects, because the next lines read error(), which a successful result
    // does not have.
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, Kind::Unknown) << body;
    // Compares the prefix alone, as the rest of the message is the JSON reader's own wording.
    EXPECT_THAT(r.error().text, StartsWith("解析 OpenAI-compatible 响应失败：")) << body;
  }
}

TEST(OpenAiClient, RefusedKeysSendNothing) {
  Fake fake(Family::OpenAiCompatible);
  // Covers no key, a blank key and a line break inside the key. The break is refused here, while
  // one at the end is trimmed away in the request test above; inside a header value it could end
  // the line early.
  for (std::optional<std::string_view> key : {std::optional<std::string_view>{}, std::optional<std::string_view>{"  "},
                                              std::optional<std::string_view>{"sk\n1"}}) {
    EXPECT_EQ(invoke(request(), key, fake.base_url()).error().kind, Kind::Unauthorized);
    types::EmbeddingRequest e{.provider = Provider::of(Provider::Kind::OpenAi), .model = "m", .input = {"a"}};
    EXPECT_EQ(embed(e, key, fake.base_url()).error().kind, Kind::Unauthorized);
    EXPECT_EQ(list_models(key, fake.base_url()).error().kind, Kind::Unauthorized);
    EXPECT_EQ(ping(key, fake.base_url()).error().kind, Kind::Unauthorized);
  }
  // The fake has been reachable all along, so a count of zero after twelve calls (three keys, four
  // operations) shows that the key is checked before any connection is used.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(OpenAiEmbed, RequestAndReplies) {
  Fake fake(Family::OpenAiCompatible);
  // The components are sums of powers of two, so they pass through JSON and float unchanged and
  // can be compared for exact equality.
  fake.embedding_table({{"甲", {1.0f, 0.5f}}, {"乙", {0.25f, -2.0f}}});
  types::EmbeddingRequest e{.provider = Provider::of(Provider::Kind::Qwen), .model = "text-embedding-v3", .input = {"甲", "乙"}};
  // This base has a path but no version, so the request must go to
  // "/compatible-mode/v1/embeddings".
  auto r = embed(e, "sk-1", fake.base_url() + "/compatible-mode");
  ASSERT_TRUE(r) << r.error().display_zh();
  EXPECT_EQ(r->vectors, (std::vector<std::vector<float>>{{1.0f, 0.5f}, {0.25f, -2.0f}}));
  // The input count comes from the fake's reply; the output count stays 0 because the embedding
  // reader has no such field.
  EXPECT_EQ(r->usage, (types::TokenUsage{4, 0}));
  auto seen = fake.requests().at(0);
  EXPECT_EQ(seen.target, "/compatible-mode/v1/embeddings");
  // Both texts travel in a single request, in the order given.
  EXPECT_EQ(seen.body, "{\n  \"model\": \"text-embedding-v3\",\n  \"input\": [\n    \"甲\",\n    \"乙\"\n  ]\n}");
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");

  struct Case {
    Reply reply;
    std::string text;  // empty: success with the vectors in array order
  };
  const std::string body_401 = R"({"error":{"message":"bad key"}})";
  // In the first row the "index" values run 2, 1, 0, yet the vectors are expected as they stand in
  // the array: 3, 2, 1. The status rows are expected as Unknown with the body quoted, and "busy"
  // shows that this body need not be JSON.
  const Case cases[] = {
      {Reply::json(R"({"data":[{"index":2,"embedding":[3]},{"index":1,"embedding":[2]},{"index":0,"embedding":[1]}]})"),
       ""},
      {Reply::json(R"({"data":[{"embedding":[1]},{"embedding":[2]}]})"), "embedding 数量不匹配：期望 3，实际 2"},
      {Reply::json(body_401, 401), "HTTP 401: " + body_401},
      {Reply::json("busy", 429), "HTTP 429: busy"},
      {Reply::json(R"({"data":null})"), "解析 embedding 响应失败：json: "},
      {Reply::json(R"({"data":[{"embedding":["x"]}]})"), "解析 embedding 响应失败：json: "},
      {Reply::json(R"({"usage":{"prompt_tokens":1}})"), "解析 embedding 响应失败：json: "},
  };
  // Three inputs match the three vectors of the first row and make the two vectors of the second
  // row a mismatch.
  types::EmbeddingRequest three{.provider = Provider::of(Provider::Kind::OpenAi), .model = "m", .input = {"a", "b", "c"}};
  for (const Case& c : cases) {
    fake.script("/embeddings", {c.reply});
    auto got = embed(three, "sk-1", fake.base_url());
    if (c.text.empty()) {
      ASSERT_TRUE(got) << got.error().display_zh();
      EXPECT_EQ(got->vectors, (std::vector<std::vector<float>>{{3}, {2}, {1}}));
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind, Kind::Unknown);
    EXPECT_THAT(got.error().text, StartsWith(c.text));
    // Expectations ending in "json: " are just the start of a message whose remainder belongs to
    // the JSON reader; the others are complete and must match exactly.
    if (!c.text.ends_with("json: ")) {
      EXPECT_EQ(got.error().text, c.text);
    }
  }
}

TEST(OpenAiModels, ListAndPing) {
  Fake fake(Family::OpenAiCompatible);
  // The blank id must vanish, the second "a" must remain, and the extra "object" member must not
  // disturb the reader.
  fake.script("/models", {Reply::json(R"({"data":[{"id":"a"},{"id":"  "},{"id":"b"},{"id":"a"}],"object":"list"})")});
  auto models = list_models("sk-1 ", fake.base_url());
  ASSERT_TRUE(models) << models.error().display_zh();
  EXPECT_EQ(*models, (std::vector<types::RemoteModel>{{"a", std::nullopt}, {"b", std::nullopt}, {"a", std::nullopt}}));
  auto seen = fake.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/models");
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-1");
  // A GET is not built by keyed_post, so it carries the key but no content type.
  EXPECT_FALSE(seen.header("Content-Type"));
  EXPECT_TRUE(seen.body.empty());

  // An absent "data" is an empty list, whereas the null in the loop below is an error.
  fake.script("/models", {Reply::json("{}")});
  EXPECT_TRUE(list_models("sk-1", fake.base_url())->empty());
  for (const char* bad : {R"({"data":[{"name":"x"}]})", R"({"data":null})", "[]"}) {
    fake.script("/models", {Reply::json(bad)});
    auto r = list_models("sk-1", fake.base_url());
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().text, StartsWith("解析 /models 响应失败：")) << bad;
  }
  // Two replies for two calls, used in order: 401 is mapped to a kind of its own, and 404 becomes
  // Unknown with the status as text.
  fake.script("/models", {Reply::json("{}", 401), Reply::json("{}", 404)});
  EXPECT_EQ(list_models("sk-1", fake.base_url()).error().kind, Kind::Unauthorized);
  EXPECT_EQ(list_models("sk-1", fake.base_url()).error().text, "HTTP 404");

  // One reply for each of the three pings below. The first has a success status and a body that is
  // not JSON, which ping must accept because it does not read the body.
  fake.script("/models", {Reply::json("not even json", 203), Reply::json("{}", 401), Reply::json("{}", 500)});
  // Drops the requests recorded by the list calls, so that index 0 below is the first ping.
  fake.clear_requests();
  EXPECT_TRUE(ping("\tsk-2", fake.base_url() + "/v1"));
  auto pinged = fake.requests().at(0);
  EXPECT_EQ(pinged.method, "GET");
  EXPECT_EQ(pinged.target, "/v1/models");
  EXPECT_EQ(pinged.header("Authorization"), "Bearer sk-2");
  EXPECT_TRUE(pinged.body.empty());
  EXPECT_EQ(ping("sk-1", fake.base_url()).error().kind, Kind::Unauthorized);
  EXPECT_EQ(ping("sk-1", fake.base_url()).error().kind, Kind::ServerError);
}

TEST(OpenAiClient, ReplyLimitIsTenMebibytes) {
  Fake fake(Family::OpenAiCompatible);
  const std::string head = R"({"choices":[{"message":{"content":")";
  const std::string tail = R"("}}]})";
  // Fills the content so that the entire document, not just the text, is exactly kReplyLimit bytes
  // long.
  std::string exact = head + std::string(kReplyLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kReplyLimit);
  // The second body has one extra space at the end. Trailing whitespace is still valid JSON, so
  // nothing but its size can make that call fail.
  fake.script("/chat/completions", {Reply::json(exact), Reply::json(exact + " ")});
  auto fits = invoke(request(), "sk-1", fake.base_url());
  ASSERT_TRUE(fits) << fits.error().display_zh();
  EXPECT_EQ(fits->text.size(), kReplyLimit - head.size() - tail.size());
  auto over = invoke(request(), "sk-1", fake.base_url());
  ASSERT_FALSE(over);
  // The limit is hit while the body is being read, so the error comes from the transport mapping
  // and not from the parser, which would give Unknown.
  EXPECT_EQ(over.error().kind, Kind::Network);

  fake.script("/embeddings", {Reply::json(exact + " ")});
  types::EmbeddingRequest e{.provider = Provider::of(Provider::Kind::OpenAi), .model = "m", .input = {"a"}};
  EXPECT_THAT(embed(e, "sk-1", fake.base_url()).error().text, StartsWith("解析 embedding 响应失败：json: "));
}

// Both halves expect Network: a connection that cannot be made, and a redirect that the agent
// refuses to follow to another host or port.
TEST(OpenAiClient, ClosedPortAndRedirectAway) {
  auto refused = invoke(request(), "sk-1", provider_fakes::closed_port_base());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Network);
  EXPECT_FALSE(refused.error().text.empty());

  Fake elsewhere(Family::OpenAiCompatible);
  Fake home(Family::OpenAiCompatible);
  // A 307 tells the client to repeat the POST with its body, and the 302 below does the same job
  // for a GET, so both kinds of request are tried.
  home.script("/chat/completions", {Reply::redirect(elsewhere.url("/v1/chat/completions"), 307)});
  home.script("/models", {Reply::redirect(elsewhere.url("/v1/models"), 302)});
  auto moved = invoke(request(), "sk-1", home.base_url());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, Kind::Network);
  EXPECT_EQ(list_models("sk-1", home.base_url()).error().kind, Kind::Network);
  // The second fake would have recorded any request that followed a redirect; zero shows that the
  // bearer key stayed with the first one.
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // A fixed base reached through a route: a redirect to the real host's
  // address would leave the fake; it is refused too.
  auto route = home.route("https://api.openai.example");
  // Scripted for one call only. The second call to the same base gets the fake's default answer
  // and succeeds, which shows that the route itself works and that the redirect alone caused the
  // first failure.
  home.script("/chat/completions", {Reply::redirect("https://api.elsewhere.example/v1/chat/completions", 308)});
  EXPECT_EQ(invoke(request(), "sk-1", "https://api.openai.example").error().kind, Kind::Network);
  EXPECT_TRUE(invoke(request(), "sk-1", "https://api.openai.example"));
}

// Tells the agents apart by time: with shortened limits, the same delay is survivable on the
// extraction agent and too long on the others.
TEST(OpenAiClient, AgentByPurposeAndStalledPeer) {
  testing::ScopedAgentTimeouts shortened(1s, 3s, 1s);
  Fake fake(Family::OpenAiCompatible);
  Reply slow = Reply::json(replies::openai_chat("late"));
  // 1.5 s lies between the 1 s and 3 s limits set above, so success or Timeout reveals which agent
  // carried the call. Limits and delays have to be changed together to keep that gap.
  slow.after(1500ms);
  // One slow reply for the Extract call, which must wait for it, and one for the Explain call,
  // which must give up.
  fake.script("/chat/completions", {slow, slow});
  auto extract = invoke(request(Purpose::Extract), "sk-1", fake.base_url());
  ASSERT_TRUE(extract) << extract.error().display_zh();
  EXPECT_EQ(extract->text, "late");
  auto explain = invoke(request(Purpose::Explain), "sk-1", fake.base_url());
  ASSERT_FALSE(explain);
  EXPECT_EQ(explain.error().kind, Kind::Timeout);

  Reply stalled = Reply::json(replies::openai_chat("never"));
  // The 2.5 s stall is again below 3 s, so Solve would get its answer if it were sent through the
  // extraction agent. A peer that goes quiet during the body must also be reported as Timeout.
  stalled.stall_body(2500ms);
  fake.script("/chat/completions", {stalled});
  EXPECT_EQ(invoke(request(Purpose::Solve), "sk-1", fake.base_url()).error().kind, Kind::Timeout);
  // The ping agent has a short limit of its own, so the same 1.5 s delay must end in Timeout here
  // too.
  fake.script("/models", {Reply::json("{}").after(1500ms)});
  EXPECT_EQ(ping("sk-1", fake.base_url()).error().kind, Kind::Timeout);
}

}  // namespace
}  // namespace lorvix::ai::providers::openai_compatible
