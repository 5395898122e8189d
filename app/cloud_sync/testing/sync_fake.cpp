/*
 * Runs a sync service and an object store in process, on two local HTTP servers reached through
 * https routes. Tests seed the shared State, point a client at it and read back what was stored or
 * requested. A request is logged, then passes with_fault, which may replace, delay, drop or hold
 * the answer, and otherwise reaches a handler that works under the state mutex. Handlers refuse
 * bad input by throwing Refusal. The store accepts an upload only with credentials that the
 * service side issued earlier, so the two servers depend on the same State.
 */
#include "app/cloud_sync/testing/sync_fake.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <stdexcept>

#include <fmt/format.h>

#include "app/auth/cloud_api.hpp"
#include "app/base/os/clock.hpp"
#include "app/cloud_sync/bearer.hpp"
#include "app/cloud_sync/cos.hpp"
#include "app/cloud_sync/hash.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/url.hpp"

namespace lorvix::cloud_sync::testing {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test_http_server::Request;
using test_http_server::Response;

// Numbers the instances, so that each one gets its own host and bucket name and several can have
// routes at the same time.
std::atomic<int> g_instances{0};

// A request the service refuses, with its status and reason.
struct Refusal {
  int status;
  std::string message;
};

// The exception is caught in with_fault and becomes an error answer, so this belongs only in code
// that runs inside an answer callback. Seeding functions throw std::logic_error instead.
[[noreturn]] void refuse(int status, std::string message) { throw Refusal{status, std::move(message)}; }

Response json_answer(const ordered_json& body, int status = 200) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

// Successful answers carry their content under `data`, refusals a text under `error`.
Response data_answer(ordered_json data) { return json_answer(ordered_json{{"data", std::move(data)}}); }

Response error_answer(int status, std::string_view message) {
  return json_answer(ordered_json{{"error", std::string(message)}}, status);
}

// The store's own error form.
Response store_error(int status, std::string_view code, std::string_view message, std::string_view resource) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/xml");
  r.body = fmt::format(
      "<?xml version='1.0' encoding='utf-8' ?>\n<Error>\n\t<Code>{}</Code>\n\t<Message>{}</Message>\n"
      "\t<Resource>{}</Resource>\n\t<RequestId>fake-request</RequestId>\n</Error>",
      code, message, resource);
  return r;
}

// ---- reading request bodies, strictly ----

json parse_body(const std::string& body) {
  auto parsed = json_strict::parse(body);
  if (!parsed) refuse(400, "body is not JSON: " + parsed.error().text());
  if (!parsed->is_object()) refuse(400, "body must be an object");
  return std::move(*parsed);
}

// Returns a reference into `object`, so the parsed body has to stay alive while the result is in
// use.
const json& member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) refuse(400, fmt::format("missing `{}`", key));
  return *it;
}

std::string text(const json& object, const char* key) {
  const json& v = member(object, key);
  if (!v.is_string()) refuse(400, fmt::format("`{}` must be a string", key));
  return v.get<std::string>();
}

// Present, as a string or null.
std::optional<std::string> text_or_null(const json& object, const char* key) {
  const json& v = member(object, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) refuse(400, fmt::format("`{}` must be a string or null", key));
  return v.get<std::string>();
}

// Absent, or a string (null is refused: the key must then be left out).
std::optional<std::string> text_if_present(const json& object, const char* key) {
  if (!object.contains(key)) return std::nullopt;
  return text(object, key);
}

// `what` serves only the error text; texts_of passes the member's key for it.
std::vector<std::string> texts(const json& v, const char* what) {
  if (!v.is_array()) refuse(400, fmt::format("`{}` must be an array", what));
  std::vector<std::string> out;
  for (const json& item : v) {
    if (!item.is_string()) refuse(400, fmt::format("`{}` must hold strings", what));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> texts_of(const json& object, const char* key) { return texts(member(object, key), key); }

const json& array(const json& object, const char* key) {
  const json& v = member(object, key);
  if (!v.is_array()) refuse(400, fmt::format("`{}` must be an array", key));
  return v;
}

api::SyncMediaRef read_ref(const json& r) {
  if (!r.is_object()) refuse(400, "a ref must be an object");
  api::SyncMediaRef ref;
  ref.question_id = text(r, "questionId");
  ref.filename = text(r, "filename");
  ref.hash = text(r, "hash");
  ref.ext = text(r, "ext");
  const json& size = member(r, "size");
  // A negative or fractional number is not held as unsigned and is refused here, before the
  // conversion could change its value.
  if (!size.is_number_unsigned()) refuse(400, "`size` must be a non-negative integer");
  ref.size = size.get<std::uint64_t>();
  ref.mime = text(r, "mime");
  const std::string placement = text(r, "placement");
  if (placement == "shared") ref.placement = api::MediaPlacement::shared;
  else if (placement == "entity") ref.placement = api::MediaPlacement::entity;
  else refuse(400, "unknown placement " + placement);
  return ref;
}

// ---- request targets ----

struct Target {
  std::string path;                           // without the query
  std::map<std::string, std::string> query;  // values percent-decoded
};

Target split_target(std::string_view target) {
  Target t;
  const auto q = target.find('?');
  // Without a "?" q is npos and substr takes the whole target. For example,
  // "/api/sync/L/changes?sinceRev=5&sinceId=a%2Fb" gives the path "/api/sync/L/changes" and the
  // values "5" and "a/b".
  t.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return t;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // Keys are stored as sent, without decoding. A key without "=" gets an empty value, and a
    // repeated key keeps its last value.
    t.query[std::string(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : url::percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return t;
}

constexpr std::string_view kSyncPrefix = "/api/sync/";

// "<library>/<operation>" below the prefix, or the two library-less paths.
struct SyncPath {
  std::string library_id;  // empty for the two paths without one
  std::string operation;   // "libraries", "organizations", "changes", "media/exists", ...
};

std::optional<SyncPath> sync_path(std::string_view path) {
  if (!path.starts_with(kSyncPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kSyncPrefix.size());
  if (rest == "libraries" || rest == "organizations") return SyncPath{{}, std::string(rest)};
  const auto slash = rest.find('/');
  // An empty library id is refused here, so an empty library_id in the result can only mean one of
  // the two library-less paths. Only the first slash separates: "L1/media/exists" gives the
  // library "L1" and the operation "media/exists".
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return SyncPath{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

}  // namespace

// A fault with a status replaces the handler's answer entirely: with_fault then does not run the
// handler, and the stored state stays as it was.
Fault Fault::answer(int status, std::string body, test_http_server::Headers headers) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.headers = std::move(headers);
  return f;
}

// ---- the state ---------------------------------------------------------------------

struct Library {
  std::string owner;
  api::RegisterLibraryRequest registration;
  // Raised by one for each stored, renamed or deleted question, which then takes the new value as
  // its own rev. The changes feed relies on this for its order; media references do not move it.
  std::int64_t rev = 0;
  // Deleted questions stay in the map with their flag set, so the changes feed can report the
  // deletion. The map's key order is also the paging order of the manifest.
  std::map<std::string, Question> questions;                     // by local id
  std::map<std::string, std::vector<api::SyncMediaRef>> refs;   // by local id, as the client names them
  std::set<std::string> object_records;                         // hashes the service has records of
};

struct Account {
  std::string account;
  std::string resource;
};

// The operation is worked out once on arrival and kept, so requests(op) can filter without reading
// targets again.
struct Logged {
  Op op;
  Request request;
};

struct SyncFake::State {
  mutable std::mutex mu;  // guards everything below; handlers run on the servers' threads
  std::map<std::string, Account, std::less<>> tokens;
  std::map<std::string, std::vector<api::MemberOrganization>, std::less<>> organizations;  // by account
  std::map<std::string, Library, std::less<>> libraries;
  std::map<std::string, StoredObject, std::less<>> objects;
  std::map<std::string, cos::StsCredentials, std::less<>> sts;  // by secret id
  std::uint64_t next_token = 1;
  std::uint64_t next_question = 1;
  std::uint64_t next_sts = 1;

  std::size_t changes_page_size = 500;
  std::size_t manifest_page_size = 1000;
  bool cursor_in_header = false;
  // When set, a push, bundle or delete handles only this many leading entries of the request.
  std::optional<std::size_t> result_limit;
  std::set<std::string> rejected;
  std::set<std::string> deferred;
  bool repeat_cursors = false;
  // Position and raw text of lines to slip into the next manifest answer, which uses them up.
  std::vector<std::pair<std::size_t, std::string>> manifest_inserts;
  std::int64_t sts_lifetime = 1800;
  std::function<std::int64_t()> now = [] { return static_cast<std::int64_t>(os::now_secs()); };

  // One queue per operation; a matching request takes the front entry, so faults act in the order
  // they were added.
  std::map<Op, std::deque<Fault>> faults;
  std::vector<std::shared_ptr<test_http_server::Hold>> held;  // not yet released
  std::vector<Logged> log;
  bool logging = true;

  // The library `id` as `account` may use it.
  Library& library_of(std::string_view id, const std::string& account) {
    // An unknown library and one owned by another account give different statuses, 404 and 409.
    // The reference points into the map and is meant for use while the mutex is held.
    auto it = libraries.find(id);
    if (it == libraries.end()) refuse(404, "library not registered");
    if (it->second.owner != account) refuse(409, "library belongs to another account");
    return it->second;
  }

  // Creates or overwrites a question; seeding, renaming, pushing and bundling all store through
  // here. The caller holds the mutex.
  Question& apply_question(Library& lib, std::string local_qid, std::string source_tex, json meta,
                           std::string device_id) {
    // operator[] creates an empty record for an unknown local id, and the empty question_id marks
    // it as new on the next line. An existing record keeps its id through later edits, deletion
    // and renaming. The first id handed out ends in 000000000001.
    Question& q = lib.questions[local_qid];
    if (q.question_id.empty()) q.question_id = fmt::format("00000000-0000-4000-8000-{:012x}", next_question++);
    q.local_qid = std::move(local_qid);
    // Has to come before the text is moved away on the next line.
    q.source_hash = hash::source_hash(source_tex);
    q.source_tex = std::move(source_tex);
    q.meta = std::move(meta);
    // Storing a deleted question again brings it back under its old question_id.
    q.deleted = false;
    q.device_id = std::move(device_id);
    q.rev = ++lib.rev;
    return q;
  }

  bool holds_object(std::string_view library_id, std::string_view hash) const {
    const std::string prefix = key_template(library_id) + std::string(hash);
    // lower_bound lands on the bare key or, without one, on the next key in order, and that single
    // entry is examined. For library L and hash ab12, "media/L/ab12.png" counts as held, while
    // "media/L/ab123.png" does not, because a dot must follow the hash.
    auto it = objects.lower_bound(prefix);
    return it != objects.end() && (it->first == prefix || it->first.starts_with(prefix + "."));
  }

  std::size_t limit(std::size_t n) const { return result_limit ? std::min(n, *result_limit) : n; }
};

// ---- construction ------------------------------------------------------------------

SyncFake::SyncFake() : state_(std::make_unique<State>()) {
  // The incremented value is kept in a local, so host and bucket share one number even when
  // another instance is created at the same moment.
  const int n = ++g_instances;
  base_ = fmt::format("https://sync{}.lorvix.test", n);
  bucket_ = fmt::format("media{}-1250000000", n);
  // Both handlers capture `this`, so the object has to stay at its address while the servers run.
  // state_ is already built at this point, as a request needs it.
  sync_server_ = std::make_unique<test_http_server::Server>([this](const Request& r) { return serve_sync(r); });
  store_server_ = std::make_unique<test_http_server::Server>([this](const Request& r) { return serve_store(r); });
  auto sync_route = http_agent::testing::Route::create(base_, sync_server_->base_url());
  auto store_route = http_agent::testing::Route::create("https://" + bucket_host(), store_server_->base_url());
  // Thrown before the environment is changed. A destructor does not run after its constructor
  // throws, so nothing would restore the variable.
  if (!sync_route || !store_route) throw std::runtime_error("sync fake: routes refused");
  sync_route_.emplace(std::move(*sync_route));
  store_route_.emplace(std::move(*store_route));
  // The old value is copied, since the setenv that follows may invalidate the pointer from getenv.
  // If the variable was not set, saved_env_ stays empty and the destructor unsets it.
  if (const char* old = ::getenv(api::kBaseUrlVariable)) saved_env_ = old;
  ::setenv(api::kBaseUrlVariable, base_.c_str(), 1);
}

SyncFake::~SyncFake() {
  if (saved_env_) ::setenv(api::kBaseUrlVariable, saved_env_->c_str(), 1);
  else ::unsetenv(api::kBaseUrlVariable);
  // The destructor's body runs before the member servers are destroyed, so the held answers are
  // let go while those servers still exist.
  release_held();
}

// Uses the same helper as the uploading backend, so the store route matches the host a client
// derives from issued credentials.
std::string SyncFake::bucket_host() const {
  return cos::bucket_host(cos::StsCredentials{.bucket = bucket_, .region = std::string(kRegion)});
}

// The token is copied into the callback and not looked up here, so a client can also be made for
// an unknown or revoked token to see it refused.
api::HttpSyncApi SyncFake::client(std::string token) const {
  return api::HttpSyncApi(base_, [token = std::move(token)]() -> Result<std::string, AppError> {
    return api::bearer_value(token);
  });
}

// ---- controls ----------------------------------------------------------------------

std::string SyncFake::issue_token(std::string_view account) {
  std::lock_guard lock(state_->mu);
  // The running number keeps tokens distinct when one account gets several: the first for account
  // "a1" is "sync-access-1-a1", the next "sync-access-2-a1".
  std::string token = fmt::format("sync-access-{}-{}", state_->next_token++, account);
  state_->tokens[token] = Account{std::string(account), std::string(cloud_api::kSyncResource)};
  return token;
}

// Takes the resource as given. A token registered for another resource than the sync one is
// answered with 401 in serve_sync.
void SyncFake::register_token(std::string token, std::string account, std::string resource) {
  std::lock_guard lock(state_->mu);
  state_->tokens[std::move(token)] = Account{std::move(account), std::move(resource)};
}

void SyncFake::revoke_token(std::string_view token) {
  std::lock_guard lock(state_->mu);
  // Found first and erased by iterator, because the lookup accepts a string_view. An unknown token
  // is ignored.
  if (auto it = state_->tokens.find(token); it != state_->tokens.end()) state_->tokens.erase(it);
}

void SyncFake::add_organization(std::string_view account, api::MemberOrganization organization) {
  std::lock_guard lock(state_->mu);
  state_->organizations[std::string(account)].push_back(std::move(organization));
}

void SyncFake::seed_library(std::string_view account, std::string library_id, std::string name) {
  std::lock_guard lock(state_->mu);
  // The id is used as key here before it is moved into the registration below. Seeding an existing
  // library changes its owner, id and name but keeps its questions and rev.
  Library& lib = state_->libraries[library_id];
  lib.owner = std::string(account);
  lib.registration.library_id = std::move(library_id);
  lib.registration.name = std::move(name);
}

void SyncFake::seed_question(std::string_view library_id, std::string local_qid, std::string source_tex, json meta,
                             std::string device_id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->libraries.find(library_id);
  // A wrong order of calls is a mistake in the test itself, so it throws instead of producing an
  // HTTP refusal.
  if (it == state_->libraries.end()) throw std::logic_error("sync fake: seed_question before seed_library");
  state_->apply_question(it->second, std::move(local_qid), std::move(source_tex), std::move(meta),
                         std::move(device_id));
}

// Does nothing for an unknown library or question. Seeding a deletion twice still raises the rev a
// second time, unlike a delete request, which skips questions already deleted.
void SyncFake::seed_deletion(std::string_view library_id, std::string_view local_qid) {
  std::lock_guard lock(state_->mu);
  auto lib = state_->libraries.find(library_id);
  if (lib == state_->libraries.end()) return;
  auto q = lib->second.questions.find(std::string(local_qid));
  if (q == lib->second.questions.end()) return;
  q->second.deleted = true;
  q->second.rev = ++lib->second.rev;
}

void SyncFake::seed_rename(std::string_view library_id, std::string_view from, std::string to, std::string source_tex,
                            json meta, std::string device_id) {
  std::lock_guard lock(state_->mu);
  auto lib = state_->libraries.find(library_id);
  if (lib == state_->libraries.end()) throw std::logic_error("sync fake: seed_rename before seed_library");
  auto& questions = lib->second.questions;
  auto it = questions.find(std::string(from));
  if (it == questions.end() || it->second.deleted) throw std::logic_error("sync fake: seed_rename of no live question");
  // Deleted questions occupy their local id too. The check also guarantees that the insert below
  // finds its key free.
  if (questions.contains(to)) throw std::logic_error("sync fake: seed_rename onto a local id in use");
  // Taking the node out and changing its key moves the record whole, so its question_id survives.
  // The changes feed then shows the same questionId under a new localQid, with no separate
  // deletion of the old one.
  auto moved = questions.extract(it);
  moved.key() = to;
  questions.insert(std::move(moved));
  // Its media references move with it: they are kept under the local id.
  if (auto refs = lib->second.refs.extract(std::string(from)); !refs.empty()) {
    // Each reference repeats the local id in its question_id, which media_manifest sends out, so
    // it has to change along with the map key.
    for (auto& ref : refs.mapped()) ref.question_id = to;
    refs.key() = to;
    lib->second.refs.insert(std::move(refs));
  }
  // The record now sits under `to`, so this call updates it, keeps its id and gives it the next
  // rev.
  state_->apply_question(lib->second, std::move(to), std::move(source_tex), std::move(meta), std::move(device_id));
}

// Stores under the full key without credentials or checks, replacing an object already there.
void SyncFake::seed_object(std::string key, std::string bytes, std::string content_type) {
  std::lock_guard lock(state_->mu);
  state_->objects[std::move(key)] = StoredObject{std::move(bytes), std::move(content_type)};
}

// Returns a copy, so the caller can inspect it without the lock. A deleted question is returned
// too, with its `deleted` flag set.
std::optional<Question> SyncFake::question(std::string_view library_id, std::string_view local_qid) const {
  std::lock_guard lock(state_->mu);
  auto lib = state_->libraries.find(library_id);
  if (lib == state_->libraries.end()) return std::nullopt;
  auto q = lib->second.questions.find(std::string(local_qid));
  if (q == lib->second.questions.end()) return std::nullopt;
  return q->second;
}

// Sorted by local id, deleted questions included; an unknown library gives an empty list.
std::vector<Question> SyncFake::questions(std::string_view library_id) const {
  std::lock_guard lock(state_->mu);
  std::vector<Question> out;
  if (auto lib = state_->libraries.find(library_id); lib != state_->libraries.end())
    for (const auto& [_, q] : lib->second.questions) out.push_back(q);
  return out;
}

// 0 stands both for an unknown library and for one without changes so far.
std::int64_t SyncFake::library_rev(std::string_view library_id) const {
  std::lock_guard lock(state_->mu);
  auto lib = state_->libraries.find(library_id);
  return lib == state_->libraries.end() ? 0 : lib->second.rev;
}

std::optional<std::string> SyncFake::library_owner(std::string_view library_id) const {
  std::lock_guard lock(state_->mu);
  auto lib = state_->libraries.find(library_id);
  if (lib == state_->libraries.end()) return std::nullopt;
  return lib->second.owner;
}

std::optional<api::RegisterLibraryRequest> SyncFake::registration(std::string_view library_id) const {
  std::lock_guard lock(state_->mu);
  auto lib = state_->libraries.find(library_id);
  if (lib == state_->libraries.end()) return std::nullopt;
  return lib->second.registration;
}

std::vector<api::SyncMediaRef> SyncFake::media_refs(std::string_view library_id, std::string_view question_id) const {
  std::lock_guard lock(state_->mu);
  auto lib = state_->libraries.find(library_id);
  if (lib == state_->libraries.end()) return {};
  auto refs = lib->second.refs.find(std::string(question_id));
  return refs == lib->second.refs.end() ? std::vector<api::SyncMediaRef>{} : refs->second;
}

std::optional<StoredObject> SyncFake::object(std::string_view key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->objects.find(key);
  if (it == state_->objects.end()) return std::nullopt;
  return it->second;
}

// Ends in a slash, so a hash can be appended directly: library "L1" gives "media/L1/".
// holds_object and the media handlers build on the same prefix.
std::string SyncFake::key_template(std::string_view library_id) { return fmt::format("media/{}/", library_id); }

std::string SyncFake::object_url(std::string_view key) const { return fmt::format("https://{}/{}", bucket_host(), key); }

void SyncFake::set_changes_page_size(std::size_t n) {
  std::lock_guard lock(state_->mu);
  // At least one entry per page: with zero, an answer would announce more entries while giving no
  // cursor to reach them.
  state_->changes_page_size = std::max<std::size_t>(n, 1);
}

void SyncFake::set_manifest_page_size(std::size_t n) {
  std::lock_guard lock(state_->mu);
  // A page of zero lines would return a cursor that starts at the beginning again, so paging would
  // never end.
  state_->manifest_page_size = std::max<std::size_t>(n, 1);
}

void SyncFake::set_manifest_cursor_in_header(bool on) {
  std::lock_guard lock(state_->mu);
  state_->cursor_in_header = on;
}

void SyncFake::set_result_limit(std::optional<std::size_t> n) {
  std::lock_guard lock(state_->mu);
  state_->result_limit = n;
}

// Replaces the earlier set. References with these hashes are counted as rejected by media_refs and
// not stored; they win over deferred ones.
void SyncFake::reject_hashes(std::set<std::string> hashes) {
  std::lock_guard lock(state_->mu);
  state_->rejected = std::move(hashes);
}

// Replaces the earlier set. media_refs defers these hashes even when their objects are present.
void SyncFake::defer_hashes(std::set<std::string> hashes) {
  std::lock_guard lock(state_->mu);
  state_->deferred = std::move(hashes);
}

// From the second page on, changes and manifest then answer with the cursor they were given, which
// lets a test see how a client handles paging that makes no progress.
void SyncFake::set_repeat_cursors(bool on) {
  std::lock_guard lock(state_->mu);
  state_->repeat_cursors = on;
}

// Calls add up until the next manifest answer, which inserts all the texts and forgets them.
void SyncFake::corrupt_next_manifest(std::size_t index, std::string text) {
  std::lock_guard lock(state_->mu);
  state_->manifest_inserts.emplace_back(index, std::move(text));
}

// Affects credentials issued from now on. A negative value makes them expired at birth.
void SyncFake::set_sts_lifetime(std::int64_t secs) {
  std::lock_guard lock(state_->mu);
  state_->sts_lifetime = secs;
}

// This clock sets the expiry of new credentials and judges uploads. It is called with the state
// mutex held, so the function must not call back into this object.
void SyncFake::set_clock(std::function<std::int64_t()> now) {
  std::lock_guard lock(state_->mu);
  state_->now = std::move(now);
}

void SyncFake::fault(Op op, Fault f) {
  std::lock_guard lock(state_->mu);
  state_->faults[op].push_back(std::move(f));
}

bool SyncFake::wait_held(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The predicate is checked under the mutex that guards `held`, so an answer held before this
  // call counts as well. Returns false when fewer than n are held by the timeout.
  return held_changed_.wait_for(lock, timeout, [&] { return state_->held.size() >= n; });
}

void SyncFake::release_held() {
  std::vector<std::shared_ptr<test_http_server::Hold>> held;
  {
    std::lock_guard lock(state_->mu);
    // The list is taken out under the lock and released outside it, so threads that wake up do not
    // find the state mutex still taken. Answers held later are not affected.
    held.swap(state_->held);
  }
  for (auto& h : held) h->release();
}

std::vector<Request> SyncFake::requests() const {
  std::lock_guard lock(state_->mu);
  std::vector<Request> out;
  for (const auto& l : state_->log) out.push_back(l.request);
  return out;
}

std::vector<Request> SyncFake::requests(Op op) const {
  std::lock_guard lock(state_->mu);
  std::vector<Request> out;
  for (const auto& l : state_->log)
    if (l.op == op) out.push_back(l.request);
  return out;
}

void SyncFake::clear_log() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

void SyncFake::set_logging(bool on) {
  std::lock_guard lock(state_->mu);
  state_->logging = on;
}

// Method and path have to fit together: a GET on "push" is Op::other, which serve_sync answers
// with 404 once the token has passed.
Op SyncFake::op_of(std::string_view method, std::string_view target) {
  auto path = sync_path(split_target(target).path);
  if (!path) return Op::other;
  const std::string& o = path->operation;
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (path->library_id.empty()) {
    if (o == "libraries" && post) return Op::register_library;
    if (o == "organizations" && get) return Op::organizations;
    return Op::other;
  }
  if (o == "changes" && get) return Op::changes;
  if (o == "manifest" && get) return Op::manifest;
  if (o == "push" && post) return Op::push;
  if (o == "bundle" && post) return Op::bundle;
  if (o == "delete" && post) return Op::delete_questions;
  if (o == "media/exists" && post) return Op::media_exists;
  if (o == "media/manifest" && post) return Op::media_manifest;
  if (o == "media/refs" && post) return Op::media_refs;
  if (o == "media/sts" && get) return Op::media_sts;
  return Op::other;
}

// ---- serving -------------------------------------------------------------------------

Response SyncFake::with_fault(Op op, const std::function<Response()>& answer) {
  std::optional<Fault> f;
  {
    // The lock ends with this block, because answer() takes the same non-recursive mutex; keeping
    // it would deadlock.
    std::lock_guard lock(state_->mu);
    if (auto it = state_->faults.find(op); it != state_->faults.end() && !it->second.empty()) {
      f = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  Response out;
  // With a status the handler is skipped. Without one it runs first and its changes stay, so a
  // dropped or delayed answer imitates a request that took effect although the client did not hear
  // of it.
  if (f && f->status) {
    out.status = *f->status;
    out.body = f->body;
    out.headers = f->headers;
  } else {
    try {
      out = answer();
    } catch (const Refusal& r) {
      out = error_answer(r.status, r.message);
    }
  }
  if (!f) return out;
  out.delay = f->delay;
  out.drop = f->drop;
  if (f->hold) {
    // The hold is listed before the waiters are notified. By then the handler has finished, so
    // once wait_held returns true a test can already see that request's effect on the state.
    out.hold = std::make_shared<test_http_server::Hold>();
    {
      std::lock_guard lock(state_->mu);
      state_->held.push_back(out.hold);
    }
    held_changed_.notify_all();
  }
  return out;
}

Response SyncFake::serve_sync(const Request& r) {
  const Op op = op_of(r.method, r.target);
  State& s = *state_;
  {
    // Logged before faults and authorization, so refused and dropped requests appear as well. The
    // lock is let go before with_fault takes it again.
    std::lock_guard lock(s.mu);
    if (s.logging) s.log.push_back(Logged{op, r});
  }
  return with_fault(op, [&]() -> Response {
    // Held for the whole handler, so requests act on the state one after another and the
    // references into the maps stay valid.
    std::lock_guard lock(s.mu);
    // Only access tokens issued for the sync resource pass.
    const std::string auth = r.header("Authorization").value_or("");
    if (!auth.starts_with("Bearer ")) return error_answer(401, "missing bearer token");
    // 7 is the length of "Bearer " with its space.
    auto token = s.tokens.find(auth.substr(7));
    if (token == s.tokens.end() || token->second.resource != cloud_api::kSyncResource)
      return error_answer(401, "invalid_token");
    const std::string& account = token->second.account;
    // Comes after the token check, so an unknown endpoint without a valid token gives 401 and not
    // 404.
    if (op == Op::other) return error_answer(404, "no such endpoint");
    const Target target = split_target(r.target);
    // The dereference relies on the line above: op_of returns something other than Op::other only
    // for paths that sync_path accepts.
    const SyncPath path = *sync_path(target.path);

    // Handles the two operations that have no library id; the rest go on to the ownership check
    // below.
    switch (op) {
      case Op::organizations: {
        ordered_json list = ordered_json::array();
        if (auto it = s.organizations.find(account); it != s.organizations.end())
          for (const auto& o : it->second) list.push_back(api::to_json(o));
        return data_answer(ordered_json{{"organizations", std::move(list)}});
      }
      case Op::register_library: {
        const json body = parse_body(r.body);
        api::RegisterLibraryRequest req;
        req.library_id = text(body, "libraryId");
        req.legacy_id = text_or_null(body, "legacyId");
        req.name = text(body, "name");
        req.subject = text_or_null(body, "subject");
        req.stage = text_or_null(body, "stage");
        req.device_id = text(body, "deviceId");
        req.organization_id = text_if_present(body, "organizationId");
        req.subject_id = text_if_present(body, "subjectId");
        // Refuses a request that has just one of the two; both or neither is fine.
        if (req.organization_id.has_value() != req.subject_id.has_value())
          refuse(400, "organizationId and subjectId come together");
        if (req.organization_id) {
          const auto& mine = s.organizations[account];
          auto org = std::find_if(mine.begin(), mine.end(),
                                  [&](const auto& o) { return o.organization_id == *req.organization_id; });
          // The subject must belong to the very organization named, not merely to one of the
          // account's organizations.
          if (org == mine.end() || std::none_of(org->subjects.begin(), org->subjects.end(), [&](const auto& sub) {
                return sub.subject_id == *req.subject_id;
              }))
            refuse(400, "unknown organization or subject");
        }
        // Has to precede the operator[] below, which would create the library or hand over another
        // account's one.
        auto existing = s.libraries.find(req.library_id);
        if (existing != s.libraries.end() && existing->second.owner != account)
          refuse(409, "library id taken by another account");
        Library& lib = s.libraries[req.library_id];
        lib.owner = account;
        // Read before the registration is overwritten. Registering again without an organization
        // keeps the earlier binding, while the other fields take the new request's values.
        auto binding_org = req.organization_id ? req.organization_id : lib.registration.organization_id;
        auto binding_subject = req.subject_id ? req.subject_id : lib.registration.subject_id;
        lib.registration = req;
        lib.registration.organization_id = binding_org;
        lib.registration.subject_id = binding_subject;
        auto or_null = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
        return data_answer(ordered_json{{"libraryId", req.library_id},
                                        {"name", lib.registration.name},
                                        {"rev", lib.rev},
                                        {"organizationId", or_null(binding_org)},
                                        {"subjectId", or_null(binding_subject)}});
      }
      default:
        break;
    }

    // From here on the library must exist and belong to the token's account, or the request ends
    // in 404 or 409.
    Library& lib = s.library_of(path.library_id, account);
    switch (op) {
      case Op::changes: {
        auto since_rev_text = target.query.find("sinceRev");
        if (since_rev_text == target.query.end()) refuse(400, "missing sinceRev");
        std::int64_t since_rev = 0;
        const std::string& t = since_rev_text->second;
        // The whole text has to be consumed: "12x" stops early and an empty value does not parse,
        // and both are refused.
        if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), since_rev); ec != std::errc() || p != t.data() + t.size())
          refuse(400, "sinceRev must be an integer");
        std::optional<std::string> since_id;
        if (auto it = target.query.find("sinceId"); it != target.query.end()) since_id = it->second;
        std::vector<const Question*> feed;
        for (const auto& [_, q] : lib.questions) {
          // With an id the cursor is a pair compared in order: after rev 5 and id "b", an entry
          // with rev 5 and id "c" is sent and one with rev 5 and id "a" is not. Without an id,
          // only a higher rev counts.
          const bool after = since_id ? std::tie(q.rev, q.question_id) > std::tie(since_rev, *since_id) : q.rev > since_rev;
          if (after) feed.push_back(&q);
        }
        // The map is ordered by local id, but the cursor needs rev order; without the sort a cut
        // page could skip changes for good.
        std::sort(feed.begin(), feed.end(),
                  [](const Question* a, const Question* b) { return std::tie(a->rev, a->question_id) < std::tie(b->rev, b->question_id); });
        // Decided before the cut. With a page size of 500, 1200 changes come as 500, 500 and 200,
        // and only the last page says there is no more.
        const bool has_more = feed.size() > s.changes_page_size;
        if (has_more) feed.resize(s.changes_page_size);
        ordered_json changes = ordered_json::array();
        for (const Question* q : feed) {
          ordered_json e{{"questionId", q->question_id}, {"localQid", q->local_qid}, {"deleted", q->deleted}};
          // A deletion is sent with its ids and rev only, without text, meta or hash.
          if (!q->deleted) {
            e["sourceTex"] = q->source_tex;
            e["meta"] = q->meta;
            e["sourceHash"] = q->source_hash;
          }
          e["rev"] = q->rev;
          changes.push_back(std::move(e));
        }
        ordered_json next = nullptr;
        // The repeated cursor goes with hasMore forced to true below, so a client that does not
        // notice the standstill would ask forever.
        if (s.repeat_cursors && since_id) next = ordered_json{{"sinceRev", since_rev}, {"sinceId", *since_id}};
        // The last page still says where the feed stands, so a device records
        // it and the next pull starts after it instead of reading it again.
        else if (!feed.empty()) next = ordered_json{{"sinceRev", feed.back()->rev}, {"sinceId", feed.back()->question_id}};
        // libraryRev is the library's current counter and can be ahead of nextCursor while pages
        // remain.
        return data_answer(ordered_json{{"libraryRev", lib.rev},
                                        {"changes", std::move(changes)},
                                        {"nextCursor", next},
                                        {"hasMore", has_more || (s.repeat_cursors && since_id)}});
      }
      case Op::manifest: {
        std::optional<std::string> cursor;
        if (auto it = target.query.find("cursor"); it != target.query.end()) cursor = it->second;
        if (cursor && !cursor->starts_with("after:")) refuse(400, "unknown cursor");
        // 6 is the length of "after:"; the remainder is the local id of the last line already
        // sent.
        const std::string after = cursor ? cursor->substr(6) : std::string();
        std::vector<std::string> lines;
        std::optional<std::string> next;
        std::string last;
        // upper_bound continues strictly after that id and also works when its question has since
        // been deleted or renamed.
        for (auto it = cursor ? lib.questions.upper_bound(after) : lib.questions.begin(); it != lib.questions.end(); ++it) {
          if (it->second.deleted) continue;
          // Tested only on reaching another live question, so a cursor promises at least one more
          // line. With three live questions and a page size of 2, the first page has a cursor and
          // the second has none; exactly two questions need no second page.
          if (lines.size() == s.manifest_page_size) {
            next = "after:" + last;
            break;
          }
          last = it->first;
          lines.push_back(ordered_json{{"localQid", it->second.local_qid},
                                       {"sourceHash", it->second.source_hash},
                                       {"rev", it->second.rev}}
                              .dump());
        }
        if (s.repeat_cursors && cursor) next = cursor;
        Response out;
        out.headers.emplace_back("Content-Type", "application/x-ndjson");
        // The cursor travels either in a header, whose absence means the end, or in a closing
        // page_end line, where null means the end.
        if (s.cursor_in_header) {
          if (next) out.headers.emplace_back("x-sync-next-cursor", api::percent_encode(*next));
        } else {
          lines.push_back(ordered_json{{"type", "page_end"}, {"nextCursor", next ? ordered_json(*next) : ordered_json(nullptr)}}.dump());
        }
        // Runs after the page_end line was added, so an insert can land behind it too. An index
        // past the end is cut to the current size, and each insert shifts the positions seen by
        // the later ones.
        for (auto& [index, line] : s.manifest_inserts)
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(std::min(index, lines.size())), std::move(line));
        s.manifest_inserts.clear();
        for (const auto& line : lines) out.body += line + "\n";
        return out;
      }
      case Op::push:
      case Op::bundle: {
        const json body = parse_body(r.body);
        const std::string device = text(body, "deviceId");
        const json& questions = array(body, "questions");
        for (const json& q : questions)
          if (!q.is_object() || !q.contains("meta")) refuse(400, "a question needs localQid, sourceTex and meta");
        ordered_json rows = ordered_json::array();
        // Questions beyond the limit are neither stored nor listed in the answer. With a limit of
        // 2, a push of 5 returns two rows.
        const std::size_t n = s.limit(questions.size());
        for (std::size_t i = 0; i < n; ++i) {
          const json& q = questions[i];
          Question& stored = s.apply_question(lib, text(q, "localQid"), text(q, "sourceTex"), q.at("meta"), device);
          rows.push_back(ordered_json{{"localQid", stored.local_qid},
                                      {"questionId", stored.question_id},
                                      {"rev", stored.rev},
                                      {"sourceHash", stored.source_hash}});
        }
        // Both operations store in the same way; a bundle reports just the count, a push one row
        // per question.
        if (op == Op::bundle) return data_answer(ordered_json{{"accepted", n}, {"rev", lib.rev}});
        return data_answer(ordered_json{{"results", std::move(rows)}, {"rev", lib.rev}});
      }
      case Op::delete_questions: {
        const json body = parse_body(r.body);
        (void)text(body, "deviceId");
        const std::vector<std::string> ids = texts_of(body, "localQids");
        ordered_json rows = ordered_json::array();
        // The limit counts ids from the request, including those skipped below, so fewer rows than
        // the limit may come back.
        for (std::size_t i = 0; i < s.limit(ids.size()); ++i) {
          auto q = lib.questions.find(ids[i]);
          // Unknown and already deleted questions get no row and do not raise the rev, so
          // repeating a deletion changes nothing.
          if (q == lib.questions.end() || q->second.deleted) continue;
          q->second.deleted = true;
          q->second.rev = ++lib.rev;
          rows.push_back(ordered_json{{"localQid", q->second.local_qid},
                                      {"questionId", q->second.question_id},
                                      {"rev", q->second.rev}});
        }
        return data_answer(ordered_json{{"results", std::move(rows)}, {"rev", lib.rev}});
      }
      case Op::media_exists: {
        const json body = parse_body(r.body);
        ordered_json missing = ordered_json::array();
        // Missing hashes keep the order of the request, repeats included. Presence is judged by
        // the stored objects, not by the library's references or object records.
        for (const std::string& h : texts_of(body, "hashes"))
          if (!s.holds_object(path.library_id, h)) missing.push_back(h);
        return data_answer(ordered_json{{"missing", std::move(missing)}, {"cosKeyTemplate", key_template(path.library_id)}});
      }
      case Op::media_sts: {
        const std::uint64_t n = s.next_sts++;
        cos::StsCredentials c{.tmp_secret_id = fmt::format("AKIDfake{}", n),
                              .tmp_secret_key = fmt::format("fake-secret-{}", n),
                              .token = fmt::format("fake+token/{}==", n),
                              .expired_time = s.now() + s.sts_lifetime,
                              .bucket = bucket_,
                              .region = std::string(kRegion)};
        // serve_store looks the credentials up by this id to check an upload. With a clock at 1000
        // and a lifetime of 1800 they expire at 2800.
        s.sts[c.tmp_secret_id] = c;
        return data_answer(ordered_json{{"tmpSecretId", c.tmp_secret_id},
                                        {"tmpSecretKey", c.tmp_secret_key},
                                        {"token", c.token},
                                        {"expiredTime", c.expired_time},
                                        {"bucket", c.bucket},
                                        {"region", c.region}});
      }
      case Op::media_refs: {
        const json body = parse_body(r.body);
        // An absent list leaves existing references in place; a present one empties the named
        // questions first, which is how references are removed.
        std::optional<std::vector<std::string>> replace;
        if (body.contains("replaceQuestionIds")) replace = texts_of(body, "replaceQuestionIds");
        std::vector<api::SyncMediaRef> refs;
        // All references are read before anything is changed, so a malformed one refuses the
        // request with the library untouched.
        for (const json& ref : array(body, "refs")) refs.push_back(read_ref(ref));

        // Taken before the replacement empties any list; otherwise the hashes dropped by it could
        // not be found as orphans.
        std::set<std::string> referenced_before;
        for (const auto& [_, list] : lib.refs)
          for (const auto& ref : list) referenced_before.insert(ref.hash);
        if (replace)
          for (const auto& id : *replace) lib.refs[id].clear();
        std::uint64_t accepted = 0, created = 0, rejected = 0, deferred = 0;
        for (auto& ref : refs) {
          if (s.rejected.contains(ref.hash)) {
            ++rejected;
            continue;
          }
          // A reference whose object has not been stored for this library is deferred, so uploads
          // have to come before their references.
          if (s.deferred.contains(ref.hash) || !s.holds_object(path.library_id, ref.hash)) {
            ++deferred;
            continue;
          }
          auto& list = lib.refs[ref.question_id];
          // A file name occurs once per question: a new reference replaces the old one of that
          // name.
          std::erase_if(list, [&](const api::SyncMediaRef& old) { return old.filename == ref.filename; });
          // Counts hashes this library records for the first time. It uses ref.hash, so it must
          // stay ahead of the move on the next line.
          if (lib.object_records.insert(ref.hash).second) ++created;
          list.push_back(std::move(ref));
          ++accepted;
        }
        std::set<std::string> referenced_after;
        for (const auto& [_, list] : lib.refs)
          for (const auto& ref : list) referenced_after.insert(ref.hash);
        ordered_json orphans = ordered_json::array();
        // Reports a hash only when no question in the library refers to it any longer. If Q1 and
        // Q2 share a hash, emptying Q1 reports nothing; emptying both reports it. The stored
        // objects themselves are kept.
        for (const auto& h : referenced_before)
          if (!referenced_after.contains(h)) orphans.push_back(h);
        return data_answer(ordered_json{{"accepted", accepted},
                                        {"objectCreated", created},
                                        {"rejected", rejected},
                                        {"deferred", deferred},
                                        {"orphanHashes", std::move(orphans)}});
      }
      case Op::media_manifest: {
        const json body = parse_body(r.body);
        ordered_json list = ordered_json::array();
        for (const std::string& id : texts_of(body, "questionIds")) {
          auto refs = lib.refs.find(id);
          // Questions without references are left out silently, so the client sees no entry for
          // them and no error.
          if (refs == lib.refs.end()) continue;
          for (const auto& ref : refs->second) {
            list.push_back(ordered_json{{"questionId", ref.question_id},
                                        {"filename", ref.filename},
                                        {"hash", ref.hash},
                                        {"placement", api::json_value(ref.placement)},
                                        {"ext", ref.ext},
                                        {"mime", ref.mime},
                                        {"url", object_url(api::object_key(key_template(path.library_id), ref.hash, ref.ext))},
                                        {"size", ref.size}});
          }
        }
        return data_answer(ordered_json{{"refs", std::move(list)}});
      }
      default:
        return error_answer(404, "no such endpoint");
    }
  });
}

Response SyncFake::serve_store(const Request& r) {
  // Other methods are logged as Op::other and answered with 405.
  const Op op = r.method == "PUT" ? Op::object_put : r.method == "GET" ? Op::object_get : Op::other;
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.logging) s.log.push_back(Logged{op, r});
  }
  return with_fault(op, [&]() -> Response {
    std::lock_guard lock(s.mu);
    const std::string path = split_target(r.target).path;
    // Drops the leading slash, since stored keys start with "media/".
    const std::string key = path.substr(1);
    // Reading needs no credentials, so the URLs from media_manifest can be fetched as they are.
    if (op == Op::object_get) {
      auto it = s.objects.find(key);
      if (it == s.objects.end()) return store_error(404, "NoSuchKey", "The specified key does not exist.", path);
      Response out;
      out.headers.emplace_back("Content-Type", it->second.content_type);
      out.body = it->second.bytes;
      return out;
    }
    if (op != Op::object_put) return store_error(405, "MethodNotAllowed", "The specified method is not allowed.", path);

    std::map<std::string, std::string> fields;
    const std::string authorization = r.header("Authorization").value_or("");
    std::string_view rest = authorization;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      // Split at the first "=", so a value may itself contain that character.
      if (eq != std::string_view::npos) fields[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    if (fields["q-sign-algorithm"] != "sha1" || fields["q-sign-time"].empty() ||
        fields["q-sign-time"] != fields["q-key-time"])
      return store_error(403, "AccessDenied", "Access Denied.", path);
    // The id must be one that media_sts issued; the security token below must belong to that same
    // id.
    auto issued = s.sts.find(fields["q-ak"]);
    if (issued == s.sts.end()) return store_error(403, "InvalidAccessKeyId", "The access key Id format you provided is invalid.", path);
    const cos::StsCredentials& c = issued->second;
    if (r.header("x-cos-security-token").value_or("") != c.token)
      return store_error(403, "InvalidToken", "The provided token is malformed or otherwise invalid.", path);
    if (fields["q-header-list"] != "host;x-cos-security-token")
      return store_error(403, "AccessDenied", "The signed headers are not accepted.", path);
    const std::string& sign_time = fields["q-sign-time"];
    std::int64_t start = 0;
    std::from_chars(sign_time.data(), sign_time.data() + sign_time.find(';'), start);
    const std::int64_t now = s.now();
    // Rebuilding the text ties the signed period to the issued expiry: with expiry 2800 and start
    // 999 it must read "999;2800". A start in the future is refused as well.
    if (now > c.expired_time || sign_time != fmt::format("{};{}", start, c.expired_time) || start > now)
      return store_error(403, "AccessDenied", "Request has expired", path);
    // The signature as the issued secret makes it for this key and time.
    auto expected = cos::sign_put(c, key, start + 1);
    if (!expected || *expected != authorization)
      return store_error(403, "SignatureDoesNotMatch",
                         "The Signature you specified does not match what we calculated.", path);
    // Reached only after every check has passed, so a refused upload leaves no object behind. An
    // existing object under the key is replaced.
    s.objects[key] = StoredObject{r.body, r.header("Content-Type").value_or("")};
    Response out;
    out.headers.emplace_back("ETag", fmt::format("\"fake-{}\"", r.body.size()));
    return out;
  });
}

}  // namespace lorvix::cloud_sync::testing
