// Scripted fakes of the AI provider families, for every test that makes an AI
// call and for the interface's test host. No test ever calls a real provider.
//
// A Fake is a real HTTP server on 127.0.0.1 speaking one family's protocol:
//
//   provider_fakes::Fake openai(provider_fakes::Family::OpenAiCompatible);
//   openai.script("/chat/completions", {Reply::json(replies::openai_chat("hi")),
//                                       Reply::json(R"({"error":"x"})", 429)});
//   auto r = openai_compatible::invoke(request, "sk-1", openai.base_url());
//   EXPECT_EQ(openai.requests().back().header("Authorization"), "Bearer sk-1");
//
// - Answers: a request gets the next unused reply of the first script whose
//   path suffix its path (target without query) ends with; `script_any`
//   replies come before every path script. When its scripts are used up, the
//   family's default answers (a short success for each resource the family
//   serves, 404 for anything else); `always` replaces a default.
// - Replies chosen by the request body, for requests that arrive in any
//   order (windows split side by side): `script_body` and `always_body` match
//   a request whose body, as sent (JSON text: a line feed is \n), contains
//   the needle; they come after `script_any` and before the path scripts,
//   a body script's replies before the body's `always_body` reply.
// - `in_flight` counts the requests whose reply has not gone out yet (delays
//   included); `max_in_flight` is the most at once since the last
//   `clear_requests`.
// - Replies carry status, body, headers and two delays: `delay` before the
//   head (a slow peer) and `body_delay` between head and body (a stalled body).
// - Every request is recorded as it arrived: method, target, headers in
//   order, body.
// - Fixed bases (the built-in providers' hosts) reach a fake through
//   `route(base)`, which lives as long as the returned Route; configured
//   endpoints (local servers, custom providers) use `base_url()` directly.
// - `accept_keys` makes the fake refuse, with 401, requests whose credential
//   (the family's key header) is not one of the given keys.
// - `accept_models` makes it answer a chat request for any other model as
//   the family's service does: 404 with its "model not found" body.
// - The OpenAI-compatible and Zhipu embeddings resource answers one vector per
//   input text: the vector of `embedding_table` for that text, else a fixed
//   vector of kDefaultDimension derived from the text.
// - Tests shorten the provider agents' time-outs with
//   ai::providers::testing::ScopedAgentTimeouts (app/ai/providers/agents.hpp),
//   move the detection caches' clock with detect_cache::testing::ManualClock
//   (app/ai/detect_cache.hpp), keep to their own AI key service with
//   ai::testing::ScopedKeyService (app/ai/key_service.hpp) and count keychain
//   reads with keychain_testing::CountingKeychain (counting_keychain.hpp here).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/types.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/base/net/testing/test_http_server.hpp"

namespace lorvix::provider_fakes {

enum class Family { OpenAiCompatible, Anthropic, Gemini, Zhipu, Ollama, LmStudio };

inline constexpr std::size_t kDefaultDimension = 8;

struct Reply {
  int status = 200;
  std::string body;
  test_http_server::Headers headers;  // "Content-Type: application/json" is added unless one is given
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds body_delay{0};

  static Reply json(std::string body, int status = 200);
  static Reply json_of(const nlohmann::ordered_json& body, int status = 200);
  static Reply text(std::string body, int status = 200);
  static Reply redirect(std::string location, int status = 302);
  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Reply& stall_body(std::chrono::milliseconds d) {
    body_delay = d;
    return *this;
  }
};

struct Recorded {
  std::string method;
  std::string target;
  test_http_server::Headers headers;  // in arrival order, names as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // ASCII case-insensitive
  std::string path() const;                                        // target without its query
  // "Name: value" of the headers with these names, in arrival order.
  std::vector<std::string> headers_named(std::initializer_list<std::string_view> names) const;
};

class Fake {
 public:
  explicit Fake(Family family);
  ~Fake();
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  Family family() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  std::uint16_t port() const;

  Fake& script(std::string path_suffix, std::vector<Reply> replies);
  Fake& script_any(std::vector<Reply> replies);
  Fake& always(std::string path_suffix, Reply reply);
  Fake& script_body(std::string needle, std::vector<Reply> replies);
  Fake& always_body(std::string needle, Reply reply);
  Fake& accept_keys(std::set<std::string> keys);
  Fake& accept_models(std::set<std::string> models);
  Fake& embedding_table(std::map<std::string, std::vector<float>> table);
  // Every answer of the embeddings resource waits this long before its head.
  Fake& embedding_delay(std::chrono::milliseconds delay);

  std::vector<Recorded> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  std::size_t connections() const;  // TCP connections accepted so far
  std::size_t in_flight() const;
  std::size_t max_in_flight() const;

  // Sends requests for `fixed_base` (for example "https://api.openai.com") here.
  http_agent::testing::Route route(std::string fixed_base) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<test_http_server::Server> server_;
};

// A base URL on which nothing listens (a port just closed).
std::string closed_port_base();

// The vector the embeddings resource answers for a text not in the table.
std::vector<float> default_embedding(std::string_view text);

// A chat request with the required fields only: prompt "题目", purpose
// explain, no options.
ai::types::CallRequest chat_request(ai::types::Provider provider, std::string model = "m",
                                    ai::types::Purpose purpose = ai::types::Purpose::Explain);

// Bodies of typical replies of each family.
namespace replies {

std::string openai_chat(std::string_view text, std::string_view finish_reason = "stop", std::uint32_t prompt_tokens = 3,
                        std::uint32_t completion_tokens = 5);
std::string openai_models(const std::vector<std::string>& ids);
std::string openai_embeddings(const std::vector<std::vector<float>>& vectors, std::uint32_t prompt_tokens = 4);
std::string anthropic_message(std::string_view text, std::string_view stop_reason = "end_turn",
                              std::uint32_t input_tokens = 3, std::uint32_t output_tokens = 5);
std::string gemini_generate(std::string_view text, std::string_view finish_reason = "STOP",
                            std::uint32_t prompt_tokens = 3, std::uint32_t candidates_tokens = 5);
struct TagModel {
  std::string name;
  std::optional<std::string> parameter_size;  // no "details" when absent
};
std::string ollama_tags(const std::vector<TagModel>& models);
std::string ollama_chat(std::string_view text, std::uint32_t prompt_eval_count = 3, std::uint32_t eval_count = 5);
struct V0Model {
  std::string id;
  std::optional<std::string> type;
  std::optional<std::string> state;
};
std::string lmstudio_v0_models(const std::vector<V0Model>& models);

}  // namespace replies

}  // namespace lorvix::provider_fakes
