// The status, organisation and registration commands as the interface calls
// them: through the command table with camelCase arguments, signed in with a
// test session whose sync token the fake issued, on real libraries and sync
// databases.
#include "app/sync_engine/commands.hpp"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/token_store.hpp"
#include "app/sync_engine/push.hpp"
#include "app/sync_engine/test_env.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "app/command_table/all.hpp"
#include "app/commands/registry.hpp"
#include "app/sync_shared/token.hpp"
#include "core/base/sha256.hpp"

namespace lorvix::cloud_sync::engine_test {
namespace {

using nlohmann::json;
using testing::Fault;
using testing::Op;

// Sends each command through the registry, as the interface does, so that argument names, state
// lookup and JSON conversion are tested along with the command. The library, its database and the
// fake service come from SyncEnv.
class SyncCommands : public SyncEnv {
 protected:
  // `scope` is declared first, so the scripted keychain is in place before the commands are
  // registered and is taken away only after the registry and the states are gone.
  SyncCommands() : scope(std::make_shared<auth::testing::ScriptedKeychain>()) {
    lorvix::commands::register_all_commands(registry);
    // The commands receive this object as their `paths` argument, which keeps their databases
    // inside the test's own directory.
    states.emplace<commands::SyncPaths>(paths());
  }
  void sign_in() {
    // Puts a token issued by the fake straight into the process-wide cache, tied to the current
    // session. Tests of the status alone skip this, because the status needs no service.
    token::TokenCache::instance().put(fake.issue_token("teacher"), UINT64_MAX, auth::current_session_epoch());
  }

  Result<json, lorvix::commands::Failure> call(std::string_view name, json args) {
    lorvix::commands::AppHandle app{states, nullptr};
    return registry.invoke(name, lorvix::commands::Payload{std::move(args)}, app);
  }
  json ok(std::string_view name, json args = json::object()) {
    auto r = call(name, std::move(args));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failed call gives back null JSON, so the comparisons in the test fail with a message instead
    // of reading an absent result.
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().payload().dump());
    return r ? *r : json();
  }
  // The AppError of a call that failed in its body.
  json err(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " succeeded: " << (r ? r->dump() : "");
    return r ? json() : r.error().payload();
  }
  // Adds the test library's path to the other arguments. `extra` is taken by value, so the
  // caller's object is left alone.
  json lib_args(json extra = json::object()) {
    extra["libraryPath"] = root.string();
    return extra;
  }
  // The organisation's name equals its id. The subject's title is fixed, and the registration test
  // later expects that title on the service.
  void add_org(std::string org, std::string subject) {
    fake.add_organization("teacher", {.organization_id = org, .name = org, .role = "member",
                                      .subjects = {{.subject_id = subject, .title = "数学", .code = "math"}}});
  }

  auth::testing::AccountScope scope;
  lorvix::commands::Registry registry;
  lorvix::commands::StateRegistry states;
};

TEST_F(SyncCommands, StatusCountsWhatWaits) {
  for (auto id : {"kept", "edited", "deleted", "evicted"}) add(id);
  {
    auto db = open();
    // Pushes through the engine and not the command, so nothing is registered and the status below
    // must still say `registered` is false.
    auto pushed = push::push_library(api, uuid, *device, root, db);
    ASSERT_TRUE(pushed) << pushed.error().to_string();
  }
  // From here each question gets a different fate: `edited` and `new` wait to be pushed, `deleted`
  // is gone, `evicted` is only offloaded, and the last one is a conflict copy.
  write_bytes(item("edited"), source("edited", "改过"));
  add("new");
  fs::remove(item("deleted"));
  fs::remove(item("evicted"));
  // The placeholder that iCloud leaves for a file it has offloaded. With it in place the missing
  // source must not count as a deletion.
  write_bytes(root / "items" / "evicted.q" / ".source.lrq.icloud", "");
  add("kept (冲突副本)");

  const json status = ok("cloud_sync_status", lib_args());
  EXPECT_EQ(status["libraryUuid"], uuid);
  EXPECT_EQ(status["registered"], false);
  // Still 4, because a local deletion keeps its sync state until it is confirmed.
  EXPECT_EQ(status["syncedCount"], 4);
  // `edited` and `new`. The conflict copy is reported as unreadable instead of pending.
  EXPECT_EQ(status["pendingCount"], 2) << status.dump();
  EXPECT_EQ(status["pendingDeletions"], json::array({"deleted"}));
  EXPECT_TRUE(status["lastSyncedAt"].is_number_integer());
  ASSERT_EQ(status["unreadable"].size(), 1u);
  EXPECT_EQ(status["unreadable"][0]["localQid"], "kept (冲突副本)");
  EXPECT_EQ(status["unreadable"][0]["reason"], detect::kConflictCopyReason);
  EXPECT_TRUE(fake.requests(Op::changes).empty() && fake.requests(Op::manifest).size() == 1u)
      << "the status asks the service nothing";

  // A device that never synced this library.
  *device = "device-b";
  // The same files seen by a device with no sync states of its own: nothing is synced, nothing can
  // be missing, and everything readable is pending.
  const json fresh = ok("cloud_sync_status", lib_args());
  // The three pending questions are `kept`, `edited` and `new`. `deleted` and `evicted` have no
  // source file to read, and without states their absence is not noticed.
  const json want = {{"libraryUuid", uuid},
                     {"registered", false},
                     {"syncedCount", 0},
                     {"pendingCount", 3},  // every readable question
                     {"pendingDeletions", json::array()},
                     {"lastSyncedAt", nullptr},
                     {"unreadable",
                      {{{"localQid", "kept (冲突副本)"}, {"reason", detect::kConflictCopyReason}, {"cause", "conflictFolder"}}}},
                     {"pullUnapplied", json::array()}};
  EXPECT_EQ(fresh, want);
}

TEST_F(SyncCommands, StatusRefusesALibraryItCannotSync) {
  // There is no folder at all, so reading the library fails and the command stops before it opens
  // a database.
  json e = err("cloud_sync_status", {{"libraryPath", (dir / "nowhere").string()}});
  EXPECT_EQ(e["code"], "E-CMD-IO");
  EXPECT_EQ(e["messageKey"], "errors.cloudSync.command");

  // The marker stays well-formed and has a uuid, so the command's check for a missing one passes.
  // The refusal has to come from opening the database.
  auto meta = library::read_library(root).value();
  meta.uuid = "not-a-uuid";
  write_bytes(root / ".lorvixlib", library::render_marker(meta).value());
  e = err("cloud_sync_status", lib_args());
  EXPECT_EQ(e["code"], commands::kNoUuid);
  EXPECT_EQ(e["detail"], "题库 uuid 不是合法的 UUID：\"not-a-uuid\"。请检查 .lorvixlib 是否被外部修改过。");
  // The bad uuid must be refused before any folder for the databases is created.
  EXPECT_FALSE(fs::exists(dir / "data" / "sync"));
}

TEST_F(SyncCommands, RegistrationBindsTheScopeTheServiceNames) {
  sign_in();
  add_org("org-1", "sub-1");
  add_org("org-2", "sub-2");
  EXPECT_EQ(ok("cloud_sync_register_library", lib_args({{"organizationId", "org-1"}, {"subjectId", "sub-1"}})), uuid);
  auto reg = fake.registration(uuid).value();
  EXPECT_EQ(reg.device_id, "device-a");
  // The service holds the title of the subject that was sent as `sub-1`, not its id.
  EXPECT_EQ(reg.subject, "数学");
  {
    auto db = open();
    EXPECT_EQ(db.meta_get("library_uuid").value(), uuid);
    EXPECT_EQ(db.graph_binding().value()->organization_id, "org-1");
  }
  EXPECT_EQ(ok("cloud_sync_status", lib_args())["registered"], true);

  // Another machine registering without a scope gets the one the service holds.
  *device = "device-b";
  // A second machine is simulated by a new device id and a new data directory, while the library
  // and the fake service stay the same.
  test_support::TempDir other;
  // A reference to the managed object itself, so changing it redirects every later command of this
  // test to the other data directory.
  auto& paths = *states.find<commands::SyncPaths>();
  paths.app_data_dir = [&]() -> Result<fs::path> { return other / "data"; };
  ok("cloud_sync_register_library", lib_args());
  // Opened with the changed paths, so this is the second machine's database. The organisation and
  // subject can only have come from the reply, as no scope was passed.
  auto db = commands::open_db(paths, uuid).value();
  EXPECT_EQ(db.graph_binding().value()->subject_id, "sub-1");

  // A reply naming another scope: library_uuid is stored, the binding refused.
  fake.fault(Op::register_library,
             Fault::answer(200, R"({"data":{"libraryId":"svc-lib","name":"测试库","rev":0,"organizationId":"org-2","subjectId":"sub-2"}})"));
  const json e = err("cloud_sync_register_library", lib_args());
  EXPECT_EQ(e["code"], commands::kScopeConflict);
  EXPECT_EQ(e["detail"], "既有同步库已绑定其它组织或学科，请先解除同步");
  // `db` was opened before the failing call, yet it reads the new id, which shows that the command
  // committed it before the binding was refused.
  EXPECT_EQ(db.meta_get("library_uuid").value(), "svc-lib");
}

TEST_F(SyncCommands, HalfAScopeIsRefusedBeforeAnythingIsReadOrSent) {
  sign_in();
  // One half of the scope at a time, since either one alone must be refused.
  for (const json& args : {json{{"organizationId", "org-1"}}, json{{"subjectId", "sub-1"}}}) {
    json with = args;
    // No library exists here. If the command read it first, the error would be an I/O one, so the
    // invalid-input code proves the order of the checks.
    with["libraryPath"] = (dir / "no library here").string();
    const json e = err("cloud_sync_register_library", with);
    EXPECT_EQ(e["code"], commands::kInvalidInput);
    EXPECT_EQ(e["detail"], "organizationId 与 subjectId 必须同时提交");
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(SyncCommands, OrganizationsAsTheInterfaceReadsThem) {
  sign_in();
  // Compared as text to pin down that an account without organisations gives an empty array,
  // neither null nor a missing key.
  EXPECT_EQ(ok("cloud_sync_list_organizations").dump(), R"({"organizations":[]})");
  add_org("org-1", "sub-1");
  const json orgs = ok("cloud_sync_list_organizations");
  ASSERT_EQ(orgs["organizations"].size(), 1u);
  EXPECT_EQ(orgs["organizations"][0]["organizationId"], "org-1");

  // Without the cached token the command has nothing to authenticate with, and the refusal must
  // carry the sync code that the interface can act on.
  token::clear_cached_token();
  const json e = err("cloud_sync_list_organizations", json::object());
  EXPECT_EQ(e["code"], kSyncUnauthorized);
}

TEST_F(SyncCommands, PullRepliesItsSummaryAndKeepsToItsLock) {
  sign_in();
  // The question exists only on the service, so the pull has to count it as new and write its
  // file.
  fake.seed_question(uuid, "q1", source("q1"));
  {
    // A push (or a confirmation) in progress does not hold a pull back.
    auto pushing = commands::try_take(commands::sync_push_lock());
    ASSERT_TRUE(pushing);
    const json reply = ok("cloud_sync_pull", lib_args());
    // The whole reply is compared, so a field that is added, renamed or dropped fails the test
    // too.
    EXPECT_EQ(reply, (json{{"pulledNew", 1}, {"pulledUpdated", 0}, {"mediaHydrated", 0}, {"mediaFailed", 0},
                           {"deletedLocal", 0}, {"mergedWritten", 0}, {"conflictsWritten", 0},
                           {"skippedConflict", 0}, {"renamed", 0}, {"unreadable", json::array()}}));
    EXPECT_EQ(read_bytes(item("q1")), source("q1"));
    // The confirmation uses the push lock, which is still held in this block, so it is refused
    // although the pull above went through.
    EXPECT_EQ(err("cloud_sync_confirm_deletions", lib_args({{"localQids", {"q1"}}}))["code"], commands::kInProgress);
  }
  {
    // Held until the end of the block. The next pull, after it, must get past the lock to meet the
    // injected failure.
    auto pulling = commands::try_take(commands::sync_pull_lock());
    ASSERT_TRUE(pulling);
    EXPECT_EQ(err("cloud_sync_pull", lib_args())["code"], commands::kInProgress);
  }
  // A failure of the feed passes through as the client made it.
  fake.fault(Op::changes, Fault::answer(500, "{}"));
  EXPECT_EQ(err("cloud_sync_pull", lib_args())["kind"], "external");
}

// A question the pull cannot apply holds the feed back at every pull; the
// status names it, with why, until a pull applies it.
TEST_F(SyncCommands, TheStatusNamesWhatThePullCouldNotApplyUntilItIsApplied) {
  sign_in();
  // The same id as the cloud question but other text, and never synced from here, so the pull must
  // not overwrite it.
  add("q1", "本机的另一道题");
  fake.seed_question(uuid, "q1", source("q1"));
  fake.seed_question(uuid, "q2", source("q2"));
  const json stalled = {{"localQid", "q1"},
                        {"reason", "本地已有同名文件 items/q1.q/source.lrq，内容与云端的这道题不同，没有覆盖"},
                        {"cause", "pathExists"}};
  // The second round shows that the first pull did not skip past the question: it is reported
  // again, and the status keeps naming it.
  for (int pull = 0; pull < 2; ++pull) {
    const json reply = ok("cloud_sync_pull", lib_args());
    EXPECT_EQ(reply["unreadable"], json::array({stalled})) << "pull " << pull;
    EXPECT_EQ(ok("cloud_sync_status", lib_args())["pullUnapplied"], json::array({stalled})) << "pull " << pull;
  }
  EXPECT_EQ(read_bytes(item("q1")), source("q1", "本机的另一道题"));

  // Removes the whole question folder, which frees the path for the cloud version.
  fs::remove_all(item("q1").parent_path());
  EXPECT_EQ(ok("cloud_sync_pull", lib_args())["unreadable"], json::array());
  // A pull that applies everything must also clear the stored list, otherwise the status would go
  // on showing the old entry.
  EXPECT_EQ(ok("cloud_sync_status", lib_args())["pullUnapplied"], json::array());
  EXPECT_EQ(read_bytes(item("q1")), source("q1"));
}

TEST_F(SyncCommands, PushRepliesBothSummariesAndSoftensOnlyTheMedia) {
  sign_in();
  add("q1");
  write_bytes(root / "items" / "q1.q" / "assets" / "a.png", "image");
  json reply = ok("cloud_sync_push", lib_args());
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply["push"]["pushed"], 1);
  EXPECT_EQ(reply["media"], (json{{"uploaded", 1}, {"deduped", 0}, {"refsRegistered", 1}, {"failed", json::array()},
                                  {"error", nullptr}}));

  add("q2");
  // Fails the first media step while the question push before it succeeds. This separates the two
  // halves of the command.
  fake.fault(Op::media_exists, Fault::answer(500, "{}"));
  reply = ok("cloud_sync_push", lib_args());
  EXPECT_EQ(reply["push"]["pushed"], 1) << "the question push stands";
  EXPECT_EQ(reply["media"]["uploaded"], 0);
  EXPECT_EQ(reply["media"]["failed"], json::array());
  // A string here, against null in the successful push above. The prefix shows the one-line form,
  // with the code first and then the text.
  ASSERT_TRUE(reply["media"]["error"].is_string());
  EXPECT_TRUE(reply["media"]["error"].get<std::string>().starts_with("E-EXT-SYNC-HTTP: "));
  EXPECT_TRUE(fake.question(uuid, "q2"));

  {
    auto pushing = commands::try_take(commands::sync_push_lock());
    ASSERT_TRUE(pushing);
    EXPECT_EQ(err("cloud_sync_push", lib_args())["code"], commands::kInProgress);
  }
  // A push that fails before the media keeps its error.
  add("q3");
  // `q3` is added so that there is something to push and the faulty request is really made.
  fake.fault(Op::push, Fault::answer(500, "{}"));
  EXPECT_EQ(err("cloud_sync_push", lib_args())["kind"], "external");
}

TEST_F(SyncCommands, ConfirmedDeletionsReachTheService) {
  sign_in();
  add("q1");
  add("q2");
  {
    // The block closes this database before the command opens its own.
    auto db = open();
    ASSERT_TRUE(push::push_library(api, uuid, *device, root, db));
  }
  // Only `q1` is removed and confirmed. `q2` stays as the control that must not be marked deleted.
  fs::remove_all(root / "items" / "q1.q");
  const json reply = ok("cloud_sync_confirm_deletions", lib_args({{"localQids", {"q1"}}}));
  EXPECT_EQ(reply, (json{{"confirmed", 1}, {"failed", json::array()}, {"refused", false}, {"refusedCount", 0}}));
  EXPECT_TRUE(fake.question(uuid, "q1")->deleted);
  EXPECT_FALSE(fake.question(uuid, "q2")->deleted);

  // The path is not held to the long-task rules: an empty one fails further on.
  EXPECT_EQ(err("cloud_sync_confirm_deletions", {{"libraryPath", ""}, {"localQids", json::array()}})["code"],
            commands::kIo);
}

// 立即同步 is a pull, then a push. Once the library and the cloud agree, a
// sync writes no file of the library: the question files, the media and the
// references to shared media keep their times.
TEST_F(SyncCommands, ASyncWithNothingChangedWritesNothing) {
  sign_in();
  add("q2");
  write_bytes(root / "items" / "q2.q" / "assets" / "a.png", "entity image");
  // q1 and its shared tone come from another device.
  fake.seed_question(uuid, "q1", source("q1"));
  const std::string tone = "shared tone bytes";
  // The reference names its content by the first 12 hex digits of the SHA-256, and the object key
  // below is built from the same hash and extension.
  const api::SyncMediaRef shared{.question_id = "q1", .filename = "tone.wav", .hash = sha256::hex(tone).substr(0, 12),
                                 .ext = "wav", .size = tone.size(), .mime = "audio/wav",
                                 .placement = api::MediaPlacement::shared};
  // The bytes have to be on the service before the first pull, or the shared reference would point
  // at nothing.
  fake.seed_object(api::object_key(testing::SyncFake::key_template(uuid), shared.hash, shared.ext), tone);
  api::MediaRefsRequest refs;
  refs.refs.push_back(shared);
  ASSERT_TRUE(api.media_upsert_refs(uuid, refs));
  auto sync = [&] {
    ok("cloud_sync_pull", lib_args());
    ok("cloud_sync_push", lib_args());
  };
  // The first sync is allowed to write: it brings q1 here and sends q2 up. Only the rounds after
  // it must leave the files alone.
  sync();
  // Makes sure the shared reference file really exists, so the comparison below covers it as well.
  ASSERT_TRUE(fs::exists(root / "items" / "q1.q" / "assets" / "tone.wav.mediaref"));

  // Every file of the library with its inode and time of last change.
  auto seen = [&] {
    std::map<std::string, std::pair<ino_t, std::int64_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_directory()) continue;
      // lstat reads the entry itself, so a link would be recorded as a link and not as its target.
      struct stat st {};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
      // The inode is kept beside the time because replacing a file by rename gives it a new inode
      // even if the time were equal. The time is in nanoseconds: 2 s and 5 ns give 2000000005.
      out[fs::relative(e.path(), root).generic_string()] = {
          st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    return out;
  };
  const auto before = seen();
  for (int round = 0; round < 2; ++round) {
    sync();
    const auto after = seen();
    for (const auto& [file, stamp] : after) {
      const auto was = before.find(file);
      // Catches both a rewritten file and a newly created one. Round 0 is the second sync, as one
      // ran before the loop, hence `round + 2`.
      EXPECT_TRUE(was != before.end() && was->second == stamp) << file << " written by sync " << round + 2;
    }
    // The loop walks only the files present afterwards, so a file that vanished shows up only in
    // the count.
    EXPECT_EQ(after.size(), before.size());
  }
}

}  // namespace
}  // namespace lorvix::cloud_sync::engine_test
