// A stateful stand-in for the sync service and its object store, on two
// loopback test servers, for every sync test and the interface's test host.
// Neither peer runs here, so this one fake keeps the service's state and
// answers the client's eleven operations and the store's PUT and GET:
//
//   cloud_sync::testing::SyncFake fake;           // LORVIX_SYNC_API_BASE points at it while it lives
//   const std::string token = fake.issue_token("teacher");
//   auto api = fake.client(token);                // HttpSyncApi with that access token
//   api.register_library({.library_id = "lib-1", .name = "数学", .device_id = "dev-a"});
//   api.push("lib-1", {.device_id = "dev-a", .questions = {{"q1", "...", {}}}});
//   EXPECT_EQ(fake.question("lib-1", "q1")->rev, 1);
//
// The service:
// - Only access tokens issued (or registered) for the sync resource pass; any
//   other request to /api/sync gets 401. A library belongs to the account that
//   registered it: any request of another account about it gets 409, one about
//   an unregistered library 404.
// - Questions get a cloud uuid on their first push, a revision from the
//   library's counter on every change, and the service's own content hash.
//   A question moved to another local id keeps its cloud uuid.
//   The change feed lists each question once, at its latest revision, in
//   (revision, cloud uuid) order; the manifest lists the live questions by
//   local id. Both page with a settable size; their cursors are opaque.
// - Media references are kept per question; a replacement list replaces a
//   question's references as a whole. A reference to an object the store does
//   not hold is deferred; `reject_hashes` and `defer_hashes` refuse or put off
//   more. STS credentials are issued per request with a settable lifetime.
// The object store (bucket host routed to its own server): a PUT must carry
// credentials the fake issued, their token, a signature that matches the one
// made with the issued secret, and must come before expiry (403 with the
// store's XML error otherwise); the bytes are then served by GET at the
// address the media manifest lists.
// On demand (`fault`): the next request of an operation gets a canned status
// and body (not applied), a delay, a dropped connection (applied unless
// canned), or an answer held until `release_held`. Every request is logged
// as it arrived: method, target, ordered headers, body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/net/http_agent.hpp"
#include "app/base/net/testing/test_http_server.hpp"
#include "app/cloud_sync/api.hpp"
#include "app/cloud_sync/api_records.hpp"

namespace lorvix::cloud_sync::testing {

enum class Op {
  register_library,
  organizations,
  changes,
  manifest,
  push,
  bundle,
  delete_questions,
  media_exists,
  media_manifest,
  media_refs,
  media_sts,
  object_put,
  object_get,
  other,
};

// What happens to the next request of an operation instead of, or besides,
// the service's own answer.
struct Fault {
  // A canned answer: the request is not applied.
  std::optional<int> status;
  std::string body;
  test_http_server::Headers headers;
  std::chrono::milliseconds delay{0};  // before the answer goes out
  bool hold = false;                   // the answer waits for release_held()
  bool drop = false;                   // the connection closes instead of answering

  static Fault answer(int status, std::string body, test_http_server::Headers headers = {});
  static Fault dropped() { return Fault{.drop = true}; }
  static Fault held() { return Fault{.hold = true}; }
};

// The service's record of one question.
struct Question {
  std::string question_id;
  std::string local_qid;
  std::string source_tex;
  nlohmann::json meta;
  std::string source_hash;
  std::int64_t rev = 0;
  bool deleted = false;
  std::string device_id;
};

struct StoredObject {
  std::string bytes;
  std::string content_type;
};

class SyncFake {
 public:
  // Sets LORVIX_SYNC_API_BASE to base() while it lives (the old value comes
  // back after).
  SyncFake();
  ~SyncFake();
  SyncFake(const SyncFake&) = delete;
  SyncFake& operator=(const SyncFake&) = delete;

  // The service's origin as the client sees it ("https://sync<n>.lorvix.test").
  const std::string& base() const { return base_; }
  // The bucket and region its STS credentials name, and the bucket's host.
  const std::string& bucket() const { return bucket_; }
  static constexpr std::string_view kRegion = "ap-shanghai";
  std::string bucket_host() const;

  // The loopback addresses the two servers answer on, for bare clients that
  // cannot use the routes ("http://127.0.0.1:<port>").
  std::string sync_loopback_base() const { return sync_server_->base_url(); }
  std::string store_loopback_base() const { return store_server_->base_url(); }

  // A client of this service that sends `token`.
  api::HttpSyncApi client(std::string token) const;

  // ---- access tokens ----
  // A fresh access token of `account` for the sync resource.
  std::string issue_token(std::string_view account);
  // Accepts `token` as one of `account` for `resource` (only the sync
  // resource passes); for tokens another fake minted.
  void register_token(std::string token, std::string account, std::string resource);
  void revoke_token(std::string_view token);

  // ---- the service's state ----
  void add_organization(std::string_view account, api::MemberOrganization organization);
  // A library registered by `account`, as if by its own client.
  void seed_library(std::string_view account, std::string library_id, std::string name);
  // A change made by another device: the question is created or replaced (or
  // deleted) with a new revision.
  void seed_question(std::string_view library_id, std::string local_qid, std::string source_tex,
                     nlohmann::json meta = nlohmann::json::object(), std::string device_id = "other-device");
  void seed_deletion(std::string_view library_id, std::string_view local_qid);
  // A move made by another device (the push carries no move of its own: a
  // device's pushed move reaches the service as a new question and a
  // deletion): the live question `from` takes the local id `to` and the text
  // that names it, with a new revision and its cloud uuid kept, so the feed
  // lists it once, under `to`; its media references go along. `to` must be
  // unused.
  void seed_rename(std::string_view library_id, std::string_view from, std::string to, std::string source_tex,
                   nlohmann::json meta = nlohmann::json::object(), std::string device_id = "other-device");
  // Bytes under a key, as if uploaded.
  void seed_object(std::string key, std::string bytes, std::string content_type = "application/octet-stream");

  std::optional<Question> question(std::string_view library_id, std::string_view local_qid) const;
  std::vector<Question> questions(std::string_view library_id) const;  // by local id, deletions included
  std::int64_t library_rev(std::string_view library_id) const;
  std::optional<std::string> library_owner(std::string_view library_id) const;
  std::optional<api::RegisterLibraryRequest> registration(std::string_view library_id) const;
  std::vector<api::SyncMediaRef> media_refs(std::string_view library_id, std::string_view question_id) const;
  std::optional<StoredObject> object(std::string_view key) const;
  // The object-key prefix of a library's media ("media/<library id>/").
  static std::string key_template(std::string_view library_id);
  // The address the media manifest lists for a key.
  std::string object_url(std::string_view key) const;

  // ---- behaviour ----
  void set_changes_page_size(std::size_t n);
  void set_manifest_page_size(std::size_t n);
  // The manifest's next cursor in the "x-sync-next-cursor" header instead of
  // a page_end line.
  void set_manifest_cursor_in_header(bool on);
  // Push, bundle and delete apply (and answer for) only the first n questions.
  void set_result_limit(std::optional<std::size_t> n);
  void reject_hashes(std::set<std::string> hashes);
  void defer_hashes(std::set<std::string> hashes);
  // A page asked for with a cursor names that same cursor as its next one.
  void set_repeat_cursors(bool on);
  // The next manifest page gets `text` as an extra line at `index` (0: first).
  void corrupt_next_manifest(std::size_t index, std::string text);
  // Seconds from issue to expiry of STS credentials (default 1800).
  void set_sts_lifetime(std::int64_t secs);
  // The clock of expiry checks, in Unix seconds (default: the wall clock).
  void set_clock(std::function<std::int64_t()> now);
  // Used by the next request of `op` (faults of one op queue up in order).
  void fault(Op op, Fault f);
  // Waits until `n` answers are held (false when `timeout` ran out first).
  bool wait_held(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void release_held();

  // ---- the request log ----
  std::vector<test_http_server::Request> requests() const;
  std::vector<test_http_server::Request> requests(Op op) const;
  void clear_log();
  // Off: requests are no longer logged (for benchmarks that send many big bodies).
  void set_logging(bool on);
  static Op op_of(std::string_view method, std::string_view target);

  struct State;

 private:
  test_http_server::Response serve_sync(const test_http_server::Request& r);
  test_http_server::Response serve_store(const test_http_server::Request& r);
  test_http_server::Response with_fault(Op op, const std::function<test_http_server::Response()>& answer);

  std::string base_;
  std::string bucket_;
  std::optional<std::string> saved_env_;
  std::unique_ptr<State> state_;
  std::condition_variable held_changed_;
  // Declared last: stopped first, while the state above still exists.
  std::unique_ptr<test_http_server::Server> sync_server_;
  std::unique_ptr<test_http_server::Server> store_server_;
  std::optional<http_agent::testing::Route> sync_route_;
  std::optional<http_agent::testing::Route> store_route_;
};

}  // namespace lorvix::cloud_sync::testing
