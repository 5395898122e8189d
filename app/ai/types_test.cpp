// The provider's JSON both ways and its identifiers, and the request readers
// with the strict reader's messages.
#include "app/ai/types.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lorvix::ai::types {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = Provider::Kind;

// Pins both texts of each built-in kind and reads the JSON back to an equal value. The two differ
// for some kinds: OpenAi is "open_ai" in JSON but "openai" as identifier, so neither may be
// derived from the other.
TEST(Provider, JsonAndIdentOfEveryKind) {
  struct Case {
    Kind kind;
    const char* json;
    const char* ident;
  };
  for (const Case& c : {Case{Kind::OpenAi, R"({"kind":"open_ai"})", "openai"},
                        {Kind::Anthropic, R"({"kind":"anthropic"})", "anthropic"},
                        {Kind::Gemini, R"({"kind":"gemini"})", "gemini"},
                        {Kind::DeepSeek, R"({"kind":"deep_seek"})", "deepseek"},
                        {Kind::Qwen, R"({"kind":"qwen"})", "qwen"},
                        {Kind::Zhipu, R"({"kind":"zhipu"})", "zhipu"},
                        {Kind::KimiCn, R"({"kind":"kimi_cn"})", "kimi_cn"},
                        {Kind::KimiIntl, R"({"kind":"kimi_intl"})", "kimi_intl"},
                        {Kind::MiLm, R"({"kind":"mi_lm"})", "milm"},
                        {Kind::Ollama, R"({"kind":"ollama"})", "ollama"},
                        {Kind::LmStudio, R"({"kind":"lm_studio"})", "lm_studio"}}) {
    Provider p = Provider::of(c.kind);
    // Compared as exact text, so spacing and key order count as well.
    EXPECT_EQ(nlohmann::ordered_json(p).dump(), c.json);
    EXPECT_EQ(p.ident(), c.ident);
    auto back = json_strict::read<Provider>(c.json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
  }
  Provider custom = Provider::custom("A B");
  EXPECT_EQ(nlohmann::ordered_json(custom).dump(), R"({"kind":"custom","name":"A B"})");
  // The name stands before the kind here: the reader has to hold it until the kind is known.
  EXPECT_EQ(*json_strict::read<Provider>(R"({"name":"A B","kind":"custom"})"), custom);
}

// Each row pins one rule of the slug: blanks at the ends and in a row each give a hyphen, brackets
// and the vertical tab vanish, and so do all bytes of a non-ASCII character, the wide space U+3000
// included. "A\r\n\fz" has three blanks and so gets three hyphens.
TEST(Provider, CustomSlugs) {
  struct Case {
    const char* name;
    const char* ident;
  };
  for (const Case& c : {Case{"My Provider", "custom:my-provider"},
                        {"GPT 4o (fast)", "custom:gpt-4o-fast"},
                        {" A_b ", "custom:-a_b-"},
                        {"智谱", "custom:unnamed"},
                        {"", "custom:unnamed"},
                        {"a  b", "custom:a--b"},
                        {"a-b", "custom:a-b"},
                        {"A\tB", "custom:a-b"},
                        {"x\vy", "custom:xy"},
                        {"a\u3000b\u00e9", "custom:ab"},
                        {"A\r\n\fz", "custom:a---z"}}) {
    EXPECT_EQ(Provider::custom(c.name).ident(), c.ident) << c.name;
  }
}

// The accepted forms come first: a null name on a built-in kind, an unknown key, and the array
// form with and without a name.
TEST(Provider, ReaderAcceptsAndRefuses) {
  EXPECT_EQ(*json_strict::read<Provider>(R"({"name":null,"kind":"open_ai"})"), Provider::of(Kind::OpenAi));
  EXPECT_EQ(*json_strict::read<Provider>(R"({"kind":"gemini","extra":[1]})"), Provider::of(Kind::Gemini));
  EXPECT_EQ(*json_strict::read<Provider>(R"(["custom","X"])"), Provider::custom("X"));
  EXPECT_EQ(*json_strict::read<Provider>(R"(["ollama",null])"), Provider::of(Kind::Ollama));
  // An empty name is read without error; the identifier falls back to "unnamed".
  EXPECT_EQ(json_strict::read<Provider>(R"({"kind":"custom","name":""})")->ident(), "custom:unnamed");

  struct Case {
    const char* json;
    const char* message;
  };
  // Whole messages are compared, position included. The column is that of the last character read
  // of the offending part: in the second case "x" covers columns 26 to 28, and a missing field is
  // reported at the closing brace.
  for (const Case& c : {
           Case{R"({"kind":"openai"})",
                "unknown variant `openai`, expected one of `open_ai`, `anthropic`, `gemini`, `deep_seek`, `qwen`, "
                "`zhipu`, `kimi_cn`, `kimi_intl`, `mi_lm`, `ollama`, `lm_studio`, `custom` at line 1 column 16"},
           {R"({"kind":"open_ai","name":"x"})", "invalid type: string \"x\", expected null at line 1 column 28"},
           {R"({"kind":"custom"})", "missing field `name` at line 1 column 17"},
           {R"({"kind":"custom","name":null})", "invalid type: null, expected a string at line 1 column 28"},
           {R"({"kind":"custom","name":7})", "invalid type: integer `7`, expected a string at line 1 column 25"},
           {R"({"name":"x"})", "missing field `kind` at line 1 column 12"},
           {R"({"kind":"qwen","kind":"qwen"})", "duplicate field `kind` at line 1 column 21"},
           {R"("open_ai")", "invalid type: string \"open_ai\", expected struct Provider at line 1 column 9"},
       }) {
    auto r = json_strict::read<Provider>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

// Both JSON forms are read, and the texts are matched with their case: "Extract" is unknown
// although "extract" is a purpose.
TEST(Purpose, TextsAndReader) {
  EXPECT_EQ(purpose_text(Purpose::Extract), "extract");
  EXPECT_EQ(purpose_text(Purpose::Tikz), "tikz");
  EXPECT_EQ(*json_strict::read<Purpose>(R"("classify")"), Purpose::Classify);
  EXPECT_EQ(*json_strict::read<Purpose>(R"({"solve":null})"), Purpose::Solve);
  EXPECT_THAT(json_strict::read<Purpose>(R"("Extract")").error().text(), StartsWith("unknown variant `Extract`"));
  EXPECT_THAT(json_strict::read<Purpose>(R"({"solve":1})").error().text(), HasSubstr("invalid type: integer `1`"));
  // The unknown key of an object gets the same kind of message as an unknown string.
  EXPECT_THAT(json_strict::read<Purpose>(R"({"nope":null})").error().text(), StartsWith("unknown variant `nope`"));
}

// Covers a request with all fields, one with just the required ones, and the refusals. Unknown
// keys are passed over both in the request and in the nested response_format.
TEST(CallRequest, ReadsRequiredAndOptionalFields) {
  auto r = json_strict::read<CallRequest>(R"({
    "provider": {"kind": "deep_seek"}, "model": "m", "prompt": "p", "purpose": "extract",
    "system_prompt": "", "temperature": 0.7, "max_tokens": 4096,
    "response_format": {"type": "json_object", "x": 1}, "qid_hash": "h", "unknown": true})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->provider, Provider::of(Kind::DeepSeek));
  // An empty system prompt counts as given: the optional holds "" and is not left unset.
  EXPECT_EQ(r->system_prompt, "");
  // The expected value needs the f suffix, since the nearest float to 0.7 differs from the double
  // 0.7.
  EXPECT_EQ(r->temperature, 0.7f);
  EXPECT_EQ(r->max_tokens, 4096u);
  EXPECT_EQ(r->response_format, ResponseFormat{});
  EXPECT_EQ(r->purpose, Purpose::Extract);
  EXPECT_EQ(r->qid_hash, "h");

  // Here temperature and response_format are null while max_tokens and system_prompt are absent;
  // both ways leave the optional without a value.
  auto minimal = json_strict::read<CallRequest>(
      R"({"provider":{"kind":"ollama"},"model":"m","prompt":"p","purpose":"explain","temperature":null,"response_format":null})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->temperature);
  EXPECT_FALSE(minimal->max_tokens);
  EXPECT_FALSE(minimal->response_format);
  EXPECT_FALSE(minimal->system_prompt);

  struct Case {
    const char* json;
    const char* message;
  };
  // A repeated key is an error even if the first one was fine, a negative max_tokens does not fit
  // the unsigned field, and an empty response_format does not fall back to the struct's default
  // type.
  for (const Case& c : {
           Case{R"({"provider":{"kind":"qwen"},"model":"m","prompt":"p"})", "missing field `purpose`"},
           {R"({"provider":{"kind":"qwen"},"model":"m","purpose":"solve"})", "missing field `prompt`"},
           {R"({"provider":{"kind":"qwen"},"model":"m","prompt":"p","purpose":"solve","model":"n"})",
            "duplicate field `model`"},
           {R"({"provider":{"kind":"qwen"},"model":"m","prompt":"p","purpose":"solve","max_tokens":-1})",
            "invalid value: integer `-1`, expected u32"},
           {R"({"provider":{"kind":"qwen"},"model":"m","prompt":"p","purpose":"solve","response_format":{"type":"text"}})",
            "unknown variant `text`, expected `json_object`"},
           {R"({"provider":{"kind":"qwen"},"model":"m","prompt":"p","purpose":"solve","response_format":{}})",
            "missing field `type`"},
       }) {
    auto bad = json_strict::read<CallRequest>(c.json);
    ASSERT_FALSE(bad) << c.json;
    // Just the start is compared, which leaves out the position at the end of the message.
    EXPECT_THAT(bad.error().text(), StartsWith(c.message)) << c.json;
  }
}

// Pins key order and the null written for a missing display name.
TEST(Records, Writers) {
  EXPECT_EQ(nlohmann::ordered_json(RemoteModel{.id = "m", .display_name = std::nullopt}).dump(),
            R"({"id":"m","display_name":null})");
  EXPECT_EQ(nlohmann::ordered_json(RemoteModel{.id = "m", .display_name = "M"}).dump(), R"({"id":"m","display_name":"M"})");
  // The cost is a double, so zero is written as 0.0 and not as 0.
  CallResponse r{.text = "t", .usage = {.input_tokens = 3, .output_tokens = 4}, .cost_cny = 0};
  EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"text":"t","usage":{"input_tokens":3,"output_tokens":4},"cost_cny":0.0})");
}

}  // namespace
}  // namespace lorvix::ai::types
