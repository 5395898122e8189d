/*
 * Runs in-process TLS services that answer the account code as the cloud API, the web origin and
 * the mail API would. Each request enters through answer(), which records it, takes the next
 * canned reply for its path if one is queued, and otherwise hands over to the derived class's
 * serve(). One mutex guards the recording, the canned queues and the service state, so answer()
 * lets go of it before serve() takes it again. Derived constructors prepare their state before
 * start(), and their destructors call stop() while that state still exists. The cloud API also
 * depends on the identity fake, whose hook tells it which tokens to accept.
 */
#include "app/auth/testing/cloud_fakes.hpp"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "app/auth/cloud_api.hpp"
#include "app/base/os/clock.hpp"
#include "core/time.hpp"
#include "app/auth/email.hpp"

namespace lorvix::auth::testing {

using nlohmann::json;
using test_http_server::Request;
using test_http_server::Response;

namespace {

// Without a query, find gives npos and substr copies the whole target; "/contributions?x=1"
// becomes "/contributions".
std::string path_of(std::string_view target) {
  const auto q = target.find('?');
  return std::string(target.substr(0, q));
}

std::string host_of(std::string_view origin) {
  const auto at = origin.find("://");
  return std::string(at == std::string_view::npos ? origin : origin.substr(at + 3));
}

Response json_answer(int status, const json& body) {
  Response r = Response::text(body.dump(), status);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

Response service_error(int status, std::string_view code, std::string_view message) {
  return json_answer(status, json{{"code", code}, {"message", message}});
}

// The JSON object of a request body, or none.
std::optional<json> object_body(const Request& req) {
  // With exceptions turned off, malformed text yields a discarded value, so a bad body ends as
  // none and the caller can answer 4xx instead of throwing in the server.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The member, or null when absent (the object is never changed).
json field(const std::optional<json>& o, const char* key) {
  // An explicit null and an absent member look the same here; a caller that must tell them apart
  // also asks contains(), as the notify endpoint does.
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? json(nullptr) : *it;
}

// An empty array passes, since all_of holds for no elements; a caller that needs at least one
// entry checks that itself.
bool strings(const json& j) {
  return j.is_array() && std::all_of(j.begin(), j.end(), [](const json& e) { return e.is_string(); });
}

// The real clock at the moment the fake answers, a second past the last stamp
// at least, so that stamps stay distinct and ordered; the page counts grace
// periods from its own clock, which a fixed date would leave behind.
std::string stamp(std::uint64_t& last) {
  // Callers hold the lock, as `last` is shared state. Three stamps within second 1000 give 1000,
  // 1001 and 1002; once the real clock is past 1002, it is used again.
  last = std::max(os::now_secs(), last + 1);
  return time::format_rfc3339_utc(last);
}

}  // namespace

Canned Canned::json(int status, std::string body) {
  return Canned{.status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}
Canned Canned::html_502() {
  return Canned{.status = 502, .body = "<html><body><h1>502 Bad Gateway</h1></body></html>",
                .headers = {{"Content-Type", "text/html"}}};
}
Canned Canned::empty_204() { return Canned{.status = 204}; }
Canned Canned::not_json_200() {
  return Canned{.status = 200, .body = "ok, not json", .headers = {{"Content-Type", "text/plain"}}};
}
// The service's own serve() still runs, so the request takes effect in its state; only the
// response carries the delay.
Canned Canned::slow(std::chrono::milliseconds delay) { return Canned{.delay = delay, .answer = false}; }
// `answer` stays true, so serve() is skipped and a dropped request leaves the service state
// unchanged.
Canned Canned::dropped() { return Canned{.drop = true}; }

// ---- FakeService ----

FakeService::~FakeService() { stop(); }

// Must be called from a derived constructor, not the base one: requests end in the virtual
// serve(). One server with a certificate for all the hosts stands behind every route. If a route
// fails, the exception leaves the derived constructor, and the base destructor still runs stop().
void FakeService::start(const std::vector<std::string>& origins) {
  std::vector<std::string> hosts;
  for (const auto& o : origins) hosts.push_back(host_of(o));
  server_ = std::make_unique<test_http_server::Server>([this](const Request& r) { return answer(r); },
                                                       ca_.issue(hosts));
  for (const auto& o : origins) {
    auto route = http_agent::testing::Route::create_tls(o, server_->port(), ca_.root_pem());
    if (!route) throw std::runtime_error("a TLS route: " + route.error());
    routes_.push_back(std::move(*route));
  }
}

void FakeService::stop() {
  // The routes go first, so that none leads to the port of a server that is already gone. A second
  // call finds nothing left to do, which matters because the base destructor calls this again
  // after the derived one.
  routes_.clear();
  server_.reset();
}

Response FakeService::answer(const Request& request) {
  std::optional<Canned> canned;
  {
    // This lock must end before serve() is called: the overrides lock the same non-recursive mutex
    // and would deadlock. The request is recorded before any answer is chosen, so canned and
    // dropped calls count too.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    auto it = canned_.find(path_of(request.target));
    if (it != canned_.end() && !it->second.empty()) {
      // Each call uses up one entry from the front. After fail_next(path, c, 2) the first two
      // calls get `c`, and the third finds the queue empty and reaches serve().
      canned = it->second.front();
      it->second.erase(it->second.begin());
    }
  }
  Response out;
  if (canned && canned->answer) {
    out.status = canned->status;
    out.body = canned->body;
    out.headers = canned->headers;
  } else {
    out = serve(request);
  }
  // Delay, drop and hold are laid over whichever answer was chosen, the canned one or the
  // service's own.
  if (canned) {
    out.delay = canned->delay;
    out.drop = canned->drop;
    out.hold = canned->hold;
  }
  return out;
}

// New entries go behind those still queued for the path, so several calls script a sequence. A
// path given with a query would never match, as answer() looks it up without one. The copies share
// one `hold`, if set.
void FakeService::fail_next(std::string path, Canned canned, int times) {
  std::lock_guard lock(mu_);
  auto& queue = canned_[std::move(path)];
  for (int i = 0; i < times; ++i) queue.push_back(canned);
}

std::vector<Request> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeService::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return path_of(r.target) == path; }));
}

// Keeps the pointer, not a copy, so `name` must outlive the object; a string literal does. The old
// value is copied before setenv, which may invalidate what getenv returned. A variable that was
// set but empty is saved as an empty string and restored as such, not unset.
ScopedEnv::ScopedEnv(const char* name, std::string value) : name_(name) {
  if (const char* old = ::getenv(name)) saved_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) ::setenv(name_, saved_->c_str(), 1);
  else ::unsetenv(name_);
}

// ---- CloudApiFake ----

struct CloudApiFake::State {
  struct Token {
    std::string sub;
    bool expired = false;
  };
  // A record comes into being at first use, through the map's operator[], and starts unbound with
  // nothing chosen or authorised.
  struct Account {
    bool bound = false;
    bool unsubscribed = false;
    std::vector<std::string> categories;
    std::map<std::string, int> authorized;  // category -> one-time authorisations left
  };
  std::map<std::string, Token> tokens;           // of the cloud API resource
  std::map<std::int32_t, std::string> scenes;    // scene id -> account, until scanned
  std::int32_t next_scene = 1001;
  std::string qrcode_base = "https://mp.weixin.test/qr/";
  std::map<std::string, Account> accounts;
  std::vector<Notification> notifications;
  std::vector<Contribution> contributions;
  std::uint64_t clock = 0;  // the last stamp given, Unix seconds
  std::optional<std::string> last_token;
};

namespace {

// The same for every account, whatever it has chosen or authorised.
const std::vector<std::string> kConfigured = {"sync_event", "release_announcement"};

}  // namespace

CloudApiFake::CloudApiFake(IdentityFake& idp)
    : state_(std::make_shared<State>()), idp_(idp), env_("LORVIX_CLOUD_API_BASE", std::string(kOrigin) + "//") {
  // The hook holds the state itself but borrows this object's mutex through `this`, so it must be
  // removed before the object goes. It is set before the peer starts.
  idp_.on_access_token([this, state = state_](const std::string& token, const std::string& sub,
                                              const std::string& resource) {
    // A token for another resource is not stored, so serve() refuses it as not issued for this
    // API.
    if (resource != cloud_api::kProductionOrigin) return;
    std::lock_guard lock(mu_);
    state->tokens[token] = State::Token{sub, false};
  });
  start({std::string(kOrigin)});
}

CloudApiFake::~CloudApiFake() {
  // Detached first, since a token issued later would otherwise lock the mutex of a destroyed
  // object.
  idp_.on_access_token(nullptr);
  stop();
}

// Marks only the tokens known now; one issued afterwards starts unexpired, so a client that
// fetches a new token gets through again.
void CloudApiFake::expire_tokens() {
  std::lock_guard lock(mu_);
  for (auto& [token, t] : state_->tokens) t.expired = true;
}

std::optional<std::string> CloudApiFake::last_token() const {
  std::lock_guard lock(mu_);
  return state_->last_token;
}

void CloudApiFake::set_qrcode_base(std::string base) {
  std::lock_guard lock(mu_);
  state_->qrcode_base = std::move(base);
}

bool CloudApiFake::scan(std::int32_t scene_id) {
  std::lock_guard lock(mu_);
  auto it = state_->scenes.find(scene_id);
  if (it == state_->scenes.end()) return false;
  // The account may not have a record yet, in which case this creates it. Categories and
  // authorisations it already has are kept.
  auto& account = state_->accounts[it->second];
  account.bound = true;
  account.unsubscribed = false;
  state_->scenes.erase(it);
  return true;
}

void CloudApiFake::authorize(std::string_view sub, std::string category) {
  std::lock_guard lock(mu_);
  // Each call adds one delivery, and the account need not be bound yet. Unbinding discards the
  // count along with the rest of the record.
  ++state_->accounts[std::string(sub)].authorized[std::move(category)];
}

void CloudApiFake::set_unsubscribed(std::string_view sub, bool unsubscribed) {
  std::lock_guard lock(mu_);
  state_->accounts[std::string(sub)].unsubscribed = unsubscribed;
}

std::optional<std::vector<std::string>> CloudApiFake::categories(std::string_view sub) const {
  std::lock_guard lock(mu_);
  auto it = state_->accounts.find(std::string(sub));
  // None means unbound or never seen; a bound account that has chosen nothing gives an empty list.
  if (it == state_->accounts.end() || !it->second.bound) return std::nullopt;
  return it->second.categories;
}

std::vector<CloudApiFake::Notification> CloudApiFake::notifications() const {
  std::lock_guard lock(mu_);
  return state_->notifications;
}

std::vector<CloudApiFake::Contribution> CloudApiFake::contributions() const {
  std::lock_guard lock(mu_);
  return state_->contributions;
}

void CloudApiFake::complete_purges() {
  std::lock_guard lock(mu_);
  for (auto& c : state_->contributions)
    if (c.revoked_at && !c.purge_completed_at) c.purge_completed_at = stamp(state_->clock);
}

Response CloudApiFake::serve(const Request& req) {
  const std::string path = path_of(req.target);
  // Held for the whole request, so that a check such as "no active contribution with this hash"
  // and the change that follows it cannot be split by another request.
  std::lock_guard lock(mu_);
  State& s = *state_;

  const auto auth = req.header("Authorization");
  // The token is checked before the path, so an unknown endpoint called without a valid token gets
  // 401, not 404.
  if (!auth || !auth->starts_with("Bearer ")) return service_error(401, "invalid_logto_token", "missing bearer token");
  const std::string token = auth->substr(7);
  auto known = s.tokens.find(token);
  if (known == s.tokens.end()) return service_error(401, "invalid_logto_token", "token not issued for this API");
  if (known->second.expired) return service_error(401, "invalid_logto_token", "token expired");
  // Set only after all three token checks, so a refused token never shows up in last_token().
  s.last_token = token;
  const std::string sub = known->second.sub;
  State::Account& account = s.accounts[sub];

  // An exact match: "application/json; charset=utf-8" would not pass.
  const bool has_json_type = req.header("Content-Type") == "application/json";
  auto body = object_body(req);
  auto needs_no_body = [&] { return req.body.empty() && !req.header("Content-Type"); };

  if (path == "/wechat/bind/qrcode" && req.method == "POST") {
    if (!needs_no_body()) return service_error(400, "invalid_request", "no body expected");
    // Each request takes a new id, so the first address ends in 1001 and the next in 1002. Earlier
    // scenes of the account stay scannable.
    const std::int32_t scene = s.next_scene++;
    s.scenes[scene] = sub;
    return json_answer(200, json{{"qrcode_url", fmt::format("{}{}", s.qrcode_base, scene)},
                                 {"scene_id", scene},
                                 {"expires_in", 120}});
  }
  if (path == "/wechat/bind/status" && req.method == "GET") {
    json out{{"bound", account.bound}};
    // Categories appear only for a bound account, and "unsubscribed" only when it is true; a
    // client has to read an absent member as its default.
    if (account.bound) out["categories"] = account.categories;
    if (account.unsubscribed) out["unsubscribed"] = true;
    return json_answer(200, out);
  }
  if (path == "/wechat/bind" && req.method == "DELETE") {
    if (!account.bound) return service_error(404, "not_found", "未绑定微信");
    // Resets the categories, the unsubscribed flag and the authorisations together with the
    // binding. Contributions are kept elsewhere and survive. A second DELETE gets 404.
    account = State::Account{};
    return json_answer(200, json::object());
  }
  if (path == "/wechat/bind/preferences" && req.method == "PATCH") {
    // A missing or malformed body needs no check of its own: field() gives null for it, which
    // strings() rejects. An empty array is valid and clears the choice. The body is judged before
    // the binding, so an unbound account with a bad body gets 400.
    if (!has_json_type || !strings(field(body, "categories")))
      return service_error(400, "invalid_request", "categories must be an array of strings");
    if (!account.bound) return service_error(404, "not_found", "未绑定微信");
    account.categories = field(body, "categories").get<std::vector<std::string>>();
    return json_answer(200, json{{"categories", account.categories}});
  }
  if (path == "/wechat/subscribe/status" && req.method == "GET") {
    json authorized = json::array();
    // A used-up authorisation stays in the map with 0 left, so it has to be filtered out here.
    for (const auto& [category, left] : account.authorized)
      if (left > 0) authorized.push_back(category);
    return json_answer(200, json{{"authorized_categories", authorized}, {"configured_categories", kConfigured}});
  }
  if (path == "/wechat/subscribe/authorize" && req.method == "POST") {
    if (!needs_no_body()) return service_error(400, "invalid_request", "no body expected");
    if (!account.bound) return service_error(404, "not_found", "未绑定微信");
    // Hands out only the address; the count rises when the test calls authorize().
    return json_answer(200, json{{"authorization_url", "https://mp.weixin.test/subscribe?account=" + sub}});
  }
  if (path == "/wechat/notify/me" && req.method == "POST") {
    const json count = field(body, "conflict_count");
    // Two members, both named here, means nothing extra is let in. conflict_count must be present
    // but may be null; -1 and 2.0 are refused, as neither parses as an unsigned integer.
    if (!has_json_type || !body || body->size() != 2 || !field(body, "event_type").is_string() ||
        !body->contains("conflict_count") || !(count.is_null() || count.is_number_unsigned()))
      return service_error(400, "invalid_request", "event_type and conflict_count expected");
    if (!account.bound) return service_error(404, "not_found", "未绑定微信");
    Notification n{sub, field(body, "event_type").get<std::string>(), std::nullopt, false};
    if (!count.is_null()) n.conflict_count = count.get<std::uint32_t>();
    const bool chosen = std::ranges::find(account.categories, n.event_type) != account.categories.end();
    auto left = account.authorized.find(n.event_type);
    // Only a delivered message uses up an authorisation. With one left, the first call answers
    // true and the second false, and both are recorded. Testing against end() comes before `left`
    // is read.
    n.delivered = !account.unsubscribed && chosen && left != account.authorized.end() && left->second > 0;
    if (n.delivered) --left->second;
    s.notifications.push_back(n);
    return json_answer(200, json{{"delivered", n.delivered}});
  }

  if (path == "/contributions" && req.method == "POST") {
    const json content = field(body, "content");
    const json hash_field = field(body, "question_hash");
    // The hash must be 16 bytes long; its characters are not checked. The type test comes first,
    // because get<std::string>() throws on anything but a string.
    if (!has_json_type || !content.is_object() || !field(content, "body").is_string() || !hash_field.is_string() ||
        hash_field.get<std::string>().size() != 16)
      return service_error(400, "invalid_request", "content and question_hash expected");
    const std::string hash = hash_field.get<std::string>();
    // A repeat returns the existing id and ignores the new content. A revoked entry does not
    // count, so the same question can be contributed again under a new id, and another account
    // with the same hash gets its own entry.
    for (const auto& c : s.contributions)
      if (c.sub == sub && c.question_hash == hash && !c.revoked_at)
        return json_answer(200, json{{"contribution_id", c.id},
                                     {"r2_key", fmt::format("contributions/{}/{}.json", sub, hash)},
                                     {"created", false}});
    // Entries are marked as revoked but never removed, so size + 1 gives a fresh id each time:
    // "c-1", then "c-2".
    Contribution c{fmt::format("c-{}", s.contributions.size() + 1), sub, hash, content,
                   stamp(s.clock), std::nullopt, std::nullopt};
    s.contributions.push_back(c);
    return json_answer(200, json{{"contribution_id", c.id},
                                 {"r2_key", fmt::format("contributions/{}/{}.json", sub, hash)},
                                 {"created", true}});
  }
  if (path == "/contributions" && req.method == "GET") {
    json list = json::array();
    std::int64_t active = 0;
    // Revoked entries stay in the list and are left out of active_count: three contributions with
    // one revoked give three items and a count of 2. "revoked_at" is absent until it is set,
    // whereas "purge_completed_at" is present as null.
    for (const auto& c : s.contributions) {
      if (c.sub != sub) continue;
      json e{{"contribution_id", c.id}, {"question_hash", c.question_hash}, {"contributed_at", c.contributed_at}};
      if (c.revoked_at) e["revoked_at"] = *c.revoked_at;
      e["purge_completed_at"] = c.purge_completed_at ? json(*c.purge_completed_at) : json(nullptr);
      list.push_back(e);
      if (!c.revoked_at) ++active;
    }
    return json_answer(200, json{{"contributions", list}, {"active_count", active}});
  }
  if (path == "/contributions/revoke" && req.method == "POST") {
    if (!has_json_type || !body) return service_error(400, "invalid_request", "a JSON object expected");
    std::uint64_t revoked = 0;
    const json id = field(body, "contribution_id");
    // Exactly one member is allowed, so the two forms exclude each other. revoke_all must be the
    // boolean true; false or the string "true" gets 400.
    const bool all = body->size() == 1 && field(body, "revoke_all") == true;
    const bool one = body->size() == 1 && id.is_string();
    if (!all && !one) return service_error(400, "invalid_request", "contribution_id or revoke_all expected");
    for (auto& c : s.contributions) {
      if (c.sub != sub || c.revoked_at) continue;
      if (one && c.id != id.get<std::string>()) continue;
      // Entries revoked by one call still get different times, since each stamp is at least a
      // second after the last.
      c.revoked_at = stamp(s.clock);
      ++revoked;
    }
    // An id that is unknown, already revoked or owned by another account gets the same 404.
    // Revoking all with nothing active succeeds with a count of 0.
    if (one && revoked == 0) return service_error(404, "not_found", "no such active contribution");
    return json_answer(200, json{{"revoked", revoked}});
  }
  return service_error(404, "not_found", "no such endpoint");
}

// ---- WebFake ----

WebFake::WebFake() : env_("LORVIX_WEB_BASE", std::string(kOrigin) + "/") {
  // Built before start(), so the first request already finds a body. One question type has a level
  // and sort order and the other only a name, so a reader meets both forms.
  config_ = json{{"data",
                  {{"questionTypes", {{{"name", "单选题"}, {"level", 1}, {"sortOrder", 10}}, {{"name", "解答题"}}}},
                   {"presetSubjects", {{{"title", "数学"}, {"category", "理科"}}}},
                   {"syncProtocolVersion", 3},
                   {"minSupportedVersion", "0.6.0"}}}}
                .dump();
  start({std::string(kOrigin)});
}

WebFake::~WebFake() { stop(); }

// The text is served as given, without parsing, so a test can also supply malformed JSON; the
// answer is still labelled as JSON.
void WebFake::set_config(std::string body) {
  std::lock_guard lock(mu_);
  config_ = std::move(body);
}

Response WebFake::serve(const Request& req) {
  if (path_of(req.target) != "/api/desktop-config" || req.method != "GET")
    return json_answer(404, json{{"error", "not found"}});
  const auto client = req.header("X-Lorvix-Client");
  if (!client || !client->starts_with("desktop/")) return json_answer(400, json{{"error", "unknown client"}});
  std::lock_guard lock(mu_);
  Response r = Response::text(config_, 200);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// ---- ResendFake ----

ResendFake::ResendFake() { start({std::string(email::resend::kOrigin)}); }

ResendFake::~ResendFake() { stop(); }

// No key is accepted at first, so every mail gets 401 until a test adds one. Keys add up; none is
// ever taken back.
void ResendFake::accept_key(std::string key) {
  std::lock_guard lock(mu_);
  keys_.insert(std::move(key));
}

std::vector<ResendFake::Mail> ResendFake::mails() const {
  std::lock_guard lock(mu_);
  return mails_;
}

Response ResendFake::serve(const Request& req) {
  // Errors here have their own shape, with the status repeated in the body, unlike the code and
  // message of service_error().
  auto refuse = [](int status, std::string_view name, std::string_view message) {
    return json_answer(status, json{{"statusCode", status}, {"name", name}, {"message", message}});
  };
  if (path_of(req.target) != "/emails" || req.method != "POST") return refuse(404, "not_found", "no such route");
  std::lock_guard lock(mu_);
  const auto auth = req.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ") || !keys_.contains(auth->substr(7)))
    return refuse(401, "validation_error", "API key is invalid");
  auto body = object_body(req);
  if (req.header("Content-Type") != "application/json" || !body)
    return refuse(422, "validation_error", "a JSON body is required");
  const json from = field(body, "from"), to = field(body, "to"), subject = field(body, "subject"),
             html = field(body, "html");
  // strings() lets an empty array through, hence the separate test for at least one recipient. A
  // single address given as a plain string is refused.
  if (!from.is_string() || !strings(to) || to.empty() || !subject.is_string() || !html.is_string())
    return refuse(422, "validation_error", "from, to, subject and html are required");
  // Numbered by accepted mails alone, so a refused request leaves no gap: the next accepted one
  // after "mail-1" is "mail-2".
  Mail m{fmt::format("mail-{}", mails_.size() + 1), from.get<std::string>(), to.get<std::vector<std::string>>(),
         subject.get<std::string>(), html.get<std::string>()};
  mails_.push_back(m);
  return json_answer(200, json{{"id", m.id}});
}

}  // namespace lorvix::auth::testing
