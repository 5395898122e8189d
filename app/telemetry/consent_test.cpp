// Consent in the real keychain, the start-up load, the consent commands and
// the onboarding marker; revocation against a fake deletion service, with
// the pending-delete file.
#include "app/telemetry/consent.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/telemetry/cloud_delete.hpp"
#include "app/telemetry/commands.hpp"
#include "app/telemetry/pending_delete.hpp"
#include "app/telemetry/test_support.hpp"
#include "tests/support/budgets.hpp"

namespace lorvix::telemetry::state {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using telemetry_test::FakeClock;
using telemetry_test::TempDir;
using test_http_server::Response;

constexpr const char* kDeleteBase = "https://delete.example.test";
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Runs each test on a state in the real keychain, under a service name of its own, and removes its
// entries afterwards. `make` builds further states over the same folder but under other service
// names, whose entries the test has to remove itself.
struct Consent : ::testing::Test {
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<TelemetryState> s;
  commands::StateRegistry states;
  commands::AppHandle app{states, nullptr};
  commands::Registry reg;

  void SetUp() override {
    LORVIX_REQUIRE_KEYRING();
    s = make(kDeleteBase, kToken);
    states.manage(s);
    register_telemetry_commands(reg);
  }
  void TearDown() override {
    // SetUp can end before `s` is made, and TearDown runs all the same.
    if (!s) return;
    (void)keyring_backend::delete_password(s->keychain_service, consent::kAccount);
    (void)keyring_backend::delete_password(s->keychain_service, kSaltAccount);
  }
  std::shared_ptr<TelemetryState> make(std::string base, std::string token) {
    state::Environment env;
    env.config_dir = dir.path();
    env.device_id = [](const std::filesystem::path&) -> Result<std::string> { return std::string(64, 'd'); };
    env.keychain_service = telemetry_test::unique_service();
    env.clock = clock.clock();
    env.deletion = DeletionSettings{.base = std::move(base), .token = std::move(token)};
    return *TelemetryState::init(std::move(env));
  }
  // The reply with its key order, or the rejection.
  commands::Reply call(std::string_view name, json args = json::object()) {
    auto r = reg.invoke(name, args, app);
    return r ? *r : commands::Reply(r.error().payload());
  }
  std::optional<std::string> stored() {
    auto v = keyring_backend::get_password(s->keychain_service, consent::kAccount);
    return v ? *v : std::nullopt;
  }
};

TEST_F(Consent, StoredValuesOtherThanTrueAndFalseAreNotSet) {
  using consent::Stored;
  const std::pair<const char*, Stored> cases[] = {
      {"true", Stored::yes}, {"false", Stored::no}, {"TRUE", Stored::not_set}, {" true", Stored::not_set},
      {"1", Stored::not_set}};
  for (const auto& [value, expected] : cases) {
    ASSERT_TRUE(keyring_backend::set_password(s->keychain_service, consent::kAccount, value));
    EXPECT_EQ(consent::get_consent(s->keychain_service), expected) << value;
  }
  // This backend fails on purpose, like a locked keychain. The usual one must be back before the
  // test ends, because TearDown deletes entries there.
  auto memory = std::make_shared<keyring_backend::MemoryBackend>();
  memory->fail_with("locked");
  keyring_backend::set_backend(memory);
  EXPECT_EQ(consent::get_consent(s->keychain_service), Stored::not_set);
  keyring_backend::set_backend(nullptr);
}

TEST_F(Consent, TheStartUpLoadSetsTheByteOnceAndWarmsTheIdentifier) {
  // An entry that is present but not exactly "true" loads as denied, so the byte doesn't stay at
  // not loaded.
  ASSERT_TRUE(keyring_backend::set_password(s->keychain_service, consent::kAccount, "TRUE"));
  load_consent(*s);
  EXPECT_EQ(s->consent.load(), kConsentDenied);

  auto granted = make("", "");
  ASSERT_TRUE(keyring_backend::set_password(granted->keychain_service, consent::kAccount, "true"));
  load_consent(*granted);
  EXPECT_EQ(granted->consent.load(), kConsentGranted);
  // Loading a grant also fills the cache, with an identifier of 16 characters.
  EXPECT_EQ(granted->distinct_id_cache.lock_or_recover()->value_or("").size(), 16u);
  (void)keyring_backend::delete_password(granted->keychain_service, consent::kAccount);
  (void)keyring_backend::delete_password(granted->keychain_service, kSaltAccount);

  // A decision made before the load stays.
  auto decided = make("", "");
  // This state has no keychain entry, so a load that overwrote the byte would turn it to denied
  // and fail the check below.
  decided->consent = kConsentGranted;
  load_consent(*decided);
  EXPECT_EQ(decided->consent.load(), kConsentGranted);
}

TEST_F(Consent, SettingItStoresItAndWithdrawingEmptiesTheQueueOnly) {
  EXPECT_EQ(call("telemetry_set_consent", {{"value", true}}), nullptr);
  EXPECT_EQ(stored(), "true");
  EXPECT_EQ(call("telemetry_get_consent"), true);
  // The warm-up thread forms the identifier; capture then finds it.
  test_support::wait_until([&] { return s->distinct_id_cache.lock_or_recover()->has_value(); },
                           test_support::budget::kServerStart);
  for (int i = 0; i < 30; ++i) s->capture(TelemetryEvent::make("app.foreground"));
  ASSERT_EQ(telemetry_test::queued(*s).size(), 30u);

  EXPECT_EQ(call("telemetry_set_consent", {{"value", false}}), nullptr);
  EXPECT_EQ(stored(), "false");
  EXPECT_EQ(call("telemetry_get_consent"), false);
  EXPECT_TRUE(telemetry_test::queued(*s).empty());
  // The history keeps its 30 rows when consent is withdrawn; a revocation is what clears it.
  EXPECT_EQ(telemetry_test::history_rows(*s).size(), 30u);
  EXPECT_NE(call("telemetry_set_consent", {{"value", "yes"}}).get<std::string>().find("invalid args `value`"),
            std::string::npos);
}

TEST_F(Consent, AKeychainFailureIsReturnedAndChangesNothing) {
  auto memory = std::make_shared<keyring_backend::MemoryBackend>();
  memory->fail_with("keychain locked");
  keyring_backend::set_backend(memory);
  EXPECT_EQ(call("telemetry_set_consent", {{"value", true}}), "keychain locked");
  keyring_backend::set_backend(nullptr);
  // The command writes the byte after the keychain, so a failed write leaves it at the not loaded
  // it started with.
  EXPECT_EQ(s->consent.load(), kConsentNotLoaded);
}

TEST_F(Consent, TheBannerShowsOnceOnAFreshInstallation) {
  const auto marker = dir / consent::kOnboardingMarker;
  // With no marker and no entry the first call answers false and leaves the marker, which alone
  // turns the second answer to true.
  EXPECT_EQ(call("telemetry_consent_set"), false);
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(test_support::read_bytes(marker), std::to_string(clock.wall_ms() / 1000) + "\n");
  EXPECT_EQ(call("telemetry_consent_set"), true);

  // The other way to true: with the marker gone, the stored grant answers, and no new marker is
  // written.
  std::filesystem::remove(marker);
  ASSERT_TRUE(keyring_backend::set_password(s->keychain_service, consent::kAccount, "true"));
  EXPECT_EQ(call("telemetry_consent_set"), true);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// ---- revocation ----

struct Revoke : Consent {
  // Built with the fixture, so the service is there before SetUp makes a state that points to it.
  std::unique_ptr<telemetry_test::FakeService> service = std::make_unique<telemetry_test::FakeService>(kDeleteBase);
  std::string current;

  void SetUp() override {
    Consent::SetUp();
    // A return inside Consent::SetUp leaves that function alone, not this one, so a missing state
    // is checked for here too.
    if (!s) return;
    service->answer([](const test_http_server::Request& r) {
      if (r.header("Authorization") != std::string("Bearer ") + kToken) return Response::text("no", 401);
      return Response::text(R"({"persons_deleted":1,"events_queued_for_deletion":true})");
    });
    // Granted by setting the byte, without the keychain or the pool. distinct_id then forms and
    // caches the identifier before the captures, and `current` keeps a copy, as a revocation
    // removes it from the state.
    s->consent = kConsentGranted;
    current = s->distinct_id();
    for (int i = 0; i < 3; ++i) s->capture(TelemetryEvent::make("app.foreground"));
  }
  std::vector<std::string> deleted_ids() {
    std::vector<std::string> out;
    for (const auto& r : service->requests()) out.push_back(json::parse(r.body)["distinct_id"]);
    return out;
  }
  std::vector<std::string> pending() { return pending_delete::load(dir.path()); }
};

TEST_F(Revoke, AWorkingServiceDeletesTheCurrentIdentifier) {
  auto out = call("telemetry_clear_cloud");
  EXPECT_EQ(out.dump(), R"({"cloud_deleted":true,"cloud_async":true,"local_cleared":true,"cloud_error":null})");
  auto r = service->requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].target, "/delete");
  EXPECT_EQ(r[0].header("Content-Type"), "application/json");
  EXPECT_EQ(r[0].body, R"({"distinct_id":")" + current + R"("})");
  EXPECT_FALSE(std::filesystem::exists(dir / pending_delete::kFileName));
  EXPECT_EQ(s->consent.load(), kConsentDenied);
  EXPECT_EQ(stored(), "false");
  EXPECT_TRUE(telemetry_test::queued(*s).empty());
  EXPECT_TRUE(telemetry_test::history_rows(*s).empty());
  // The dereferenced result is itself an optional: empty means that the read worked and found no
  // salt.
  EXPECT_FALSE(*keyring_backend::get_password(s->keychain_service, kSaltAccount));
  EXPECT_FALSE(s->distinct_id_cache.lock_or_recover()->has_value());
}

// A grant sent while a revocation waits for the deletion service, both on
// the pool as the window sends them, waits for the revocation's end: the
// keychain and the consent byte then agree, and no event is queued under the
// identifier the revocation asked the service to delete.
TEST_F(Revoke, AGrantSentDuringARevocationComesAfterIt) {
  commands::ensure_runtime(states);
  std::mutex m;
  std::condition_variable changed;
  bool released = false, cleared = false, granted = false;  // guarded by m
  service->answer([&](const auto&) {
    std::unique_lock lock(m);
    // Holds the reply until the test lets go, which keeps the revocation inside its request. The
    // wait has a time limit, so a test that stops early can't block the service for good.
    changed.wait_for(lock, test_support::budget::kServerStart, [&] { return released; });
    return Response::text(R"({"persons_deleted":1})");
  });
  // Makes the callback for one command. It runs on another thread, so it sets its flag under m,
  // and `is` reads the flag under m as well.
  auto done = [&](bool& flag) {
    return [&](Result<commands::Reply, commands::Failure> r) {
      EXPECT_TRUE(r) << r.error().payload();
      std::lock_guard lock(m);
      flag = true;
    };
  };
  auto is = [&](const bool& flag) {
    return [&] {
      std::lock_guard lock(m);
      return flag;
    };
  };
  ASSERT_TRUE(reg.dispatch("telemetry_clear_cloud", json::object(), app, done(cleared)));
  // Once the request has arrived, the revocation has withdrawn consent and emptied the queue, but
  // the history, the salt and the cached identifier are still there.
  ASSERT_TRUE(test_support::wait_until([&] { return service->requests().size() == 1; },
                                       test_support::budget::kServerStart));
  ASSERT_TRUE(reg.dispatch("telemetry_set_consent", json{{"value", true}}, app, done(granted)));
  // Expected to run out, as the grant has to wait for consent_turn. The result is checked after
  // the release, so that a failure doesn't leave the service waiting.
  const bool granted_meanwhile = test_support::wait_until(is(granted), 1s);
  // Dropped while consent is denied. Had the grant got through, this event could be queued under
  // the identifier being deleted, as the cache is reset at the very end.
  s->capture(TelemetryEvent::make("app.foreground"));  // the window goes on meanwhile
  {
    std::lock_guard lock(m);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(test_support::wait_until([&] { return is(cleared)() && is(granted)(); },
                                       test_support::budget::kServerStart));
  EXPECT_FALSE(granted_meanwhile) << "the grant ran while the revocation waited";
  EXPECT_EQ(s->consent.load(), kConsentGranted);
  EXPECT_EQ(stored(), "true");
  // An empty queue passes too; what counts is that no row carries the old identifier.
  for (const auto& row : telemetry_test::queued(*s))
    EXPECT_EQ(row.event_json.find(current), std::string::npos) << "queued under the deleted identifier: " << row.event_json;
}

TEST_F(Revoke, FailedIdentifiersWaitForTheNextRevocation) {
  service->answer([](const auto&) { return Response::text("down", 502); });
  auto out = call("telemetry_clear_cloud");
  EXPECT_EQ(out["cloud_deleted"], false);
  EXPECT_EQ(out["cloud_error"], "Worker delete 请求失败：status code 502");
  EXPECT_EQ(pending(), std::vector<std::string>{current});
  EXPECT_EQ(test_support::read_bytes(dir / pending_delete::kFileName), "[\"" + current + "\"]\n");

  // Consent again gives a new identifier; the next revocation deletes both, the current one first.
  s->consent = kConsentGranted;
  // The device id is unchanged; the identifier differs because the first revocation deleted the
  // salt and reset the cache.
  const std::string second = s->distinct_id();
  ASSERT_NE(second, current);
  service->answer([](const auto&) { return Response::text("{}"); });
  out = call("telemetry_clear_cloud");
  EXPECT_EQ(out["cloud_deleted"], true);
  // The first entry is the failed request of the first revocation; the other two belong to the
  // second, the new identifier and then the pending one.
  EXPECT_EQ(deleted_ids(), (std::vector<std::string>{current, second, current}));
  EXPECT_FALSE(std::filesystem::exists(dir / pending_delete::kFileName));
}

TEST_F(Revoke, OnlyTheFailedOneStaysPendingAndItsErrorIsReported) {
  // Sixteen characters long, since load and save drop texts such as "abc" or "xyz".
  ASSERT_TRUE(pending_delete::save(dir.path(), {"aaaaaaaaaaaaaaaa"}));
  service->answer([&](const test_http_server::Request& r) {
    if (json::parse(r.body)["distinct_id"] == "aaaaaaaaaaaaaaaa") return Response::text("not json");
    return Response::text("{}");
  });
  auto out = call("telemetry_clear_cloud");
  EXPECT_EQ(deleted_ids(), (std::vector<std::string>{current, "aaaaaaaaaaaaaaaa"}));
  EXPECT_EQ(out["cloud_deleted"], false);
  // The words come from the JSON parser: the n of "not json" could begin null, and the o in column
  // 2 breaks it. The service did answer, so it is the body that fails here.
  EXPECT_EQ(out["cloud_error"], "读取 Worker 响应失败：expected ident at line 1 column 2");
  EXPECT_EQ(pending(), std::vector<std::string>{"aaaaaaaaaaaaaaaa"});
}

TEST_F(Revoke, RepliesOfTheWrongShapeFail) {
  using Kind = telemetry::Error::Kind;
  struct Case {
    const char* body;
    Kind kind;
    const char* detail;  // how the reader's words begin
  };
  // Three bodies are valid JSON of a wrong shape and give parse_reply; the empty one fails before
  // its shape is looked at and gives read_reply. The -1 doesn't fit the unsigned counter.
  const Case cases[] = {
      {R"({"persons_deleted":-1})", Kind::parse_reply, "invalid value: integer `-1`, expected u32"},
      {R"({"events_queued_for_deletion":"yes"})", Kind::parse_reply, "invalid type: string \"yes\", expected a boolean"},
      {R"({"persons_deleted":1,"persons_deleted":2})", Kind::parse_reply, "duplicate field `persons_deleted`"},
      {"", Kind::read_reply, "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    // The body is copied into the handler, which stays in place after this turn of the loop.
    service->answer([body = std::string(c.body)](const auto&) { return Response::text(body); });
    auto r = cloud_delete::request_delete(kDeleteBase, kToken, "aaaaaaaaaaaaaaaa");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << r.error();
    EXPECT_TRUE(r.error().detail.starts_with(c.detail)) << r.error();
  }
  // The same call with a good body and the right token succeeds, so the failures above come from
  // the bodies and the one below from the token.
  service->answer([](const test_http_server::Request& r) {
    return Response::text("{}", r.header("Authorization") == std::string("Bearer ") + kToken ? 200 : 401);
  });
  EXPECT_TRUE(cloud_delete::request_delete(kDeleteBase, kToken, "aaaaaaaaaaaaaaaa"));
  auto wrong_token = cloud_delete::request_delete(kDeleteBase, "nope", "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(wrong_token.error(), "Worker delete 请求失败：status code 401");
}

TEST_F(Revoke, UnusableSettingsKeepEveryIdentifierPending) {
  // An empty base, plain http, a path and a user name each make the base unusable. In the last row
  // the spaces and both slashes are trimmed off, which leaves a usable base, and the token of two
  // spaces trims to nothing, so the error names the token.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", kToken, "未配置云端清除 API（LORVIX_TELEMETRY_DELETE_API_BASE 缺失）"},
      {"http://delete.example.test", kToken, "未配置云端清除 API（LORVIX_TELEMETRY_DELETE_API_BASE 缺失）"},
      {"https://delete.example.test/api", kToken, "未配置云端清除 API（LORVIX_TELEMETRY_DELETE_API_BASE 缺失）"},
      {"https://u:p@delete.example.test", kToken, "未配置云端清除 API（LORVIX_TELEMETRY_DELETE_API_BASE 缺失）"},
      {" https://delete.example.test// ", "  ", "未配置云端清除 token（LORVIX_TELEMETRY_DELETE_TOKEN 缺失）"},
  };
  for (const auto& [base, token, error] : cases) {
    auto st = make(base, token);
    st->consent = kConsentGranted;
    const std::string id = st->distinct_id();
    auto out = do_revoke(*st);
    EXPECT_FALSE(out.cloud_deleted);
    EXPECT_EQ(out.cloud_error, std::string(error)) << base;
    EXPECT_EQ(pending(), std::vector<std::string>{id});
    (void)keyring_backend::delete_password(st->keychain_service, consent::kAccount);
    // The cases share one folder; without this removal the next one would load this identifier and
    // end with two pending.
    std::filesystem::remove(dir / pending_delete::kFileName);
  }
  EXPECT_TRUE(service->requests().empty());
  EXPECT_EQ(cloud_delete::usable_base(" https://delete.example.test/ "), "https://delete.example.test");
}

TEST_F(Revoke, NoIdentifierAndNothingPendingStillClearsLocally) {
  state::Environment env;
  // A folder of its own, so no pending file is found, and below it a device id that fails, so
  // distinct_id is empty: nothing is left to ask the service to delete.
  env.config_dir = dir.path() / "no-device";
  env.device_id = [](const std::filesystem::path&) -> Result<std::string> { return fail("no machine-id"); };
  // Shares the service name with `s`, so TearDown also removes the consent entry this revocation
  // writes.
  env.keychain_service = s->keychain_service;
  env.deletion = DeletionSettings{.base = kDeleteBase, .token = kToken};
  auto st = *TelemetryState::init(std::move(env));
  ::testing::internal::CaptureStderr();
  auto out = do_revoke(*st);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out.cloud_deleted);
  EXPECT_EQ(out.cloud_error, "distinct_id 为空，无法定位云端数据");
  EXPECT_TRUE(out.local_cleared);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(Revoke, APendingFileThatCannotBeWrittenIsNoted) {
  service->answer([](const auto&) { return Response::text("down", 500); });
  std::filesystem::create_directory(dir / pending_delete::kFileName);  // a folder where the file goes
  // With a file inside, the folder can neither be replaced by a file nor be taken away by a plain
  // remove.
  test_support::write_bytes(dir / pending_delete::kFileName / "x", "");
  auto out = call("telemetry_clear_cloud");
  const std::string error = out["cloud_error"].get<std::string>();
  // The deletion error stays first, and the note about the file is joined on after it.
  EXPECT_EQ(error.rfind("Worker delete 请求失败：status code 500；待删除标识落盘失败（", 0), 0u) << error;
  EXPECT_TRUE(error.ends_with("），旧云端数据的删除线索可能丢失")) << error;
}

// ---- the pending-delete file ----

TEST(PendingDelete, OnlyDistinctSixteenDigitTextsAreKept) {
  TempDir dir;
  // Kept in file order are the first of the two equal texts and the upper-case one, which counts
  // as different. "abc" is too short and 42 is no text.
  test_support::write_bytes(dir / pending_delete::kFileName,
                            R"(["abc","0123456789abcdef","0123456789abcdef",42,"0123456789ABCDEF"])");
  EXPECT_EQ(pending_delete::load(dir.path()), (std::vector<std::string>{"0123456789abcdef", "0123456789ABCDEF"}));
  // save filters in the same way, so of these three texts one is written.
  ASSERT_TRUE(pending_delete::save(dir.path(), {"0123456789abcdef", "0123456789abcdef", "xyz"}));
  EXPECT_EQ(test_support::read_bytes(dir / pending_delete::kFileName), "[\"0123456789abcdef\"]\n");
  // An empty list removes the file rather than writing an empty array.
  ASSERT_TRUE(pending_delete::save(dir.path(), {}));
  EXPECT_FALSE(std::filesystem::exists(dir / pending_delete::kFileName));
  ASSERT_TRUE(pending_delete::save(dir.path(), {}));  // nothing to remove is fine

  // Valid JSON that isn't an array gives no identifiers.
  test_support::write_bytes(dir / pending_delete::kFileName, R"({"a":1})");
  EXPECT_TRUE(pending_delete::load(dir.path()).empty());
  // The text breaks off after three characters, hence column 3 in the message. load reports the
  // damage on stderr and returns an empty list, so a revocation can still go on.
  test_support::write_bytes(dir / pending_delete::kFileName, "[1,");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(pending_delete::load(dir.path()).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[telemetry] 待删除标识文件损坏（忽略，按无待重试处理）：EOF while parsing a value at line 1 column 3\n");
}

}  // namespace
}  // namespace lorvix::telemetry::state
