// Routes (all under /__lorvix/test/):
//   POST ai/fake {name, family, routes: [fixed base, …]} → {base}
//        family: openai | anthropic | gemini | zhipu | ollama | lmstudio; a
//        second fake of the same name replaces the first.
//   POST ai/script {name, path | any: true, always: bool,
//                   replies: [{status, body (text) | json (value), delayMs}]}
//   POST ai/accept-keys {name, keys: […]}
//   GET  ai/requests/<name> → [{method, target, headers {lower-case name: value}, body}]
//   GET  ai/services → {keyService, tokenService}
//   POST cloud/answer {status, body (text) | json} (starts the cloud fake)
//   POST cloud/sign-in {token}: an access token in this host's keychain service
//   GET  cloud/requests → as ai/requests
#include "tools/ui-test-host/ai_fakes.hpp"

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/ai/key_service.hpp"
#include "app/ai/remote_log.hpp"
#include "app/ai/testing/cloud_fake.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/auth/token_store.hpp"
#include "app/base/keyring_backend.hpp"
#include "core/base/ascii.hpp"

namespace lorvix::ui_test_host {

using nlohmann::json;
namespace pf = provider_fakes;

namespace {

// Matching is exact and case-sensitive. An unlisted name gives nullopt, which ai/fake answers with
// a 400.
std::optional<pf::Family> family_of(std::string_view s) {
  static const std::pair<std::string_view, pf::Family> families[] = {
      {"openai", pf::Family::OpenAiCompatible}, {"anthropic", pf::Family::Anthropic},
      {"gemini", pf::Family::Gemini},           {"zhipu", pf::Family::Zhipu},
      {"ollama", pf::Family::Ollama},           {"lmstudio", pf::Family::LmStudio}};
  for (auto [name, f] : families)
    if (name == s) return f;
  return std::nullopt;
}

// A missing key, a value of another type and a j that is not an object all read as the empty
// string, so callers test for empty and need no type checks.
std::string text_of(const json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A reply's body: "json" as JSON text, else "body" as given.
std::string body_of(const json& r) {
  // The presence of the key decides, not its value: {"json": null} sends the text null, and "body"
  // is then ignored.
  if (auto it = r.find("json"); it != r.end()) return it->dump();
  return text_of(r, "body");
}

pf::Reply reply_of(const json& r) {
  // The factory is picked by the same key that body_of looks at, so the body and its kind agree.
  // Without a status the reply is a 200.
  pf::Reply out = r.contains("json") ? pf::Reply::json(body_of(r), r.value("status", 200))
                                     : pf::Reply::text(body_of(r), r.value("status", 200));
  if (r.contains("contentType")) {
    // Clearing first leaves the scripted Content-Type as the sole header instead of a second one
    // beside the factory's.
    out.headers.clear();
    out.headers.emplace_back("Content-Type", text_of(r, "contentType"));
  }
  out.delay = std::chrono::milliseconds(r.value("delayMs", 0));
  return out;
}

template <class Headers>
json headers_json(const Headers& headers) {
  // Lower-casing can make two names equal, and the later value then wins: X-A: 1 followed by x-a:
  // 2 is reported as {"x-a": "2"}.
  json out = json::object();
  for (const auto& [name, value] : headers) out[ascii::to_lower(name)] = value;
  return out;
}

FakeReply bad(std::string message) { return FakeReply{400, json{{"error", std::move(message)}}}; }

}  // namespace

// Everything a request handler touches, kept behind one mutex. The service names come before the
// scoped objects built from them, because members are initialised in declaration order.
struct AiFakes::State {
  struct Entry {
    std::unique_ptr<pf::Fake> fake;
    // Declared after the fake, so it is destroyed first: the routes go before the server they lead
    // to.
    std::vector<http_agent::testing::Route> routes;
  };
  // The process id separates hosts that run at the same time: process 4711 uses
  // lorvix-ui-test-4711.ai-key here and lorvix-ui-test-4711 for the token.
  std::string key_service = fmt::format("lorvix-ui-test-{}.ai-key", ::getpid());
  std::string token_service = fmt::format("lorvix-ui-test-{}", ::getpid());
  ai::testing::ScopedKeyService keys{key_service};
  ai::remote_log::testing::ScopedTokenService tokens{token_service};
  std::mutex mutex;  // guards everything below
  // The transparent comparator lets find look up a string_view without building a string.
  std::map<std::string, Entry, std::less<>> fakes;
  std::unique_ptr<cloud_fake::CloudFake> cloud;

  // Call with the mutex held. The pointer lasts only until ai/fake erases the entry of that name,
  // so it must not be kept beyond the request.
  pf::Fake* find(std::string_view name) {
    auto it = fakes.find(name);
    return it == fakes.end() ? nullptr : it->second.fake.get();
  }

  // Starts the fake on first use; call with the mutex held. cloud/requests reads the pointer
  // directly instead, so that asking for the log does not start anything.
  cloud_fake::CloudFake& cloud_fake() {
    if (!cloud) cloud = std::make_unique<cloud_fake::CloudFake>();
    return *cloud;
  }
};

AiFakes::AiFakes() : state_(std::make_unique<State>()) {}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
AiFakes::~AiFakes() = default;

bool AiFakes::handles(std::string_view what) const { return what.starts_with("ai/") || what.starts_with("cloud/"); }

// One lock spans the whole request, so each endpoint sees and leaves a consistent set of fakes.
// The reading endpoints accept any method but POST.
FakeReply AiFakes::handle(std::string_view method, std::string_view what, std::string_view, const json& body) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const bool post = method == "POST";
  if (what == "ai/services" && !post)
    return FakeReply{200, json{{"keyService", s.key_service}, {"tokenService", s.token_service}}};
  if (what == "ai/fake" && post) {
    const std::string name = text_of(body, "name");
    auto family = family_of(text_of(body, "family"));
    if (name.empty() || !family) return bad("a fake needs a name and a known family");
    // The old fake and its routes go before the new ones are made, so both may name the same fixed
    // base. If a route is then refused, the name stays without a fake.
    s.fakes.erase(name);
    State::Entry entry{std::make_unique<pf::Fake>(*family), {}};
    for (const auto& base : body.value("routes", json::array())) {
      if (!base.is_string()) return bad("routes are texts");
      auto route = http_agent::testing::Route::create(base.get<std::string>(), entry.fake->base_url());
      // Returning here destroys the local entry, and with it the new fake and the routes made so
      // far; nothing has been registered yet.
      if (!route) return bad(route.error());
      entry.routes.push_back(std::move(*route));
    }
    // Copied before the move below, which leaves entry.fake null.
    std::string base = entry.fake->base_url();
    // emplace would keep an existing entry; the erase above guarantees that the name is free.
    s.fakes.emplace(name, std::move(entry));
    return FakeReply{200, json{{"base", base}}};
  }
  if (what == "ai/script" && post) {
    pf::Fake* fake = s.find(text_of(body, "name"));
    if (!fake) return bad("no such fake");
    std::vector<pf::Reply> replies;
    for (const auto& r : body.value("replies", json::array())) replies.push_back(reply_of(r));
    // "any" is tested first, so it wins over "always" and ignores "path".
    if (body.value("any", false)) {
      fake->script_any(std::move(replies));
    } else if (body.value("always", false)) {
      if (replies.size() != 1) return bad("always takes one reply");
      fake->always(text_of(body, "path"), std::move(replies.front()));
    } else {
      fake->script(text_of(body, "path"), std::move(replies));
    }
    return FakeReply{200, json(nullptr)};
  }
  if (what == "ai/accept-keys" && post) {
    pf::Fake* fake = s.find(text_of(body, "name"));
    if (!fake) return bad("no such fake");
    // Duplicates collapse in the set and entries that are not strings are skipped. A request
    // without keys passes on an empty set.
    std::set<std::string> keys;
    for (const auto& k : body.value("keys", json::array()))
      if (k.is_string()) keys.insert(k.get<std::string>());
    fake->accept_keys(std::move(keys));
    return FakeReply{200, json(nullptr)};
  }
  if (what.starts_with("ai/requests/") && !post) {
    // The prefix ai/requests/ has 12 characters, so ai/requests/main looks up main.
    pf::Fake* fake = s.find(what.substr(12));
    if (!fake) return FakeReply{404, json{{"error", "no such fake"}}};
    json out = json::array();
    for (const auto& r : fake->requests())
      out.push_back(json{{"method", r.method}, {"target", r.target}, {"headers", headers_json(r.headers)}, {"body", r.body}});
    return FakeReply{200, std::move(out)};
  }
  if (what == "cloud/answer" && post) {
    s.cloud_fake().answer(body.value("status", 200), body_of(body));
    return FakeReply{200, json(nullptr)};
  }
  if (what == "cloud/sign-in" && post) {
    // Called for its effect alone: the cloud fake is running before the token is stored.
    s.cloud_fake();
    auto stored = keyring_backend::set_password(s.token_service, auth::kAccessAccount, text_of(body, "token"));
    if (!stored) return FakeReply{500, json{{"error", stored.error()}}};
    return FakeReply{200, json(nullptr)};
  }
  if (what == "cloud/requests" && !post) {
    json out = json::array();
    // With no cloud fake started there is nothing to report, and the answer is an empty list, not
    // an error.
    if (s.cloud)
      for (const auto& r : s.cloud->requests())
        out.push_back(json{{"method", r.method}, {"target", r.target}, {"headers", headers_json(r.headers)}, {"body", r.body}});
    return FakeReply{200, std::move(out)};
  }
  return FakeReply{404, json{{"error", "no such AI test endpoint"}}};
}

}  // namespace lorvix::ui_test_host
