// Capture on real stores: consent and identifier gates, bucketing and the
// filter of identifying keys, what lands in the history and the queue, the
// caps, flush requests; the pseudonymous identifier with the real keychain.
#include "app/telemetry/state.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "app/base/version.hpp"
#include "app/telemetry/test_support.hpp"

namespace lorvix::telemetry::state {
namespace {

using nlohmann::json;
using telemetry_test::FakeClock;
using telemetry_test::TempDir;

// Members are destroyed in reverse order, so the state stops its writers before the clock and the
// directory it was built on go away. Keep s declared last.
struct Capture : ::testing::Test {
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<TelemetryState> s = telemetry_test::make_state(dir.path(), clock);

  // Draining also empties the channel, so each call counts only the requests made since the one
  // before.
  std::size_t flush_requests() { return s->flush_sender.channel->drain(); }
};

TEST_F(Capture, NothingIsRecordedOrSignalledWithoutConsent) {
  *s->distinct_id_cache.lock_or_recover() = std::string("00000000000000ab");
  // The identifier is cached above and "app.start" is an event that asks for an upload, so consent
  // alone can be what keeps the stores and the channel empty.
  for (std::uint8_t c : {kConsentNotLoaded, kConsentDenied}) {
    s->consent = c;
    s->capture(TelemetryEvent::make("app.start"));
  }
  EXPECT_TRUE(telemetry_test::queued(*s).empty());
  EXPECT_TRUE(telemetry_test::history_rows(*s).empty());
  EXPECT_EQ(flush_requests(), 0u);
}

TEST_F(Capture, AnEventWaitsForTheIdentifierUnlessItBringsItsOwn) {
  s->consent = kConsentGranted;
  // Nothing is cached at this point, and the second capture meets a cached empty string; both have
  // to drop the event.
  s->capture(TelemetryEvent::make("app.foreground"));
  *s->distinct_id_cache.lock_or_recover() = std::string();  // formed, but empty
  s->capture(TelemetryEvent::make("app.foreground"));
  EXPECT_TRUE(telemetry_test::queued(*s).empty());

  TelemetryEvent own = TelemetryEvent::make("app.foreground");
  // An identifier of its own makes capture skip the cache, which still holds the empty string.
  own.distinct_id = "caller-id";
  s->capture(own);
  auto rows = telemetry_test::queued(*s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::parse(rows[0].event_json)["distinct_id"], "caller-id");
}

TEST_F(Capture, CaptureNeverWaitsForTheIdentifierLock) {
  telemetry_test::grant(*s);
  auto held = s->distinct_id_cache.lock();  // as while distinct_id() talks to the keychain
  // Runs on a second thread so that the lock belongs to another thread while capture tries it. If
  // capture waited for it, the join would never return.
  std::thread([&] { s->capture(TelemetryEvent::make("app.start")); }).join();
  held->unlock();
  EXPECT_TRUE(telemetry_test::queued(*s).empty());
}

TEST_F(Capture, OneRowInEachStoreWithBucketsInsteadOfCounts) {
  telemetry_test::grant(*s, "0123456789abcdef");
  // Traced through apply_bucketing: the subject contains "数学" and becomes "math", 120 is at least
  // 50 and below 200, "filePath" is lowered to "filepath" and dropped, and "kind" passes
  // untouched.
  s->capture(TelemetryEvent::make(
      "exam.composed", Properties{{"subject", " 高中数学 "}, {"questionCount", 120}, {"filePath", "/tmp/x"},
                                  {"kind", "final"}}));
  auto q = telemetry_test::queued(*s);
  ASSERT_EQ(q.size(), 1u);
  // Compared as text, so the order of the fields counts here; the history's properties below are
  // compared as JSON values.
  EXPECT_EQ(q[0].event_json,
            R"({"event":"exam.composed","distinct_id":"0123456789abcdef",)"
            R"("properties":{"kind":"final","questionCountBucket":"50-200","subjectBucket":"math"}})");
  EXPECT_EQ(q[0].attempts, 0);
  auto h = telemetry_test::history_rows(*s);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].event, "exam.composed");
  EXPECT_EQ(h[0].created_at, clock.wall_ms());
  EXPECT_EQ(h[0].properties, (json{{"kind", "final"}, {"questionCountBucket", "50-200"}, {"subjectBucket", "math"}}));
  // "exam.composed" is on the prompt-upload list, and one capture makes exactly one request.
  EXPECT_EQ(flush_requests(), 1u);
}

TEST(Bucketing, SubjectsCountsAndIdentifyingKeys) {
  struct Case {
    Properties in;
    Properties out;
  };
  // Counts sit on both sides of bucket edges, such as 49 and 50 or 99999 and 100000. Negative,
  // fractional and text counts lose their key and gain no bucket. The last two rows pin the key
  // filter: spelling variants of a listed name go, while names that merely contain one stay, and
  // so does a nested key.
  const Case cases[] = {
      {{{"subject", " 高中数学\u3000"}}, {{"subjectBucket", "math"}}},
      {{{"subject", "Chemistry and Biology"}}, {{"subjectBucket", "chemistry"}}},
      {{{"subject", "化学与生物"}}, {{"subjectBucket", "chemistry"}}},
      {{{"subject", "ENGLISH 阅读"}}, {{"subjectBucket", "english"}}},
      {{{"subject", "   "}}, {{"subjectBucket", "other"}}},
      {{{"subject", "美术"}}, {{"subjectBucket", "other"}}},
      {{{"subject", 3}, {"subjectBucket", "stale"}}, {{"subjectBucket", "stale"}}},
      {{{"questionCount", 49}}, {{"questionCountBucket", "<50"}}},
      {{{"questionCount", 50}}, {{"questionCountBucket", "50-200"}}},
      {{{"questionCount", 999}}, {{"questionCountBucket", "500-1k"}}},
      {{{"questionCount", 99999}}, {{"questionCountBucket", "30k-100k"}}},
      {{{"questionCount", 100000}}, {{"questionCountBucket", "100k+"}}},
      {{{"questionCount", -1}}, {}},
      {{{"questionCount", 12.5}}, {}},
      {{{"questionCount", "12"}}, {}},
      {{{"resultCount", 0}}, {{"resultCountBucket", "<50"}}},
      {{{"libCount", 0}}, {{"libCountBucket", "1"}}},
      {{{"libCount", 1}}, {{"libCountBucket", "1"}}},
      {{{"libCount", 3}}, {{"libCountBucket", "2-3"}}},
      {{{"libCount", 10}}, {{"libCountBucket", "7-10"}}},
      {{{"libCount", 21}}, {{"libCountBucket", "20+"}}},
      {{{"file_path", 1}, {"FilePath", 1}, {"filePath", 1}, {"search_query", 1}, {"question_id", 1},
        {"questionId", 1}, {"ai_prompt", 1}, {"Email", 1}, {"TOKEN", 1}, {"content", 1}},
       {}},
      {{{"user_email", 1}, {"emails", 1}, {"path_count", 1}, {"nested", json{{"email", "a@b"}}}},
       {{"user_email", 1}, {"emails", 1}, {"path_count", 1}, {"nested", json{{"email", "a@b"}}}}},
  };
  for (const auto& c : cases) {
    // A copy, because the edit is made in place and the input is still needed for the failure
    // message.
    Properties p = c.in;
    apply_bucketing(p);
    EXPECT_EQ(json(p), json(c.out)) << json(c.in);
  }
}

TEST_F(Capture, TheQueueKeepsItsNewest1000AndTheHistoryItsLast30Days) {
  telemetry_test::grant(*s);
  {
    auto h = s->history.lock_or_recover();
    auto stmt = h->connection().prepare(
        "INSERT INTO telemetry_history (created_at, event, properties_json) VALUES (?, 'old', '{}')");
    // One millisecond past the 30 days of 2592000000 ms, so the trim after the next insert must
    // remove this row.
    ASSERT_TRUE(stmt->bind_all(clock.wall_ms() - 2592000001) && stmt->run());
    auto q = s->queue.lock_or_recover();
    // Fills the queue to exactly its cap, with created_at running from 1 to 1000, so that one more
    // event pushes out one row.
    ASSERT_TRUE(q->connection().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO telemetry_events (created_at, event_json) SELECT i, '{}' FROM n"));
  }
  // The block above has released both store locks, which the writers need in order to store this
  // event.
  s->capture(TelemetryEvent::make("app.foreground"));
  auto q = telemetry_test::queued(*s);
  ASSERT_EQ(q.size(), 1000u);
  // The new row gets id 1001, and the cap keeps the 1000 highest ids, 2 to 1001.
  EXPECT_EQ(q.front().id, 2);
  EXPECT_EQ(q.back().id, 1001);
  auto h = telemetry_test::history_rows(*s);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].event, "app.foreground");
}

TEST_F(Capture, OnlyTheImportantEventsAskForAPromptUpload) {
  telemetry_test::grant(*s);
  for (const char* name : {"app.start", "perf.memoryHigh", "task.failed", "library.scanned"}) {
    s->capture(TelemetryEvent::make(name));
    EXPECT_EQ(flush_requests(), 1u) << name;
  }
  // The last two differ from listed names only in case, which is enough not to match.
  for (const char* name : {"app.foreground", "App.start", "perf.memoryhigh"}) {
    s->capture(TelemetryEvent::make(name));
    EXPECT_EQ(flush_requests(), 0u) << name;
  }
}

TEST(TelemetryInit, WithoutAConfigurationDirectoryAnalyticsStayOff) {
  state::Environment env;
  env.config_dir = fail("no window");
  ::testing::internal::CaptureStderr();
  auto s = TelemetryState::init(std::move(env));
  // The whole output is this one line: without a directory the stores go straight to memory and
  // print no fallback message of their own.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[telemetry] 获取 app config 目录失败，用内存队列：no window\n");
  ASSERT_TRUE(s);
  // Denied, not merely not loaded, since the constructor found no directory.
  EXPECT_EQ((*s)->consent.load(), kConsentDenied);
  EXPECT_FALSE((*s)->config_dir);
  // Returns before the device identifier is asked for; env has none set.
  EXPECT_EQ((*s)->distinct_id(), "");
}

TEST(TelemetryEventJson, ObjectAndArrayFormsAndTheirRefusals) {
  auto read = [](std::string_view text) { return json_strict::read<TelemetryEvent>(text); };
  // Missing properties read as an empty map, an empty identifier is accepted, and the unknown
  // field is ignored.
  auto e = read(R"({"event":"a","distinct_id":"","extra":1})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(e->properties.empty());
  // The array form goes by position: event, identifier, properties.
  auto arr = read(R"(["a","id",{"k":1}])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->distinct_id, "id");
  EXPECT_EQ(json(arr->properties), (json{{"k", 1}}));
  // Column 20 is the closing quote of the second "event" key, so the refusal comes before its
  // value is read.
  EXPECT_EQ(read(R"({"event":"a","event":"b","distinct_id":""})").error(),
            "duplicate field `event` at line 1 column 20");
  // Column 13 is the closing brace, where the absence of the field becomes certain.
  EXPECT_EQ(read(R"({"event":"a"})").error(), "missing field `distinct_id` at line 1 column 13");
  // The array form needs the identifier too, and properties have to be an object, not an array.
  EXPECT_FALSE(read(R"(["a"])"));
  EXPECT_FALSE(read(R"({"event":"a","distinct_id":"","properties":[1]})"));
  // Written as an object even though it was read from an array.
  EXPECT_EQ(to_json_text(*arr), R"({"event":"a","distinct_id":"id","properties":{"k":1}})");
}

TEST(EnvProps, NameThisBuild) {
  // Architecture and system are literals, so the expectation fits an x86_64 Linux build.
  EXPECT_EQ(json(env_props()), (json{{"appVersion", std::string(lorvix::app::version())}, {"arch", "x86_64"}, {"os", "linux"}}));
}

// ---- the pseudonymous identifier ----

std::string expected_id(std::string_view device, std::string_view salt) {
  std::string input = std::string(device) + std::string(salt);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  // Eight digest bytes make 16 hex digits, the same as the first 16 characters of the full hex
  // digest. Hashing with OpenSSL here keeps the expectation independent of the project's own
  // sha256.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", md[0], md[1], md[2], md[3], md[4], md[5],
                     md[6], md[7]);
}

// The device string must equal what make_state's device function returns, because the expected
// identifiers are computed from it.
struct DistinctId : Capture {
  const std::string device = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Runs while s still exists and removes the salt, which lives in the keychain and would
  // otherwise outlast the test.
  void TearDown() override { (void)keyring_backend::delete_password(s->keychain_service, kSaltAccount); }
  // A failed read and an absent salt both come back as nullopt.
  std::optional<std::string> stored_salt() {
    auto v = keyring_backend::get_password(s->keychain_service, kSaltAccount);
    return v ? *v : std::nullopt;
  }
};

TEST_F(DistinctId, AStoredSaltIsReusedAndTheIdentifierCached) {
  LORVIX_REQUIRE_KEYRING();
  // Mixed case on purpose: upper-case digits count as hex, and the salt is hashed as stored,
  // without lowering it.
  const std::string salt = "0123456789ABCDEF0123456789abcdef";
  ASSERT_TRUE(keyring_backend::set_password(s->keychain_service, kSaltAccount, salt));
  const std::string id = s->distinct_id();
  EXPECT_EQ(id, expected_id(device, salt));
  // Another valid salt: reading it again would give a different identifier, so an unchanged result
  // shows that the cache answered.
  ASSERT_TRUE(keyring_backend::set_password(s->keychain_service, kSaltAccount, std::string(32, 'f')));
  EXPECT_EQ(s->distinct_id(), id);  // formed once per process
  EXPECT_EQ(stored_salt(), std::string(32, 'f'));
}

TEST_F(DistinctId, AMalformedSaltIsReplaced) {
  LORVIX_REQUIRE_KEYRING();
  // Too short, right length with one character that is not hex, and too long.
  for (std::string bad : {std::string(31, 'a'), std::string(31, 'a') + "g", std::string(33, 'a')}) {
    // A new state for each salt, since one that has formed its identifier would answer from its
    // cache. It shares s's keychain service, so TearDown cleans up after it.
    auto fresh = telemetry_test::make_state(dir.path(), clock, s->keychain_service);
    ASSERT_TRUE(keyring_backend::set_password(s->keychain_service, kSaltAccount, bad));
    const std::string id = fresh->distinct_id();
    auto salt = stored_salt();
    ASSERT_TRUE(salt);
    EXPECT_NE(*salt, bad);
    EXPECT_EQ(salt->size(), 32u);
    EXPECT_EQ(salt->find_first_not_of("0123456789abcdef"), std::string::npos) << *salt;
    EXPECT_EQ(id, expected_id(device, *salt));
    EXPECT_EQ(id.size(), 16u);
  }
}

TEST_F(DistinctId, WithoutAStorableSaltTheDeviceIdentifierStandsIn) {
  auto memory = std::make_shared<keyring_backend::MemoryBackend>();
  memory->fail_with("keychain locked");
  // Replaces the backend for the whole process, so the test has to put the default back at its
  // end.
  keyring_backend::set_backend(memory);
  ::testing::internal::CaptureStderr();
  // The "sha256:" prefix is cut and the next 16 characters are used as they are, unhashed.
  EXPECT_EQ(s->distinct_id(), "0123456789abcdef");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[telemetry] salt 采集失败，distinct_id 用无 salt 兜底：keychain locked\n");

  state::Environment env;
  env.config_dir = dir.path();
  // No prefix this time: the first 16 of these 20 characters become the identifier.
  env.device_id = [](const std::filesystem::path&) -> Result<std::string> { return std::string("ffeeddccbbaa99887766"); };
  auto plain = *TelemetryState::init(std::move(env));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(plain->distinct_id(), "ffeeddccbbaa9988");
  (void)::testing::internal::GetCapturedStderr();
  keyring_backend::set_backend(nullptr);
}

TEST_F(DistinctId, AFailingDeviceIdentifierLeavesItEmptyForTheProcess) {
  state::Environment env;
  env.config_dir = dir.path();
  int calls = 0;
  // Counts its calls through a reference; calls is declared before st and so outlives it.
  env.device_id = [&](const std::filesystem::path&) -> Result<std::string> {
    ++calls;
    return fail("no machine-id");
  };
  auto st = *TelemetryState::init(std::move(env));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(st->distinct_id(), "");
  EXPECT_EQ(st->distinct_id(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[telemetry] 设备指纹采集失败，distinct_id 为空：no machine-id\n");
  // The second distinct_id() was answered by the cached empty string, which also explains the
  // single line on standard error.
  EXPECT_EQ(calls, 1);
  st->consent = kConsentGranted;
  // Consent is granted, so it is the empty identifier that drops this event.
  st->capture(TelemetryEvent::make("app.start"));
  EXPECT_TRUE(telemetry_test::queued(*st).empty());
}

}  // namespace
}  // namespace lorvix::telemetry::state
