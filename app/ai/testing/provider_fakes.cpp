// The fakes: one test server per fake, a handler that records the request,
// checks the credential, takes the next scripted reply or the family default.
#include "app/ai/testing/provider_fakes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/base/ascii.hpp"
#include "core/base/siphash.hpp"

namespace lorvix::provider_fakes {

using nlohmann::ordered_json;
namespace ths = test_http_server;

// Serves scripted HTTP replies: the server's handler passes each request to State::answer, which
// records it and picks a reply under one mutex. The order is credential check, model check,
// script_any queue, body matches, path scripts, and last family_default, where always replies
// precede the built-in ones. The configuring methods take the same mutex, so a test may add
// replies while requests arrive. State is shared by the Fake, the handler and the on_send
// callbacks, so it lives until the last of them is gone. The functions in replies only build JSON
// bodies and touch no state.
struct Fake::State {
  explicit State(Family f) : family(f) {}

  // Never changes after construction, so Fake::family() reads it without the lock.
  const Family family;
  mutable std::mutex mu;  // guards everything below; server threads and the test
  std::vector<Recorded> recorded;
  std::deque<Reply> any;
  // A vector of pairs rather than a map, because the order of registration decides which of
  // several matching suffixes is tried first.
  std::vector<std::pair<std::string, std::deque<Reply>>> scripts;
  // Searched from the front and not used up, so the first matching entry wins and a later one for
  // the same suffix is not reached.
  std::vector<std::pair<std::string, Reply>> always;
  std::vector<std::pair<std::string, std::deque<Reply>>> body_scripts;
  std::vector<std::pair<std::string, Reply>> body_always;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  // An empty set turns the credential check off, and requests without any credential pass too.
  std::set<std::string> keys;
  // An empty set turns the model check off.
  std::set<std::string> models;
  std::map<std::string, std::vector<float>> embeddings;
  std::chrono::milliseconds embeddings_delay{0};

  // The functions below take no lock themselves: answer holds mu while it calls them, and
  // std::mutex must not be locked twice by one thread.
  ths::Response answer(const ths::Request& in);
  std::optional<Reply> by_body(const Recorded& r);
  std::optional<std::string> credential(const Recorded& r) const;
  std::optional<Reply> unknown_model(const Recorded& r) const;
  Reply family_default(const Recorded& r) const;
  Reply embeddings_reply(const Recorded& r) const;
};

namespace {

ths::Response to_server(Reply r) {
  ths::Response out;
  out.status = r.status;
  out.headers = std::move(r.headers);
  bool typed = false;
  // Header names are compared without regard to case, so a reply that brings its own
  // "content-type" does not get a second one.
  for (const auto& [k, v] : out.headers) typed = typed || ascii::iequals(k, "Content-Type");
  if (!typed) out.headers.emplace_back("Content-Type", "application/json");
  out.body = std::move(r.body);
  out.delay = r.delay;
  out.body_delay = r.body_delay;
  return out;
}

Reply not_found() { return Reply::json(R"({"error":{"message":"not found"}})", 404); }

}  // namespace

// Sets no Content-Type; to_server adds the JSON one when the reply goes out. This lets text()
// build on this function and name its own type.
Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::json_of(const ordered_json& body, int status) { return json(body.dump(), status); }

Reply Reply::text(std::string body, int status) {
  Reply r = json(std::move(body), status);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  // The body is empty, yet the reply still goes out as application/json, since Location is the
  // only header set here.
  Reply r = json("", status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Returns the first match when a header was sent more than once; headers_named shows the repeats.
std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return v;
  return std::nullopt;
}

// Without a '?' find gives npos and substr keeps the whole target; "/v1/models?limit=5" becomes
// "/v1/models".
std::string Recorded::path() const { return target.substr(0, target.find('?')); }

std::vector<std::string> Recorded::headers_named(std::initializer_list<std::string_view> names) const {
  std::vector<std::string> out;
  // The headers form the outer loop, so the result follows arrival order and not the order of
  // names.
  for (const auto& [k, v] : headers)
    for (std::string_view n : names)
      if (ascii::iequals(k, n)) out.push_back(k + ": " + v);
  return out;
}

std::optional<std::string> Fake::State::credential(const Recorded& r) const {
  if (family == Family::Anthropic) return r.header("x-api-key");
  if (family == Family::Gemini) return r.header("x-goog-api-key");
  // The remaining families share the bearer scheme. The prefix is matched exactly, with its
  // capital B and one space, and its 7 characters are cut off: "Bearer sk-1" gives "sk-1".
  auto auth = r.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return auth->substr(7);
}

// Returns the family's 404 for a model outside the accepted set, and nullopt when the request may
// go on. Requests from which no model can be read, such as a body that is not JSON, also go on to
// the scripts and defaults.
std::optional<Reply> Fake::State::unknown_model(const Recorded& r) const {
  if (models.empty() || r.method != "POST") return std::nullopt;
  const std::string path = r.path();
  std::string model;
  if (family == Family::Gemini) {
    // POST …/models/<model>:generateContent
    const auto slash = path.rfind("/models/"), colon = path.rfind(':');
    if (slash == std::string::npos || colon == std::string::npos || colon < slash) return std::nullopt;
    // The 8 is the length of "/models/". In "/v1beta/models/gemini-x:generateContent" the slash is
    // at 7 and the colon at 23, so 8 characters from 15 give "gemini-x". "/models/" holds no
    // colon, so a colon after the slash is at least 8 further on and the length cannot drop below
    // zero.
    model = path.substr(slash + 8, colon - slash - 8);
  } else {
    // Only chat resources are checked; embeddings and other POST requests pass whatever model they
    // name.
    if (!path.ends_with("/chat/completions") && !path.ends_with("/messages") && path != "/api/chat")
      return std::nullopt;
    try {
      // A JSON object without "model" yields an empty name, which is then refused like any other
      // name outside the set. A "model" that is not a string throws and ends in the catch below.
      model = nlohmann::json::parse(r.body).value("model", std::string());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (models.contains(model)) return std::nullopt;
  switch (family) {
    case Family::Anthropic:
      return Reply::json_of(
          ordered_json{{"type", "error"}, {"error", {{"type", "not_found_error"}, {"message", "model: " + model}}}}, 404);
    case Family::Gemini:
      return Reply::json_of(ordered_json{{"error",
                                          {{"code", 404},
                                           {"message", "models/" + model + " is not found for API version v1beta"},
                                           {"status", "NOT_FOUND"}}}},
                            404);
    default:
      return Reply::json_of(ordered_json{{"error",
                                          {{"message", "The model `" + model + "` does not exist"},
                                           {"type", "invalid_request_error"},
                                           {"code", "model_not_found"}}}},
                            404);
  }
}

Reply Fake::State::embeddings_reply(const Recorded& r) const {
  std::vector<std::vector<float>> vectors;
  try {
    auto body = nlohmann::json::parse(r.body);
    // Vectors are added in input order, which the reply's index field relies on. A missing "input"
    // or an element that is not a string throws and becomes a 400 with the parser's message.
    for (const auto& text : body.at("input")) {
      auto s = text.get<std::string>();
      auto it = embeddings.find(s);
      vectors.push_back(it != embeddings.end() ? it->second : default_embedding(s));
    }
  } catch (const std::exception& e) {
    return Reply::json_of(ordered_json{{"error", {{"message", e.what()}}}}, 400);
  }
  return Reply::json(replies::openai_embeddings(vectors)).after(embeddings_delay);
}

Reply Fake::State::family_default(const Recorded& r) const {
  const std::string path = r.path();
  // Tested before the method and the family, so an always reply answers GET and POST alike and can
  // add a path that the family does not serve.
  for (const auto& [suffix, reply] : always)
    if (path.ends_with(suffix)) return reply;
  const bool post = r.method == "POST";
  switch (family) {
    case Family::OpenAiCompatible:
    case Family::Zhipu:
      if (post && path.ends_with("/chat/completions")) return Reply::json(replies::openai_chat("fake reply"));
      if (post && path.ends_with("/embeddings")) return embeddings_reply(r);
      // The model lists are matched by path alone, whatever the method, while chat and embeddings
      // need a POST.
      if (path.ends_with("/models")) return Reply::json(replies::openai_models({"fake-model"}));
      break;
    case Family::Anthropic:
      if (post && path.ends_with("/v1/messages")) return Reply::json(replies::anthropic_message("fake reply"));
      if (path.ends_with("/v1/models"))
        return Reply::json(R"({"data":[{"type":"model","id":"claude-fake","display_name":"Claude Fake"}]})");
      break;
    case Family::Gemini:
      if (post && path.ends_with(":generateContent")) return Reply::json(replies::gemini_generate("fake reply"));
      if (path.ends_with("/models"))
        return Reply::json(
            R"({"models":[{"name":"models/gemini-fake","displayName":"Gemini Fake","supportedGenerationMethods":["generateContent"]}]})");
      break;
    case Family::Ollama:
      if (path == "/api/tags") return Reply::json(replies::ollama_tags({{"qwen2.5:7b", "7.6B"}}));
      if (post && path == "/api/chat") return Reply::json(replies::ollama_chat("fake reply"));
      break;
    case Family::LmStudio:
      // Must come before the "/models" suffix test below, which "/api/v0/models" would also
      // satisfy and which answers in the OpenAI form.
      if (path == "/api/v0/models")
        return Reply::json(replies::lmstudio_v0_models({{"fake-model", "llm", "loaded"}}));
      if (post && path.ends_with("/chat/completions")) return Reply::json(replies::openai_chat("fake reply"));
      if (path.ends_with("/models")) return Reply::json(replies::openai_models({"fake-model"}));
      break;
  }
  // Reached through the breaks above, when no resource of the family fits the path and method.
  return not_found();
}

// Looks through all scripts before any permanent reply. With one scripted reply and one
// always_body reply for the same needle, the first matching request gets the scripted one and
// later ones the permanent one.
std::optional<Reply> Fake::State::by_body(const Recorded& r) {
  for (auto& [needle, queue] : body_scripts) {
    // A used-up queue is skipped rather than ending the search, so a later needle found in the
    // same body can still answer.
    if (queue.empty() || r.body.find(needle) == std::string::npos) continue;
    Reply next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  for (const auto& [needle, reply] : body_always)
    if (r.body.find(needle) != std::string::npos) return reply;
  return std::nullopt;
}

ths::Response Fake::State::answer(const ths::Request& in) {
  Recorded r{.method = in.method, .target = in.target, .headers = in.headers, .body = in.body};
  std::lock_guard lock(mu);
  // Recorded before any check, so requests refused with 401 or 404 also show up in requests() and
  // request_count().
  recorded.push_back(r);
  if (!keys.empty()) {
    auto key = credential(r);
    // A refusal returns before any queue is touched, so the scripted replies stay in place for the
    // next accepted request.
    if (!key || !keys.contains(*key)) return to_server(Reply::json(R"({"error":{"message":"invalid api key"}})", 401));
  }
  if (auto refused = unknown_model(r)) return to_server(std::move(*refused));
  // These replies ignore path and body, so while any are left they also answer requests meant for
  // a path script.
  if (!any.empty()) {
    Reply next = std::move(any.front());
    any.pop_front();
    return to_server(std::move(next));
  }
  if (auto chosen = by_body(r)) return to_server(std::move(*chosen));
  const std::string path = r.path();
  for (auto& [suffix, queue] : scripts) {
    // Once every matching queue is empty the loop runs out and the family default answers.
    if (queue.empty() || !path.ends_with(suffix)) continue;
    Reply next = std::move(queue.front());
    queue.pop_front();
    return to_server(std::move(next));
  }
  return to_server(family_default(r));
}

Fake::Fake(Family family) : state_(std::make_shared<State>(family)) {
  // The handler captures the shared pointer and not the Fake, so it holds no reference to an
  // object that may be going away.
  server_ = std::make_unique<ths::Server>([state = state_](const ths::Request& req) {
    // answer locks mu and releases it on return; the block below takes the lock anew, so the two
    // must not be nested.
    ths::Response out = state->answer(req);
    {
      std::lock_guard lock(state->mu);
      // Counted before the response is handed back with its delays, so a delayed reply counts as
      // in flight while it waits. With one request waiting, a second one raises the count to 2 and
      // the maximum with it.
      state->max_in_flight = std::max(state->max_in_flight, ++state->in_flight);
    }
    // Lowers the count again when the server calls it for this response; a reply for which it did
    // not run would stay counted.
    out.on_send = [state] {
      std::lock_guard lock(state->mu);
      --state->in_flight;
    };
    return out;
  });
}

Fake::~Fake() = default;

Family Fake::family() const { return state_->family; }
std::string Fake::base_url() const { return server_->base_url(); }
std::uint16_t Fake::port() const { return server_->port(); }

namespace {

// The replies queued behind those of the same key, or under a new key.
void append_script(std::vector<std::pair<std::string, std::deque<Reply>>>& scripts, std::string key,
                   std::vector<Reply> replies) {
  // A key keeps the place of its first registration. After scripts for "/chat/completions",
  // "/completions" and "/chat/completions" again, the replies of the third call are used before
  // those of the second.
  for (auto& [k, queue] : scripts) {
    if (k != key) continue;
    for (auto& r : replies) queue.push_back(std::move(r));
    return;
  }
  // An empty reply list still adds an entry; matching skips its empty queue, but it fixes the
  // key's place for later calls.
  scripts.emplace_back(std::move(key), std::deque<Reply>(replies.begin(), replies.end()));
}

}  // namespace

Fake& Fake::script(std::string path_suffix, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  append_script(state_->scripts, std::move(path_suffix), std::move(replies));
  return *this;
}

Fake& Fake::script_any(std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  for (auto& r : replies) state_->any.push_back(std::move(r));
  return *this;
}

Fake& Fake::always(std::string path_suffix, Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->always.emplace_back(std::move(path_suffix), std::move(reply));
  return *this;
}

Fake& Fake::script_body(std::string needle, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  append_script(state_->body_scripts, std::move(needle), std::move(replies));
  return *this;
}

Fake& Fake::always_body(std::string needle, Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->body_always.emplace_back(std::move(needle), std::move(reply));
  return *this;
}

// Replaces the earlier set instead of adding to it, as accept_models and embedding_table do with
// theirs.
Fake& Fake::accept_keys(std::set<std::string> keys) {
  std::lock_guard lock(state_->mu);
  state_->keys = std::move(keys);
  return *this;
}

Fake& Fake::accept_models(std::set<std::string> models) {
  std::lock_guard lock(state_->mu);
  state_->models = std::move(models);
  return *this;
}

Fake& Fake::embedding_table(std::map<std::string, std::vector<float>> table) {
  std::lock_guard lock(state_->mu);
  state_->embeddings = std::move(table);
  return *this;
}

Fake& Fake::embedding_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->embeddings_delay = delay;
  return *this;
}

std::vector<Recorded> Fake::requests() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy made under the lock, so the caller can walk it while new requests arrive.
  return state_->recorded;
}

std::size_t Fake::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded.size();
}

void Fake::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->recorded.clear();
  // Requests still waiting go on counting: with 3 in flight and an earlier maximum of 5, the new
  // maximum starts at 3, not 0. Scripts and permanent replies are left alone.
  state_->max_in_flight = state_->in_flight;
}

std::size_t Fake::connections() const { return server_->connections(); }

std::size_t Fake::in_flight() const {
  std::lock_guard lock(state_->mu);
  return state_->in_flight;
}

std::size_t Fake::max_in_flight() const {
  std::lock_guard lock(state_->mu);
  return state_->max_in_flight;
}

// Throws instead of returning an error, so that a base the route cannot take stops the test at
// this call. The route points at this fake's own port, so the fake has to outlive its use.
http_agent::testing::Route Fake::route(std::string fixed_base) const {
  auto route = http_agent::testing::Route::create(std::move(fixed_base), base_url());
  if (!route) throw std::runtime_error(route.error());  // a test's own mistake
  return std::move(*route);
}

std::string closed_port_base() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes bind choose a free one; getsockname then reads the choice
  // back into addr. The socket never listens, and closing it gives the port up.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order and must be converted before it is printed.
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

std::vector<float> default_embedding(std::string_view text) {
  std::uint64_t h = siphash::sip13(text);
  std::vector<float> v(kDefaultDimension);
  // Each component takes one byte of the 64-bit hash, lowest first, and maps 0..255 to -0.5..0.5;
  // a byte of 51 gives 0.2 - 0.5 = -0.3. Eight components use up the hash: a larger
  // kDefaultDimension would shift by 64 or more, which is undefined.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((h >> (8 * i)) & 0xff) / 255.0f - 0.5f;
  return v;
}

ai::types::CallRequest chat_request(ai::types::Provider provider, std::string model, ai::types::Purpose purpose) {
  return ai::types::CallRequest{.provider = std::move(provider),
                                .model = std::move(model),
                                .prompt = "题目",
                                .system_prompt = std::nullopt,
                                .temperature = std::nullopt,
                                .max_tokens = std::nullopt,
                                .response_format = std::nullopt,
                                .purpose = purpose,
                                .qid_hash = std::nullopt};
}

namespace replies {

std::string openai_chat(std::string_view text, std::string_view finish_reason, std::uint32_t prompt_tokens,
                        std::uint32_t completion_tokens) {
  // The extra braces around the choice make "choices" an array with one object. The total is the
  // sum of both counts, 3 + 5 = 8 with the default arguments. dump throws if text is not valid
  // UTF-8.
  ordered_json j = {{"id", "chatcmpl-fake"},
                    {"object", "chat.completion"},
                    {"choices",
                     {{{"index", 0},
                       {"message", {{"role", "assistant"}, {"content", text}}},
                       {"finish_reason", finish_reason}}}},
                    {"usage",
                     {{"prompt_tokens", prompt_tokens},
                      {"completion_tokens", completion_tokens},
                      {"total_tokens", prompt_tokens + completion_tokens}}}};
  return j.dump();
}

std::string openai_models(const std::vector<std::string>& ids) {
  // Starts as an explicit array, so an empty list of ids is written as [] and not as null; the
  // other list builders below do the same.
  ordered_json data = ordered_json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return ordered_json{{"object", "list"}, {"data", data}}.dump();
}

std::string openai_embeddings(const std::vector<std::vector<float>>& vectors, std::uint32_t prompt_tokens) {
  ordered_json data = ordered_json::array();
  // The index is the vector's position, which ties it to the input text at the same place.
  for (std::size_t i = 0; i < vectors.size(); ++i)
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vectors[i]}});
  return ordered_json{{"object", "list"}, {"data", data}, {"usage", {{"prompt_tokens", prompt_tokens}}}}.dump();
}

std::string anthropic_message(std::string_view text, std::string_view stop_reason, std::uint32_t input_tokens,
                              std::uint32_t output_tokens) {
  // The content is an array holding a single text block, and the usage has no total, unlike the
  // OpenAI form.
  ordered_json j = {{"id", "msg_fake"},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", {{{"type", "text"}, {"text", text}}}},
                    {"stop_reason", stop_reason},
                    {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
  return j.dump();
}

std::string gemini_generate(std::string_view text, std::string_view finish_reason, std::uint32_t prompt_tokens,
                            std::uint32_t candidates_tokens) {
  // The text sits three levels down, in the first part of the first candidate's content; the
  // finish reason is beside the content, not inside it.
  ordered_json j = {
      {"candidates",
       {{{"content", {{"parts", {{{"text", text}}}}, {"role", "model"}}}, {"finishReason", finish_reason}}}},
      {"usageMetadata", {{"promptTokenCount", prompt_tokens}, {"candidatesTokenCount", candidates_tokens}}}};
  return j.dump();
}

std::string ollama_tags(const std::vector<TagModel>& models) {
  ordered_json list = ordered_json::array();
  for (const auto& m : models) {
    ordered_json entry = {{"name", m.name}, {"model", m.name}};
    // The size stands inside "details", so a model without one loses the whole object, format
    // included.
    if (m.parameter_size) entry["details"] = {{"format", "gguf"}, {"parameter_size", *m.parameter_size}};
    list.push_back(std::move(entry));
  }
  return ordered_json{{"models", list}}.dump();
}

std::string ollama_chat(std::string_view text, std::uint32_t prompt_eval_count, std::uint32_t eval_count) {
  // "done" is true because the whole answer comes in this one object, and the token counts stand
  // at the top level instead of in a usage object.
  ordered_json j = {{"model", "fake"},
                    {"message", {{"role", "assistant"}, {"content", text}}},
                    {"done", true},
                    {"prompt_eval_count", prompt_eval_count},
                    {"eval_count", eval_count}};
  return j.dump();
}

std::string lmstudio_v0_models(const std::vector<V0Model>& models) {
  ordered_json data = ordered_json::array();
  for (const auto& m : models) {
    ordered_json entry = {{"id", m.id}};
    // An absent type or state is left out rather than written as null, so tests can present
    // entries that lack the field.
    if (m.type) entry["type"] = *m.type;
    if (m.state) entry["state"] = *m.state;
    data.push_back(std::move(entry));
  }
  return ordered_json{{"object", "list"}, {"data", data}}.dump();
}

}  // namespace replies

}  // namespace lorvix::provider_fakes
