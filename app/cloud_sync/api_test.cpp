// The sync service client against the stateful fake over loopback: every
// operation's request as the service receives it, the status, transport and
// parse failure tables, the 8 MiB cut, the envelope and record rules, the
// manifest's line grammar and header cursor, percent-encoding, redirects
// that would carry the bearer elsewhere, and a signed-out account.
#include "app/cloud_sync/api.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/auth/cloud_api.hpp"
#include "app/base/net/testing/compression_bomb.hpp"
#include "app/base/version.hpp"
#include "app/cloud_sync/bearer.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "app/cloud_sync/testing/sync_fake.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::cloud_sync::api {
namespace {

using testing::Fault;
using testing::Op;
using testing::SyncFake;

// Throws where an assertion might be expected, because a gtest ASSERT can't be used in a function
// that returns a value. The exception leaves the test body and GoogleTest reports it as a failure.
// The result is a reference obtained through the error's as<>(), so keep the error alive while
// reading it.
const error::External& ext(const AppError& e) {
  const auto* x = e.as<error::External>();
  if (!x) throw std::logic_error("not an external error: " + e.to_string());
  return *x;
}

// Throws on a success too. `ASSERT_TRUE(r) << ext(r).detail` still works, since gtest evaluates
// the streamed text only when the assertion has failed, and by then there is an error to read.
template <class T>
const error::External& ext(const Result<T, AppError>& r) {
  if (r) throw std::logic_error("expected a failure");
  return ext(r.error());
}

// The fixture seeds this library for the account "teacher", and the request paths below are built
// from it.
constexpr std::string_view kLib = "0b7d2c1e-9c1a-4a53-8f0e-3f1f6a0c2d11";

// Member order matters: the token and the client are initialised from `fake`, so it is declared
// first and destroyed last. GoogleTest builds a new fixture for each test, so faults, logged
// requests and stored questions do not carry over from one test to the next.
class SyncApiTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.seed_library("teacher", std::string(kLib), "数学"); }

  SyncFake fake;
  std::string token = fake.issue_token("teacher");
  HttpSyncApi api = fake.client(token);
};

// One call of each operation, as a later sync step makes it.
struct Call {
  // Selects both the fault to arm in the fake and the matching call in failure_of.
  Op op;
  // Starts the detail when the request gets no answer, followed by "：" and the transport's own
  // text.
  std::string_view context;
  // Starts the detail when a 2xx body is not the expected record, followed by "响应解析失败：". It is
  // empty for the manifest, whose parse errors name a line number instead.
  std::string_view label;
  // The operations return different result types; reducing each to a bool lets them share one
  // table.
  std::function<bool(HttpSyncApi&)> run;  // true when it succeeded
};

// The lambdas capture `lib` by value because the returned table outlives this function's local
// string. An operation added here needs a case in failure_of as well, or the tests that loop over
// the table get the "no such operation" error for it.
std::vector<Call> every_operation() {
  const std::string lib(kLib);
  return {
      {Op::changes, "拉取增量变更失败", "增量变更", [lib](HttpSyncApi& a) { return a.changes_page(lib, 0, {}).has_value(); }},
      {Op::manifest, "拉取对账清单失败", "", [lib](HttpSyncApi& a) { return a.manifest_page(lib, {}).has_value(); }},
      {Op::push, "推送请求失败", "推送", [lib](HttpSyncApi& a) { return a.push(lib, {.device_id = "d"}).has_value(); }},
      {Op::bundle, "整库包上传请求失败", "整库包上传",
       [lib](HttpSyncApi& a) { return a.bundle(lib, {.device_id = "d"}).has_value(); }},
      {Op::delete_questions, "删除请求失败", "删除",
       [lib](HttpSyncApi& a) { return a.delete_questions(lib, {.device_id = "d"}).has_value(); }},
      {Op::register_library, "注册题库请求失败", "注册题库",
       [lib](HttpSyncApi& a) {
         return a.register_library({.library_id = lib, .name = "数学", .device_id = "d"}).has_value();
       }},
      {Op::organizations, "查询成员组织失败", "成员组织",
       [](HttpSyncApi& a) { return a.member_organizations().has_value(); }},
      {Op::media_exists, "媒体去重查询失败", "媒体去重",
       [lib](HttpSyncApi& a) { return a.media_exists(lib, {"abc"}).has_value(); }},
      {Op::media_manifest, "媒体清单获取失败", "媒体清单",
       [lib](HttpSyncApi& a) { return a.media_manifest(lib, {"q1"}).has_value(); }},
      {Op::media_refs, "媒体引用登记失败", "媒体引用登记",
       [lib](HttpSyncApi& a) { return a.media_upsert_refs(lib, {}).has_value(); }},
      {Op::media_sts, "媒体 STS 获取失败", "媒体 STS", [lib](HttpSyncApi& a) { return a.media_sts(lib).has_value(); }},
  };
}

// The last failure of the operation, called again to read its error.
AppError failure_of(HttpSyncApi& a, Op op) {
  const std::string lib(kLib);
  // Generic over the result type, so that every case returns a plain AppError. A success has no
  // error to move out, so it is turned into an io error, which then reaches the caller's checks on
  // code and detail.
  auto err = [](auto r) { return r ? AppError::io("unexpected success") : std::move(r).error(); };
  switch (op) {
    case Op::changes: return err(a.changes_page(lib, 0, {}));
    case Op::manifest: return err(a.manifest_page(lib, {}));
    case Op::push: return err(a.push(lib, {.device_id = "d"}));
    case Op::bundle: return err(a.bundle(lib, {.device_id = "d"}));
    case Op::delete_questions: return err(a.delete_questions(lib, {.device_id = "d"}));
    case Op::register_library: return err(a.register_library({.library_id = lib, .name = "数学", .device_id = "d"}));
    case Op::organizations: return err(a.member_organizations());
    case Op::media_exists: return err(a.media_exists(lib, {"abc"}));
    case Op::media_manifest: return err(a.media_manifest(lib, {"q1"}));
    case Op::media_refs: return err(a.media_upsert_refs(lib, {}));
    case Op::media_sts: return err(a.media_sts(lib));
    default: return AppError::io("no such operation");
  }
}

TEST(SyncApiBase, DefaultBaseUrlAndTrailingSlashes) {
  const char* saved = ::getenv(kBaseUrlVariable);
  // Copied at once: the pointer getenv returns may stop being valid, or show the new value, after
  // the setenv calls below. The optional keeps "was not set" apart from "was set to an empty
  // text".
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv(kBaseUrlVariable);
  EXPECT_EQ(default_base_url(), cloud_api::kWebOrigin);
  ::setenv(kBaseUrlVariable, "https://sync.example.test//", 1);
  // default_base_url hands the variable over with its slashes; the HttpSyncApi constructor is what
  // strips them.
  EXPECT_EQ(default_base_url(), "https://sync.example.test//");
  ::setenv(kBaseUrlVariable, "", 1);
  // Set but empty is not the same as unset: the empty text is returned and the default origin does
  // not step in.
  EXPECT_EQ(default_base_url(), "");
  ::setenv(kBaseUrlVariable, "https://bad\xff.test", 1);
  // The byte 0xFF never occurs in UTF-8, so the value is not usable text and the default origin is
  // returned as if the variable were unset.
  EXPECT_EQ(default_base_url(), cloud_api::kWebOrigin);
  // The checks above are EXPECT, which carry on after a failure, so a failed one does not skip
  // putting the environment back for the tests that follow in the same process.
  if (old) ::setenv(kBaseUrlVariable, old->c_str(), 1);
  else ::unsetenv(kBaseUrlVariable);

  // All the trailing slashes go, not just one, because the request paths bring their own leading
  // slash.
  EXPECT_EQ(HttpSyncApi("https://sync.example.test///").base_url(), "https://sync.example.test");
  // An empty base is taken as it is: every request then fails to be sent.
  HttpSyncApi empty("", [] { return Result<std::string, AppError>(bearer_value("t")); });
  auto r = empty.member_organizations();
  ASSERT_FALSE(r);
  // The operation's context in front marks a request that was never answered, not a status or
  // parse failure.
  EXPECT_TRUE(ext(r).detail.starts_with("查询成员组织失败：")) << ext(r).detail;
}

TEST_F(SyncApiTest, TrailingSlashesOfTheEnvironmentGiveOneSlashBeforeApi) {
  ::setenv(kBaseUrlVariable, (fake.base() + "///").c_str(), 1);
  // The credential callback reads the fixture's token when it is called. Capturing `this` is
  // enough because the client is local to the test and so ends before the fixture does.
  HttpSyncApi from_env(default_base_url(), [this] { return Result<std::string, AppError>(bearer_value(token)); });
  ASSERT_TRUE(from_env.member_organizations());
  EXPECT_EQ(fake.requests().back().target, "/api/sync/organizations");
}

// Every operation's request as the service receives it: method, path and
// query, the bearer, the client version, the JSON content type and the body
// with its keys in order (null and absent keys as the records say).
TEST_F(SyncApiTest, EachOperationSendsItsRequest) {
  const std::string lib(kLib);
  // The key is spelled as object_key would build it: template, hash, "." and extension. The media
  // rows below use the same hash.
  fake.seed_object(SyncFake::key_template(lib) + "aaaaaaaaaaaa.png", "png");
  struct Sent {
    // The exact request line parts and body expected. An empty body is checked as well, so the GET
    // rows also prove that nothing is sent with them.
    std::string method, target, body;
    std::function<bool()> run;
  };
  // The rows run in this order against one fake and build on each other: the push stores q1 and
  // q2, the delete names q1, and the media rows then refer to q2. The second row shows the query
  // encoding: "a b/cü-._~" becomes a%20b%2Fc%C3%BC-._~, where ü is escaped as its two UTF-8 bytes
  // and the unreserved characters stay as they are.
  const std::vector<Sent> table = {
      {"GET", "/api/sync/" + lib + "/changes?sinceRev=0", "", [&] { return api.changes_page(lib, 0, {}).has_value(); }},
      {"GET", "/api/sync/" + lib + "/changes?sinceRev=-3&sinceId=a%20b%2Fc%C3%BC-._~", "",
       [&] { return api.changes_page(lib, -3, "a b/cü-._~").has_value(); }},
      {"GET", "/api/sync/" + lib + "/manifest", "", [&] { return api.manifest_page(lib, {}).has_value(); }},
      {"GET", "/api/sync/" + lib + "/manifest?cursor=after%3Aq%201", "",
       [&] { return api.manifest_page(lib, "after:q 1").has_value(); }},
      {"POST", "/api/sync/" + lib + "/push",
       R"({"deviceId":"dev-a","questions":[{"localQid":"q1","sourceTex":"x\r\ny","meta":{}},{"localQid":"q2","sourceTex":"z","meta":{"a":[1,2],"b":null}}]})",
       [&] {
         // The meta is built with "b" before "a" but is expected as {"a":[1,2],"b":null}, because
         // nlohmann::json keeps object keys sorted. The outer keys keep the order of the record
         // because they go through ordered_json. The CR LF in the source must arrive unchanged, as
         // \r\n escapes.
         return api.push(lib, {.device_id = "dev-a",
                               .questions = {{"q1", "x\r\ny", nlohmann::json::object()},
                                             {"q2", "z", nlohmann::json{{"b", nullptr}, {"a", {1, 2}}}}}})
             .has_value();
       }},
      {"POST", "/api/sync/" + lib + "/push", R"({"deviceId":"dev-a","questions":[]})",
       [&] { return api.push(lib, {.device_id = "dev-a"}).has_value(); }},
      {"POST", "/api/sync/" + lib + "/bundle", R"({"deviceId":"dev-a","questions":[{"localQid":"q3","sourceTex":"w","meta":{}}]})",
       [&] { return api.bundle(lib, {.device_id = "dev-a", .questions = {{"q3", "w", nlohmann::json::object()}}}).has_value(); }},
      {"POST", "/api/sync/" + lib + "/delete", R"({"deviceId":"dev-a","localQids":["q1","zz"]})",
       [&] { return api.delete_questions(lib, {.device_id = "dev-a", .local_qids = {"q1", "zz"}}).has_value(); }},
      {"POST", "/api/sync/libraries",
       R"({"libraryId":")" + lib + R"(","legacyId":null,"name":" 数学 ","subject":null,"stage":"高中","deviceId":"dev-a"})",
       [&] {
         // Each optional takes a different way out: the blank subject becomes null, " 高中 " is
         // trimmed to "高中", the absent legacy_id is sent as null, and the absent organisation keys
         // are left out. The name is not trimmed and keeps its spaces.
         return api.register_library({.library_id = lib, .name = " 数学 ", .subject = "  ", .stage = " 高中 ", .device_id = "dev-a"})
             .has_value();
       }},
      {"GET", "/api/sync/organizations", "", [&] { return api.member_organizations().has_value(); }},
      {"POST", "/api/sync/" + lib + "/media/exists", R"({"hashes":["aaaaaaaaaaaa","bbbbbbbbbbbb"]})",
       [&] { return api.media_exists(lib, {"aaaaaaaaaaaa", "bbbbbbbbbbbb"}).has_value(); }},
      {"POST", "/api/sync/" + lib + "/media/refs",
       R"({"refs":[{"questionId":"q2","filename":"fig/a.png","hash":"aaaaaaaaaaaa","ext":"png","size":3,"mime":"image/png","placement":"entity"}]})",
       [&] {
         // The initialiser is positional and so follows the member order of SyncMediaRef; moving
         // members of that struct changes what this row sends. replace_question_ids is absent here
         // and its key is missing from the body, while the next row gives an empty list and
         // expects [].
         return api.media_upsert_refs(lib, {.refs = {{"q2", "fig/a.png", "aaaaaaaaaaaa", "png", 3, "image/png",
                                                       MediaPlacement::entity}}})
             .has_value();
       }},
      {"POST", "/api/sync/" + lib + "/media/refs", R"({"replaceQuestionIds":[],"refs":[]})",
       [&] { return api.media_upsert_refs(lib, {.replace_question_ids = std::vector<std::string>{}}).has_value(); }},
      {"POST", "/api/sync/" + lib + "/media/manifest", R"({"questionIds":["q2"]})",
       [&] { return api.media_manifest(lib, {"q2"}).has_value(); }},
      {"GET", "/api/sync/" + lib + "/media/sts", "", [&] { return api.media_sts(lib).has_value(); }},
  };
  for (const auto& want : table) {
    // Emptied before each row so that the size check below proves the operation made exactly one
    // request, with no retry or extra lookup.
    fake.clear_log();
    EXPECT_TRUE(want.run()) << want.target;
    // Taken as a copy, which `got` then refers into.
    const auto log = fake.requests();
    // Fatal on purpose: log[0] below must exist.
    ASSERT_EQ(log.size(), 1u) << want.target;
    const auto& got = log[0];
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.body, want.body) << want.target;
    EXPECT_EQ(got.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(got.header("X-Lorvix-Client"), http_agent::lorvix_client_value(app::version()));
    if (want.method == "POST") {
      EXPECT_EQ(got.header("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST_F(SyncApiTest, RegistrationScopeKeysGoTogetherOrNotAtAll) {
  // The account must be a member of the organisation, with this subject in it, before a
  // registration can name the pair. The same entry is read back through member_organizations
  // further down.
  fake.add_organization("teacher", MemberOrganization{.organization_id = "org-1",
                                                     .name = "一中",
                                                     .is_personal = false,
                                                     .role = "admin",
                                                     .subjects = {{"sub-1", "数学", "math"}}});
  auto bound = api.register_library({.library_id = std::string(kLib),
                                     .legacy_id = "old-1",
                                     .name = "数学",
                                     .device_id = "dev-a",
                                     .organization_id = "org-1",
                                     .subject_id = "sub-1"});
  ASSERT_TRUE(bound) << bound.error().to_string();
  // The two scope keys come last and appear because both were given. Subject and stage, which were
  // not given, still go out as null, so the two kinds of absent field must not be treated alike.
  EXPECT_EQ(fake.requests().back().body,
            std::string(R"({"libraryId":")") + std::string(kLib) +
                R"(","legacyId":"old-1","name":"数学","subject":null,"stage":null,"deviceId":"dev-a","organizationId":"org-1","subjectId":"sub-1"})");
  EXPECT_EQ(bound->organization_id, "org-1");
  EXPECT_EQ(bound->subject_id, "sub-1");

  auto orgs = api.member_organizations();
  ASSERT_TRUE(orgs);
  // Compared as text because key order is part of what is promised to the interface: isPersonal
  // has to stand before role.
  EXPECT_EQ(to_json(*orgs).dump(),
            R"({"organizations":[{"organizationId":"org-1","name":"一中","isPersonal":false,"role":"admin","subjects":[{"subjectId":"sub-1","title":"数学","code":"math"}]}]})");
}

// The status rule, the same in every operation: 409 everywhere, and the
// whole table on one; the detail is the body.
TEST_F(SyncApiTest, StatusesMapToTheirErrors) {
  for (const Call& c : every_operation()) {
    // A fault answers a single request and is then used up, so it has to be armed again before
    // each call that should fail.
    fake.fault(c.op, Fault::answer(409, "taken"));
    const AppError e = failure_of(api, c.op);
    EXPECT_EQ(e.code(), kSyncLibraryTaken) << c.context;
    EXPECT_EQ(ext(e).status, 409);
    EXPECT_FALSE(ext(e).retryable);
    EXPECT_EQ(ext(e).detail, "taken");
    EXPECT_EQ(ext(e).message_key, kExternalMessageKey);
    EXPECT_EQ(ext(e).provider, error::Provider::Sync);
  }
  struct Case {
    int status;
    std::string_view code;
    bool retryable;
  };
  // 401 and 403 share one code, 426 has its own, and the others fall under kSyncHttp. Only the 5xx
  // rows are retryable; 429 is not. The 302 carries no Location header, so there is nothing to
  // follow and it is judged like any other status that is not a success.
  for (const Case& c : {Case{401, kSyncUnauthorized, false}, Case{403, kSyncUnauthorized, false},
                        Case{404, kSyncHttp, false}, Case{400, kSyncHttp, false}, Case{426, kSyncClientTooOld, false},
                        Case{429, kSyncHttp, false}, Case{500, kSyncHttp, true}, Case{503, kSyncHttp, true},
                        Case{302, kSyncHttp, false}}) {
    // The body differs by status, so a detail left over from the previous row would be noticed.
    fake.fault(Op::push, Fault::answer(c.status, "body " + std::to_string(c.status)));
    const AppError e = failure_of(api, Op::push);
    EXPECT_EQ(e.code(), c.code) << c.status;
    EXPECT_EQ(ext(e).status, c.status);
    EXPECT_EQ(ext(e).retryable, c.retryable) << c.status;
    EXPECT_EQ(ext(e).detail, "body " + std::to_string(c.status));
  }
}

// A lost connection names the operation; a 2xx that is not the record names
// its reply label. Nothing of a failed call stays behind: the next one works.
TEST_F(SyncApiTest, TransportAndParseFailuresNameTheOperation) {
  for (const Call& c : every_operation()) {
    Fault lost = Fault::answer(200, "");
    // With drop set the connection is lost, and the 200 above it never reaches the client.
    lost.drop = true;
    fake.fault(c.op, lost);
    AppError e = failure_of(api, c.op);
    EXPECT_EQ(e.code(), kSyncHttp);
    // No response arrived, so there is no status to report; the parse failure further down keeps
    // its 200. Callers can tell the two apart by this, and by retryable, which is true here and
    // false there.
    EXPECT_EQ(ext(e).status, std::nullopt);
    EXPECT_TRUE(ext(e).retryable);
    EXPECT_TRUE(ext(e).detail.starts_with(std::string(c.context) + "：")) << ext(e).detail;
    // The 3 is the length in bytes of "：" in UTF-8. For "推送请求失败", 18 bytes long, the detail must
    // therefore be longer than 21 bytes, which proves that a reason follows the colon.
    EXPECT_GT(ext(e).detail.size(), c.context.size() + 3) << "the agent's text follows";

    // The manifest is read line by line and has no `data` envelope, so the missing-field message
    // does not apply to it.
    if (c.op != Op::manifest) {
      fake.fault(c.op, Fault::answer(200, R"({"other":1})"));
      e = failure_of(api, c.op);
      EXPECT_EQ(e.code(), kSyncHttp);
      EXPECT_EQ(ext(e).status, 200);
      EXPECT_FALSE(ext(e).retryable);
      EXPECT_TRUE(ext(e).detail.starts_with(std::string(c.label) + "响应解析失败：missing field `data`"))
          << ext(e).detail;
    }
    EXPECT_TRUE(c.run(api)) << c.context;
  }
}

// A reply under the cap that compresses far past the decompression ratio (a
// sparse listing) is read whole: the cap bounds what is decoded.
TEST_F(SyncApiTest, ASparseReplyThatCompressesWellIsReadWhole) {
  // Six MiB of spaces between the brackets is valid JSON white space and stays below the 8 MiB
  // cap, so the reply is large once decoded but still allowed.
  const std::string sparse = R"({"data":{"organizations":[)" + std::string(6 * 1024 * 1024, ' ') + "]}}";
  const auto packed = test_http_server::gzipped(sparse, "application/json");
  // Checks the premise of the test: unless the packed body is more than a hundred times smaller,
  // the call below would pass without trying a high ratio at all.
  ASSERT_GT(sparse.size() / packed.body.size(), 100u);
  fake.fault(Op::organizations, Fault::answer(200, packed.body, packed.headers));
  auto orgs = api.member_organizations();
  ASSERT_TRUE(orgs) << ext(orgs).detail;
  EXPECT_EQ(to_json(*orgs).dump(), R"({"organizations":[]})");
}

// The body is read up to 8 MiB and no further, before the status is judged.
TEST_F(SyncApiTest, BodiesAreCutAtEightMebibytes) {
  // 100 bytes over the cap. Going over is not an error in itself: the body is cut to exactly
  // kBodyCap bytes and the 502 is then mapped as usual, retryable and with the cut body as its
  // detail.
  fake.fault(Op::push, Fault::answer(502, std::string(kBodyCap + 100, 'x')));
  AppError e = failure_of(api, Op::push);
  EXPECT_EQ(ext(e).detail.size(), kBodyCap);
  EXPECT_TRUE(ext(e).retryable);

  // Well formed if it came whole, since the unknown key `pad` would be skipped. The cut falls
  // inside the pad's string, so the parser meets the end of input and the reply is refused even
  // though its `data` was complete.
  std::string big = R"({"data":{"organizations":[]},"pad":")" + std::string(kBodyCap, 'p') + R"("})";
  fake.fault(Op::organizations, Fault::answer(200, big));
  e = failure_of(api, Op::organizations);
  EXPECT_EQ(ext(e).status, 200);
  EXPECT_TRUE(ext(e).detail.starts_with("成员组织响应解析失败：EOF while parsing")) << ext(e).detail.substr(0, 200);

  // A body that is not UTF-8 fails while it is being read, before the status is looked at. Hence a
  // 200 answer yields no status here and the error is retryable, unlike a parse failure.
  fake.fault(Op::organizations, Fault::answer(200, "{\"data\":\"\xff\"}"));
  e = failure_of(api, Op::organizations);
  EXPECT_EQ(ext(e).status, std::nullopt);
  EXPECT_TRUE(ext(e).retryable);
  EXPECT_TRUE(ext(e).detail.starts_with("读响应体失败：")) << ext(e).detail;
}

// Wraps the given JSON text in the envelope without checking it, so a case can pass broken or
// mistyped data: `1` becomes {"data":1}. The doubled braces in the format are fmt's way of writing
// a literal brace. The label given here is why the expected reasons start with "标签响应解析失败：".
template <class T>
Result<T, AppError> read_data(std::string_view data) {
  return parse_json<T>("标签", 200, fmt::format(R"({{"data":{}}})", data));
}

// Reduces any result to one text, so cases for different record types fit the same table and a
// failed check prints the reason.
template <class T>
std::string reason(const Result<T, AppError>& r) {
  return r ? std::string("(read)") : ext(r).detail;
}

TEST(SyncApiRecords, EnvelopeRules) {
  struct Case {
    std::string_view body;
    std::string_view error;  // empty: read
  };
  // An unknown key beside `data` is skipped, but a second `data` is refused even though both
  // copies are equal. Text after the closing brace is refused too, so a reply holds exactly one
  // JSON value.
  for (const Case& c : {Case{R"({"data":{"organizations":[]},"extra":{"x":1}})", ""},
                        Case{R"({})", "标签响应解析失败：missing field `data`"},
                        Case{R"({"data":{"organizations":[]},"data":{"organizations":[]}})", "标签响应解析失败：duplicate field `data`"},
                        Case{R"({"data":{"organizations":[]}} [])", "标签响应解析失败：trailing characters"},
                        Case{R"({"data":null})", "标签响应解析失败：invalid type: null"},
                        Case{R"([])", "标签响应解析失败：invalid type: sequence"}}) {
    auto r = parse_json<MemberOrganizationsResponse>("标签", 200, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << reason(r);
    } else {
      // Compared as a prefix, which leaves the parser free to add more detail after the reason.
      EXPECT_TRUE(reason(r).starts_with(c.error)) << c.body << " gave " << reason(r);
    }
  }
}

// Missing, null, repeated and mistyped members, unknown keys, and one bad
// element refusing the whole reply.
TEST(SyncApiRecords, RepliesAreReadStrictlyAndWhole) {
  // The smallest change that reads: the three optional members are left out. Used alone and as the
  // good neighbour of a bad entry.
  const std::string change = R"({"questionId":"c1","localQid":"q1","deleted":false,"rev":3})";
  struct Case {
    std::string_view what;
    std::function<std::string()> read;  // the reason, or "(read)"
    bool ok;
  };
  // Returns a reader to be run later, so the inner lambda copies both texts; references to these
  // parameters would dangle by the time the table is walked. `rest` holds the members after the
  // list, which lets a case vary the cursor and hasMore.
  auto changes = [](std::string entries, std::string rest = R"("hasMore":false)") {
    return [=] { return reason(read_data<ChangesPage>(R"({"libraryRev":9,"changes":[)" + entries + "]," + rest + "}")); };
  };
  auto media = [](std::string entry) {
    return [=] { return reason(read_data<MediaManifestResponse>(R"({"refs":[)" + entry + "]}")); };
  };
  // Left open after its last comma so that each case can close it with its own size. The placement
  // cases replace a part in place: 6 characters for the bare word, 8 when the quotes go as well
  // and a number takes their place.
  const std::string entry = R"({"questionId":"q","filename":"a.png","hash":"aaaaaaaaaaaa","placement":"shared","ext":"png","mime":"image/png","url":"https://x/y",)";
  auto orgs = [](std::string org) {
    return [=] { return reason(read_data<MemberOrganizationsResponse>(R"({"organizations":[)" + org + "]}")); };
  };
  // Open ended like `entry`: the cases add isPersonal and subjects.
  const std::string org = R"({"organizationId":"o","name":"n","role":"r",)";
  // The pairs to keep in mind: an optional member may be null or missing, a required one may be
  // neither. Numbers are not converted, so 3.0 and "3" are refused for an integer. A rev is signed
  // and may be -1, whereas size and accepted are unsigned and may not. An empty sourceHash reads,
  // a missing one does not.
  const std::vector<Case> table = {
      {"change without source, meta, hash", changes(change), true},
      {"change with the three as null",
       changes(R"({"questionId":"c1","localQid":"q1","deleted":true,"sourceTex":null,"meta":null,"sourceHash":null,"rev":3})"), true},
      {"change with an extra key", changes(R"({"questionId":"c1","localQid":"q1","deleted":false,"rev":3,"createdAt":"x"})"), true},
      {"change without deleted", changes(R"({"questionId":"c1","localQid":"q1","rev":3})"), false},
      {"rev 3.0", changes(R"({"questionId":"c1","localQid":"q1","deleted":false,"rev":3.0})"), false},
      {"rev \"3\"", changes(R"({"questionId":"c1","localQid":"q1","deleted":false,"rev":"3"})"), false},
      {"rev -1", changes(R"({"questionId":"c1","localQid":"q1","deleted":false,"rev":-1})"), true},
      {"localQid twice", changes(R"({"questionId":"c1","localQid":"q1","localQid":"q2","deleted":false,"rev":3})"), false},
      {"localQid null", changes(R"({"questionId":"c1","localQid":null,"deleted":false,"rev":3})"), false},
      {"one bad change among good ones", changes(change + "," + change + R"(,{"questionId":"c3"})"), false},
      {"nextCursor null", changes(change, R"("nextCursor":null,"hasMore":false)"), true},
      {"nextCursor given", changes(change, R"("nextCursor":{"sinceRev":3,"sinceId":"c1"},"hasMore":true)"), true},
      {"nextCursor without sinceId", changes(change, R"("nextCursor":{"sinceRev":3},"hasMore":true)"), false},
      {"page without hasMore", changes(change, R"("nextCursor":null)"), false},
      {"changes not a list", [] { return reason(read_data<ChangesPage>(R"({"libraryRev":1,"changes":null,"hasMore":false})")); }, false},
      {"size 0", media(entry + R"("size":0})"), true},
      {"size -1", media(entry + R"("size":-1})"), false},
      {"placement Shared", media(std::string(entry).replace(entry.find("shared"), 6, "Shared") + R"("size":1})"), false},
      {"placement not a string", media(std::string(entry).replace(entry.find("\"shared\""), 8, "1") + R"("size":1})"), false},
      {"subjects empty", orgs(org + R"("isPersonal":true,"subjects":[]})"), true},
      {"subjects missing", orgs(org + R"("isPersonal":true})"), false},
      {"subjects null", orgs(org + R"("isPersonal":true,"subjects":null})"), false},
      {"isPersonal as a string", orgs(org + R"("isPersonal":"true","subjects":[]})"), false},
      {"push without rev", [] { return reason(read_data<PushResponse>(R"({"results":[]})")); }, false},
      {"push row without sourceHash",
       [] { return reason(read_data<PushResponse>(R"({"results":[{"localQid":"q","questionId":"c","rev":1}],"rev":1})")); }, false},
      {"push row with an empty sourceHash",
       [] { return reason(read_data<PushResponse>(R"({"results":[{"localQid":"q","questionId":"c","rev":1,"sourceHash":""}],"rev":1})")); }, true},
      {"bundle accepted -1", [] { return reason(read_data<BundleResponse>(R"({"accepted":-1,"rev":1})")); }, false},
      {"bundle accepted 1.5", [] { return reason(read_data<BundleResponse>(R"({"accepted":1.5,"rev":1})")); }, false},
      {"delete row without rev",
       [] { return reason(read_data<DeleteQuestionsResponse>(R"({"results":[{"localQid":"q","questionId":"c"}],"rev":1})")); }, false},
      {"exists without cosKeyTemplate", [] { return reason(read_data<MediaExistsResponse>(R"({"missing":[]})")); }, false},
      {"exists with a null cosKeyTemplate",
       [] { return reason(read_data<MediaExistsResponse>(R"({"missing":[],"cosKeyTemplate":null})")); }, false},
      {"refs reply without objectCreated", [] { return reason(read_data<MediaRefsResponse>(R"({"accepted":1})")); }, false},
      {"registration without rev", [] { return reason(read_data<RegisterLibraryResponse>(R"({"libraryId":"l","name":"n"})")); }, false},
      {"sts without token",
       [] {
         // The credentials record is declared outside the api records but is held to the same
         // envelope and the same strictness.
         return reason(read_data<cos::StsCredentials>(
             R"({"tmpSecretId":"a","tmpSecretKey":"b","expiredTime":1,"bucket":"c","region":"d"})"));
       },
       false},
  };
  for (const Case& c : table) {
    const std::string why = c.read();
    if (c.ok) {
      EXPECT_EQ(why, "(read)") << c.what;
    } else {
      // Checks that the case was refused by the parser, not which reason it gave; the name of the
      // case is printed to find it by.
      EXPECT_TRUE(why.starts_with("标签响应解析失败：")) << c.what << ": " << why;
    }
  }

  // hasMore is true here and no cursor is given, yet the page reads: the reader does not compare
  // the two, so whoever pages through must cope with that combination.
  auto page = read_data<ChangesPage>(R"({"libraryRev":9,"changes":[)" + change + R"(],"hasMore":true})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->changes[0].source_tex, std::nullopt);
  EXPECT_EQ(page->changes[0].meta, std::nullopt);
  EXPECT_EQ(page->next_cursor.has_value(), false);
  // Of the five members two are given. The missing counters read as 0 and the missing orphan list
  // as empty, so older and newer fields of this reply are not equally required.
  auto refs = read_data<MediaRefsResponse>(R"({"accepted":2,"objectCreated":1})");
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->rejected, 0u);
  EXPECT_EQ(refs->deferred, 0u);
  EXPECT_TRUE(refs->orphan_hashes.empty());
  // One scope key is null and the other is missing; both end as no value.
  auto unbound = read_data<RegisterLibraryResponse>(R"({"libraryId":"l","name":"n","rev":0,"organizationId":null})");
  ASSERT_TRUE(unbound);
  EXPECT_EQ(unbound->organization_id, std::nullopt);
  EXPECT_EQ(unbound->subject_id, std::nullopt);
  // An empty extension adds no dot either.
  EXPECT_EQ(object_key("media/l/", "aaaaaaaaaaaa", ""), "media/l/aaaaaaaaaaaa");
  // Nothing is put between the prefix and the hash: "p" and "h" give "ph.png". A slash has to be
  // part of the template, as in the line above.
  EXPECT_EQ(object_key("p", "h", "png"), "ph.png");
}

TEST(SyncApiManifest, LineRulesAndCursors) {
  const std::string e1 = R"({"localQid":"q1","sourceHash":"h1","rev":1})";
  const std::string e2 = R"({"localQid":"q2","sourceHash":"h2","rev":2,"extra":true})";
  struct Case {
    std::string what;
    std::string body;
    // The raw header value, still percent-encoded; no value means that the header was not sent.
    std::optional<std::string> header;
    // Not looked at when an error is expected, as is the cursor.
    std::size_t entries;
    std::optional<std::string> cursor;
    std::string error;  // empty: read
  };
  const std::vector<Case> table = {
      {"entries and page_end, no final line feed", e1 + "\n" + e2 + "\n" + R"({"type":"page_end","nextCursor":null})", {}, 2, {}, ""},
      {"CR LF separators", e1 + "\r\n" + e2 + "\r\n" + R"({"type":"page_end","nextCursor":"c2"})" + "\r\n", {}, 2, "c2", ""},
      {"blank lines count", e1 + "\n\n  \t\n" + "{oops}\n", {}, 0, {}, "对账清单第 4 行解析失败：key must be a string"},
      {"entries only, cursor from the header", e1 + "\n" + e2 + "\n", "c%2F%E9%A1%B5", 2, "c/页", ""},
      {"entries only, no header", e1 + "\n", {}, 1, {}, ""},
      {"page_end null wins over the header", e1 + "\n" + R"({"type":"page_end","nextCursor":null})", "c1", 1, {}, ""},
      {"page_end with an empty cursor", R"({"type":"page_end","nextCursor":""})", "c1", 0, "", ""},
      {"entry after page_end", R"({"type":"page_end","nextCursor":null})" "\n" + e1, {}, 0, {},
       "对账清单第 2 行解析失败：page_end 后不允许出现 manifest entry"},
      {"second page_end", R"({"type":"page_end","nextCursor":null})" "\n" R"({"type":"page_end","nextCursor":"x"})", {}, 0, {},
       "对账清单第 2 行解析失败：重复的 page_end 控制行"},
      {"unknown control text", R"({"type":"page_start"})", {}, 0, {}, "对账清单第 1 行解析失败：未知控制行类型：\"page_start\""},
      {"unknown control number", e1 + "\n" + R"({"type":5})", {}, 0, {}, "对账清单第 2 行解析失败：未知控制行类型：5"},
      {"an array", "[1]", {}, 0, {}, "对账清单第 1 行解析失败：必须是 JSON 对象"},
      {"an empty object", "{}", {}, 0, {}, "对账清单第 1 行解析失败：missing field `localQid`"},
      {"page_end without a cursor", R"({"type":"page_end"})", {}, 0, {}, "对账清单第 1 行解析失败：page_end 缺少 nextCursor"},
      {"page_end with a number", R"({"type":"page_end","nextCursor":5})", {}, 0, {},
       "对账清单第 1 行解析失败：nextCursor 必须是字符串或 null，实际为 5"},
      {"a mistyped entry", R"({"localQid":"q","sourceHash":"h","rev":"1"})", {}, 0, {},
       "对账清单第 1 行解析失败：invalid type: string \"1\", expected i64"},
      {"empty body", "", "next", 0, "next", ""},
      {"header not UTF-8 once decoded", e1, "%FF", 0, {}, "x-sync-next-cursor 解析失败："},
      {"header not UTF-8, page_end present", R"({"type":"page_end","nextCursor":"p"})", "%FF", 0, "p", ""},
  };
  for (const Case& c : table) {
    auto page = parse_manifest(c.body, c.header);
    if (!c.error.empty()) {
      ASSERT_FALSE(page) << c.what;
      EXPECT_TRUE(ext(page).detail.starts_with(c.error)) << c.what << " gave " << ext(page).detail;
      // Unlike the record replies, which report their 200, a manifest that does not parse carries
      // no status.
      EXPECT_EQ(ext(page).status, std::nullopt);
      EXPECT_FALSE(ext(page).retryable);
      continue;
    }
    ASSERT_TRUE(page) << c.what << ": " << ext(page).detail;
    EXPECT_EQ(page->entries.size(), c.entries) << c.what;
    EXPECT_EQ(page->next_cursor, c.cursor) << c.what;
  }
}

// Entry lines are read by a fast path that must agree, for every line, with
// the strict reader: a table of base lines mutated one byte at a time.
TEST(SyncApiManifest, EveryEntryLineReadsAsTheStrictReaderReadsIt) {
  // The yardstick: parses the whole line as a document, insists on an object and reads it with the
  // record's own reader. It returns the bare reason, without the line prefix that parse_manifest
  // puts in front.
  auto strict = [](const std::string& line) -> Result<ManifestEntry, std::string> {
    auto doc = json_strict::Document::parse(line);
    if (!doc) return fail(doc.error().text());
    if (!doc->value().is_object()) return fail(std::string("必须是 JSON 对象"));
    ManifestEntry e;
    TRY(as_text(read_value(doc->root(), e)));
    return e;
  };
  // Chosen to trip a reader that takes shortcuts: a rev at either end of the int64 range, nested
  // objects holding their own `rev` and `localQid` which must not be taken for the entry's, and
  // `localQidx`, which merely begins like a known key.
  const std::vector<std::string> bases = {
      R"({"localQid":"q1","sourceHash":"h","rev":12})",
      R"({"x":[1,{"y":null,"rev":"no"}],"rev":-9223372036854775808,"sourceHash":"é
","localQid":"q","z":1.5e3})",
      R"({"localQid":"q","localQidx":true,"sourceHash":"","rev":9223372036854775807,"o":{"localQid":1}})",
  };
  // Quotes, brackets, separators, the characters numbers are made of, a space, a backslash, a
  // letter and two bytes that are not UTF-8 on their own. With these 17 a base of n bytes gives
  // 35n + 18 lines: the first base has 43 bytes and so yields 1523.
  const std::string inserts = "\"',{}[]:1-.e \\x\x80\xEF";
  std::vector<std::string> lines;
  for (const auto& base : bases) {
    lines.push_back(base);
    // Runs one past the last byte so that characters are also added after the closing brace.
    // Erasing and replacing need a byte to work on and are therefore guarded.
    for (std::size_t i = 0; i <= base.size(); ++i) {
      if (i < base.size()) lines.push_back(std::string(base).erase(i, 1));
      for (char c : inserts) {
        lines.push_back(std::string(base).insert(i, 1, c));
        if (i < base.size()) lines.push_back(std::string(base).replace(i, 1, 1, c));
      }
    }
  }
  // The lines from here on are not one byte away from a base: a number beyond int64, a repeated
  // known key, a repeated unknown key, a byte order mark in front and 110 nested arrays. No
  // verdict is written down for them; whatever the strict reader says is expected.
  lines.push_back(R"({"localQid":"q","sourceHash":"h","rev":18446744073709551615})");
  lines.push_back(R"({"localQid":"q","sourceHash":"h","rev":1,"rev":2})");
  lines.push_back(R"({"localQid":"q","sourceHash":"h","rev":1,"u":1,"u":2})");
  lines.push_back("\xEF\xBB\xBF" R"({"localQid":"q","sourceHash":"h","rev":1})");
  lines.push_back(R"({"localQid":"q","sourceHash":"h","rev":1,"deep":)" + std::string(110, '[') + std::string(110, ']') + "}");
  std::size_t read = 0;
  for (const auto& line : lines) {
    // Left out are the lines for which the two readers have different jobs: parse_manifest skips
    // blank ones, splits at a line feed, and treats an object with a `type` key as a control line.
    if (utf8::trim(line).empty() || line.find('\n') != std::string::npos || line.find("type") != std::string::npos) continue;
    auto want = strict(line);
    auto got = parse_manifest(line, std::nullopt);
    if (want) {
      ++read;
      ASSERT_TRUE(got) << line << ": " << ext(got).detail;
      ASSERT_EQ(got->entries.size(), 1u) << line;
      EXPECT_EQ(got->entries[0].local_qid, want->local_qid) << line;
      EXPECT_EQ(got->entries[0].source_hash, want->source_hash) << line;
      EXPECT_EQ(got->entries[0].rev, want->rev) << line;
    } else {
      ASSERT_FALSE(got) << line;
      // Refusing is not enough: the reason must match word for word, so a maintainer can't tell
      // from the message which path read the line.
      EXPECT_EQ(ext(got).detail, "对账清单第 1 行解析失败：" + want.error()) << line;
    }
  }
  // Without this the test could pass by comparing refusals alone, and the values of the entries
  // would never be checked.
  EXPECT_GT(read, 50u) << "the table must hold lines that read";
}

// The header cursor is judged before the status and the body.
TEST_F(SyncApiTest, ManifestHeaderIsCheckedBeforeTheStatus) {
  // The raw control byte makes the header unacceptable, and that error is reported in place of the
  // 500, without a status. The escape ends before the z, which is not a hex digit.
  fake.fault(Op::manifest, Fault::answer(500, "down", {{"x-sync-next-cursor", "a\x01z"}}));
  auto page = api.manifest_page(std::string(kLib), {});
  ASSERT_FALSE(page);
  EXPECT_TRUE(ext(page).detail.starts_with("x-sync-next-cursor 解析失败：")) << ext(page).detail;
  EXPECT_EQ(ext(page).status, std::nullopt);

  // With a header that reads, the status rule applies again and the detail is the body.
  fake.fault(Op::manifest, Fault::answer(503, "down", {{"x-sync-next-cursor", "ok"}}));
  page = api.manifest_page(std::string(kLib), {});
  EXPECT_EQ(ext(page).status, 503);
  EXPECT_EQ(ext(page).detail, "down");
}

// libcurl would hand the bearer to whatever host a redirect names.
TEST_F(SyncApiTest, RedirectsStayWithinTheServicesOrigin) {
  // Atomic because the server's handler can run on another thread than the test's. Declared before
  // the server, so it is still there while the server shuts down.
  std::atomic<int> reached{0};
  test_http_server::Server elsewhere([&](const test_http_server::Request&) {
    ++reached;
    return test_http_server::Response::text("{}");
  });
  fake.fault(Op::organizations, Fault::answer(302, "", {{"Location", elsewhere.url("/steal")}}));
  auto r = api.member_organizations();
  ASSERT_FALSE(r);
  // The refused redirect is reported as a failure to send, with the operation's context, and not
  // as a 302 status.
  EXPECT_TRUE(ext(r).detail.starts_with("查询成员组织失败：")) << ext(r).detail;
  // Stronger than checking for the bearer: the other origin must not see any request at all.
  EXPECT_EQ(reached, 0);

  // A relative Location stays on the service's own origin and is followed. The fault is used up by
  // the first request, so the second one gets the fake's real answer and must still carry the
  // bearer.
  fake.fault(Op::organizations, Fault::answer(307, "", {{"Location", "/api/sync/organizations?again=1"}}));
  EXPECT_TRUE(api.member_organizations());
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer " + token);
}

// Without an account the credential fails first and nothing is sent.
TEST_F(SyncApiTest, ASignedOutAccountSendsNothing) {
  // Built without a credential callback, unlike the fixture's client, so it falls back on the
  // account's own sign-in, which has no refresh token here.
  HttpSyncApi product(fake.base());
  for (const Call& c : every_operation()) {
    AppError e = failure_of(product, c.op);
    EXPECT_EQ(e.code(), kSyncUnauthorized) << c.context;
    EXPECT_EQ(ext(e).detail, kNoRefreshToken);
    EXPECT_EQ(ext(e).status, std::nullopt);
    EXPECT_FALSE(ext(e).retryable);
  }
  // Checked after the whole loop, so a request slipping out of any one operation fails the test.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(SyncBearer, GrantFailures) {
  using Kind = oauth::LogtoError::Kind;
  const std::string resource(cloud_api::kSyncResource);
  // A grant refused with invalid_target means that the login service does not know the resource.
  // It gets its own code and a 400, since signing in again would not help.
  AppError unregistered = grant_failure(resource, oauth::LogtoError::of(Kind::Unknown, "invalid_target: resource not found"));
  EXPECT_EQ(unregistered.code(), kSyncResourceUnregistered);
  EXPECT_EQ(ext(unregistered).status, 400);
  EXPECT_FALSE(ext(unregistered).retryable);
  // The detail names the resource and ends with the login error's own display text, so the
  // original reason is not lost.
  EXPECT_EQ(ext(unregistered).detail, "Logto 未注册 resource " + resource +
                                          "，需在 Logto Console 添加该 API resource 后重试：未知登录错误：invalid_target: resource not found");
  // Other failures count as not signed in and report 401, even the network one, for which no HTTP
  // answer was ever received.
  for (auto e : {oauth::LogtoError::of(Kind::Unauthorized), oauth::LogtoError::of(Kind::Network, "reset")}) {
    AppError refused = grant_failure(resource, e);
    EXPECT_EQ(refused.code(), kSyncUnauthorized);
    EXPECT_EQ(ext(refused).status, 401);
    EXPECT_EQ(ext(refused).detail, e.display_zh());
  }
  EXPECT_EQ(bearer_value("abc"), "Bearer abc");
}

}  // namespace
}  // namespace lorvix::cloud_sync::api
