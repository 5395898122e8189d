// The Gemini client against its fake: body bytes, the trimmed key header,
// the model in the path, the 400 envelope, the status table, the candidate
// rules and unreadable replies.
#include "app/ai/providers/gemini.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/bases.hpp"
#include "app/ai/testing/provider_fakes.hpp"

namespace lorvix::ai::providers::gemini {
namespace {

using error::AiError;
using provider_fakes::Family;
using provider_fakes::Fake;
using provider_fakes::Reply;
using types::CallRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = AiError::Kind;

// The default model is the one spelled into the fixture's path constant, so the two change
// together. The tests compare the prompt that chat_request fills in as "题目".
CallRequest request(std::string model = "gemini-2.5-flash") {
  return provider_fakes::chat_request(types::Provider::of(types::Provider::Kind::Gemini), std::move(model),
                                      types::Purpose::Extract);
}

// Each test gets a new fixture and with it a new fake, so request counts and recorded requests
// start from nothing in every test.
class Gemini : public ::testing::Test {
 protected:
  Fake fake{Family::Gemini};
  // Built from the fake, so it must be declared after it. Members are destroyed in reverse order,
  // which takes the route down while the fake still exists.
  http_agent::testing::Route route = fake.route("https://generativelanguage.googleapis.com");
  const std::string path = "/v1beta/models/gemini-2.5-flash:generateContent";

  // Scripts one reply, then makes one plain call with a good key, so the outcome depends on the
  // reply alone. The script is keyed by the method suffix, not the whole path.
  Result<types::CallResponse, AiError> answer(Reply reply) {
    fake.script(":generateContent", {std::move(reply)});
    return invoke(request(), "sk-g");
  }
  // Parsing and dumping again drops the indentation, while ordered_json keeps the keys as they
  // were sent. Comparisons through this helper therefore still check field order.
  std::string last_body() const { return nlohmann::ordered_json::parse(fake.requests().back().body).dump(); }
};

TEST_F(Gemini, RequestBytesAndHeaders) {
  // The fixture spells the origin and the path separately. This ties both to the base constant, so
  // a changed base stops the test here and not at a confusing target mismatch.
  ASSERT_EQ(bases::kGemini, "https://generativelanguage.googleapis.com/v1beta");
  CallRequest full = request();
  full.system_prompt = "你是老师";
  // A float 0.2 widened plainly to double would print as 0.20000000298023224. The expected body
  // asks for 0.2.
  full.temperature = 0.2f;
  full.max_tokens = 512;
  // Set only to show that it leaves no trace: the expected body has no field for it.
  full.response_format = types::ResponseFormat{};
  // The blank before the key and the tab after it must be gone from the header compared below.
  auto r = invoke(full, " sk-g\t");
  ASSERT_TRUE(r) << r.error().display_zh();
  EXPECT_EQ(r->text, "fake reply");
  // These counts and the text above come from the fake's own default reply, as nothing was
  // scripted.
  EXPECT_EQ(r->usage, (types::TokenUsage{3, 5}));
  auto seen = fake.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, path);
  EXPECT_EQ(seen.body,
            "{\n"
            "  \"systemInstruction\": {\n"
            "    \"parts\": [\n"
            "      {\n"
            "        \"text\": \"你是老师\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"contents\": [\n"
            "    {\n"
            "      \"parts\": [\n"
            "        {\n"
            "          \"text\": \"题目\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"generationConfig\": {\n"
            "    \"temperature\": 0.2,\n"
            "    \"maxOutputTokens\": 512\n"
            "  }\n"
            "}");
  // Authorization is asked for so that its absence is checked too: three names go in, two headers
  // come back.
  EXPECT_EQ(seen.headers_named({"x-goog-api-key", "Content-Type", "Authorization"}),
            (std::vector<std::string>{"x-goog-api-key: sk-g", "Content-Type: application/json"}));

  // With no options set, neither systemInstruction nor generationConfig may appear, not even as an
  // empty object.
  ASSERT_TRUE(invoke(request(), "sk-g"));
  EXPECT_EQ(last_body(), R"({"contents":[{"parts":[{"text":"题目"}]}]})");
  // Zero and the empty string are values that were set, so both are sent. Only an unset option is
  // left out, as temperature is here.
  CallRequest partial = request();
  partial.max_tokens = 0;
  partial.system_prompt = "";
  ASSERT_TRUE(invoke(partial, "sk-g"));
  EXPECT_EQ(last_body(),
            R"({"systemInstruction":{"parts":[{"text":""}]},"contents":[{"parts":[{"text":"题目"}]}],"generationConfig":{"maxOutputTokens":0}})");

  // The first key is empty once trimmed. The second holds a control character: the escape ends
  // before "g", which is no hex digit, so the bytes are s, k, 0x01, g. Both are refused as a bad
  // key before anything is sent.
  for (const char* key : {"   ", "sk\x01g"}) EXPECT_EQ(invoke(request(), key).error().kind, Kind::Unauthorized);
  CallRequest broken = request();
  broken.prompt = "\xff";  // not UTF-8: no body can be written
  EXPECT_EQ(invoke(broken, "sk-g").error().kind, Kind::Network);
  EXPECT_EQ(invoke(request(), std::nullopt).error().kind, Kind::Unauthorized);
  // Three calls got through: full, plain and partial. The two bad keys, the unwritable prompt and
  // the absent key must not have reached the server.
  EXPECT_EQ(fake.request_count(), 3u);
}

TEST_F(Gemini, ModelGoesIntoThePathEncodedButForSlashes) {
  struct Case {
    const char* model;
    const char* target;
  };
  // Letters, digits, "-", "_", ".", "~" and the slash stay as they are, other bytes become %XX:
  // "?" gives %3F, "%" gives %25, and 模 gives its three UTF-8 bytes, %E6%A8%A1. A bare "?" or "#"
  // would end the path before ":generateContent". Only the first entry names Case; that fixes the
  // element type for the bare braces after it.
  for (const Case& c : {Case{"tunedModels/my-model_1.0~x", "/v1beta/models/tunedModels/my-model_1.0~x:generateContent"},
                        {"m?alt=sse#f", "/v1beta/models/m%3Falt%3Dsse%23f:generateContent"},
                        {"50% off model", "/v1beta/models/50%25%20off%20model:generateContent"},
                        {"模型", "/v1beta/models/%E6%A8%A1%E5%9E%8B:generateContent"}}) {
    ASSERT_TRUE(invoke(request(c.model), "sk-g")) << c.model;
    EXPECT_EQ(fake.requests().back().target, c.target);
  }
}

TEST_F(Gemini, RefusalsAndStatuses) {
  struct Case {
    Reply reply;
    Kind kind;
    std::string text;
  };
  // A 400 counts as Unauthorized only when the status is INVALID_ARGUMENT and the message speaks
  // of the API key; either one alone stays Unknown and keeps the message. A readable envelope
  // without a message gives an empty text, while an unreadable one, a null error included, gives
  // "HTTP 400". The last row carries a good candidate under a 404 and must fail all the same: the
  // status decides before the body is read.
  const Case cases[] = {
      {Reply::json("{}", 400), Kind::Unknown, ""},
      {Reply::json(R"({"error":{"code":400,"message":"API Key not found. Please pass a valid API KEY.","status":"INVALID_ARGUMENT"}})", 400),
       Kind::Unauthorized, ""},
      {Reply::json(R"({"error":{"message":"bad api key","status":"PERMISSION_DENIED"}})", 400), Kind::Unknown, "bad api key"},
      {Reply::json(R"({"error":{"message":"Invalid JSON payload","status":"INVALID_ARGUMENT"}})", 400), Kind::Unknown,
       "Invalid JSON payload"},
      {Reply::json(R"({"error":{"status":"INVALID_ARGUMENT"}})", 400), Kind::Unknown, ""},
      {Reply::text("upstream says no", 400), Kind::Unknown, "HTTP 400"},
      {Reply::json(R"({"error":null})", 400), Kind::Unknown, "HTTP 400"},
      {Reply::json(R"({"error":{"message":"a"}} x)", 400), Kind::Unknown, "HTTP 400"},
      {Reply::json("", 400), Kind::Unknown, "HTTP 400"},
      {Reply::json("{}", 401), Kind::Unauthorized, ""},
      {Reply::json("{}", 403), Kind::Unauthorized, ""},
      {Reply::json("{}", 402), Kind::QuotaExhausted, ""},
      {Reply::json("{}", 429), Kind::RateLimited, ""},
      {Reply::json("{}", 500), Kind::ServerError, ""},
      {Reply::json(R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", 404), Kind::Unknown, "HTTP 404"},
  };
  for (const Case& c : cases) {
    auto r = answer(c.reply);
    ASSERT_FALSE(r) << c.reply.status << " " << c.reply.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.reply.body;
    EXPECT_EQ(r.error().text, c.text) << c.reply.body;
  }
}

TEST_F(Gemini, CandidateRules) {
  struct Case {
    const char* body;
    Kind kind;         // on failure
    std::string text;  // the reply's text, or the error's
    types::TokenUsage usage = {};
    bool ok = false;
  };
  // A blockReason counts only when there is no candidate: even an empty one then means filtered, a
  // null one counts as absent, and beside a candidate "SAFETY" is ignored. Only the first
  // candidate is read, so "later" in the second does not help. Its part texts are joined, "a" and
  // "b" to "ab", with missing or null texts adding nothing. MAX_TOKENS keeps the text, a SAFETY
  // finish drops it. A missing token count reads as 0.
  const Case cases[] = {
      {"{}", Kind::Unknown, "Gemini 响应无 candidates"},
      {R"({"candidates":null})", Kind::Unknown, "解析 Gemini 响应失败：json: "},
      {R"({"promptFeedback":{"blockReason":""}})", Kind::ContentFiltered, ""},
      {R"({"candidates":[],"promptFeedback":{"blockReason":"OTHER"}})", Kind::ContentFiltered, ""},
      {R"({"promptFeedback":{"blockReason":null}})", Kind::Unknown, "Gemini 响应无 candidates"},
      {R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}],"promptFeedback":{"blockReason":"SAFETY"}})", Kind::Unknown,
       "ok", {0, 0}, true},
      {R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"SAFETY"}]})", Kind::ContentFiltered, ""},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{},{"text":"b"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":2}})",
       Kind::Unknown, "ab", {8, 2}, true},
      {R"({"candidates":[{"content":{"parts":[{"text":""},{"text":null}]}}]})", Kind::Unknown, "Gemini 响应无 text 内容"},
      {R"({"candidates":[{"finishReason":"STOP"},{"content":{"parts":[{"text":"later"}]}}]})", Kind::Unknown,
       "Gemini 响应无 text 内容"},
      {R"({"candidates":[{"content":{}}]})", Kind::Unknown, "Gemini 响应无 text 内容"},
      {R"({"candidates":[{"content":{"parts":[{"text":"u"}]}}],"usageMetadata":{"promptTokenCount":5}})", Kind::Unknown,
       "u", {5, 0}, true},
  };
  for (const Case& c : cases) {
    auto r = answer(Reply::json(c.body));
    if (c.ok) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().display_zh();
      EXPECT_EQ(r->text, c.text) << c.body;
      EXPECT_EQ(r->usage, c.usage) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    // The row with null candidates ends in the reader's own wording, so only the fixed prefix is
    // compared. The other rows must match in full.
    if (c.text.ends_with("json: ")) {
      EXPECT_THAT(r.error().text, StartsWith(c.text)) << c.body;
    } else {
      EXPECT_EQ(r.error().text, c.text) << c.body;
    }
  }
}

TEST_F(Gemini, UnreadableReplies) {
  const std::string prefix = "解析 Gemini 响应失败：json: ";
  struct Case {
    std::string body;
    const char* names;  // what the message must mention
  };
  const std::string head = R"({"candidates":[{"content":{"parts":[{"text":")";
  const std::string tail = R"("}]}}]})";
  // The last body is one byte over the limit: head and tail are taken off kReplyLimit, and one
  // more "x" is added than would fit. It is otherwise good JSON, so only its size can fail it. Its
  // empty name matches any message, leaving just the prefix to check.
  const Case cases[] = {
      {R"({"candidates":[]} {})", "trailing characters"},
      {R"({"candidates":[],"candidates":[]})", "duplicate field `candidates`"},
      {R"({"candidates":[7]})", "struct Candidate"},
      {R"({"candidates":[{"content":[]}]})", "struct CandidateContent"},
      {R"({"candidates":[{"content":{"parts":["a"]}}]})", "struct ResponsePart"},
      {R"({"candidates":[],"usageMetadata":{"promptTokenCount":-1}})", "u32"},
      {R"({"promptFeedback":3})", "struct PromptFeedback"},
      {"[]", "struct GenerateResponse"},
      {head + std::string(kReplyLimit - head.size() - tail.size() + 1, 'x') + tail, ""},
  };
  // Bodies are cut to 80 bytes in the failure output because the oversized one would flood it.
  for (const Case& c : cases) {
    auto r = answer(Reply::json(c.body));
    ASSERT_FALSE(r) << c.body.substr(0, 80);
    EXPECT_EQ(r.error().kind, Kind::Unknown);
    EXPECT_THAT(r.error().text, StartsWith(prefix)) << c.body.substr(0, 80);
    EXPECT_THAT(r.error().text, HasSubstr(c.names)) << c.body.substr(0, 80);
  }
}

TEST(GeminiModelsListEntry, Record) {
  // "version" has no member in the record and must not make the read fail.
  auto full = json_strict::read<ModelsListEntry>(
      R"({"name":"models/g","displayName":"G","supportedGenerationMethods":["generateContent"],"version":"1"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, "models/g");
  EXPECT_EQ(full->display_name, "G");
  EXPECT_EQ(full->supported_generation_methods, (std::vector<std::string>{"generateContent"}));
  // A null display name reads as absent, and a missing method list as an empty one. Only the name
  // is required, as the next checks show.
  auto bare = json_strict::read<ModelsListEntry>(R"({"name":"models/h","displayName":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->display_name);
  EXPECT_TRUE(bare->supported_generation_methods.empty());
  EXPECT_THAT(json_strict::read<ModelsListEntry>("{}").error().text(), StartsWith("missing field `name`"));
  EXPECT_THAT(json_strict::read<ModelsListEntry>("[]").error().text(), HasSubstr("struct ModelsListEntry"));
}

}  // namespace
}  // namespace lorvix::ai::providers::gemini
