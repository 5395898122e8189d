// Two devices on one library, each a real sync-device process with its own
// library copy, sync database, configuration and token keychain service,
// against one sync fake, each signed in through the identity fake to one
// account. They sync in rounds as the sync panel does (pull,
// then push) while both edit, add, delete and replace media, and are killed
// with SIGKILL in the middle of a request and between a pulled file's write
// and its row, or move questions to new ids. Nothing either wrote may be
// lost, and a last round changes nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/identity_fake.hpp"
#include "app/auth/token_store.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/cloud_sync/testing/sync_fake.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/storage/library.hpp"
#include "app/sync_engine/conflicts.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix {
namespace {

namespace fs = std::filesystem;
using cloud_sync::testing::Fault;
using cloud_sync::testing::Op;
using nlohmann::json;
using test_support::read_bytes;
using test_support::write_bytes;

constexpr int kQuestions = 240;

std::string source(std::string_view id, std::string_view first, std::string_view second = "第二行",
                   std::string_view third = "第三行") {
  return fmt::format(
      "%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%% difficulty: 50\n%%END-META\n\n"
      "\\begin{{question}}\n{}\n\n{}\n\n{}\n\\end{{question}}\n",
      id, first, second, third);
}
std::string qid(int i) { return fmt::format("q{:03}", i); }

// Every file below a folder, relative, with its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_bytes(e.path());
  return out;
}

struct Device {
  std::string id;
  fs::path lib;
  fs::path home;
  std::string keychain;  // its own token keychain service, as on another machine
};

class TwoDevices : public ::testing::Test {
 protected:
  TwoDevices() {
    const std::string service = fmt::format("app.lorvix.test.two-devices.{}.", ::getpid());
    a = {"device-a", dir / "a" / "lib", dir / "a" / "home", service + "a"};
    b = {"device-b", dir / "b" / "lib", dir / "b" / "home", service + "b"};
    // Both sign in as the one teacher; the sync service takes what the
    // identity service issues for it.
    idp.set_user({.sub = "teacher"});
    idp.on_access_token([this](const std::string& token, const std::string& sub, const std::string& resource) {
      fake.register_token(token, sub, resource);
    });
    write_bytes(dir / "identity-root.pem", idp.root_pem());
    fs::create_directories(a.lib);
    auto made = library::create_library(a.lib, "两台设备", "数学", "高中");
    EXPECT_TRUE(made);
    uuid = *made->uuid;
    for (int i = 0; i < kQuestions; ++i) {
      write_bytes(item(a, qid(i)), source(qid(i), "第一行 " + qid(i)));
      if (i % 10 == 0) write_bytes(assets(a, qid(i)) / "fig.png", "png bytes of " + qid(i));
    }
    fs::create_directories(b.lib.parent_path());
    fs::copy(a.lib, b.lib, fs::copy_options::recursive);
    fake.seed_library("teacher", uuid, "两台设备");
  }
  ~TwoDevices() override {
    for (const Device* d : {&a, &b})
      for (std::string_view account : {auth::kAccessAccount, auth::kRefreshAccount, auth::kIdAccount})
        (void)keyring_backend::delete_password(d->keychain, account);
  }

  void SetUp() override {
    if (auto missing = auth::testing::secret_service_missing()) {
      if (std::getenv("LORVIX_KEYRING_REQUIRED")) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    for (const Device* d : {&a, &b}) {
      auto r = run(*d, {}, std::nullopt, {}, true);
      ASSERT_EQ(r.status, 0) << d->id << " did not sign in: " << r.err;
    }
    // Each keeps its own session in its own keychain service.
    const auto refresh_a = keyring_backend::get_password(a.keychain, auth::kRefreshAccount);
    const auto refresh_b = keyring_backend::get_password(b.keychain, auth::kRefreshAccount);
    ASSERT_TRUE(refresh_a && *refresh_a && refresh_b && *refresh_b);
    EXPECT_NE(**refresh_a, **refresh_b);
  }

  static fs::path item(const Device& d, std::string_view id) {
    return d.lib / "items" / (std::string(id) + ".q") / "source.lrq";
  }
  static fs::path assets(const Device& d, std::string_view id) {
    return d.lib / "items" / (std::string(id) + ".q") / "assets";
  }

  std::vector<std::string> args(const Device& d, std::optional<std::string> kill_at, bool sign_in) const {
    std::vector<std::string> out = {"--home", d.home.string(), "--device", d.id, "--keychain-service", d.keychain,
                                    "--identity", std::to_string(idp.port()),
                                    "--identity-root", (dir / "identity-root.pem").string(),
                                    "--route", fake.base() + "=" + fake.sync_loopback_base(),
                                    "--route", "https://" + fake.bucket_host() + "=" + fake.store_loopback_base()};
    if (sign_in) out.emplace_back("--sign-in");
    if (kill_at) out.insert(out.end(), {"--kill-at", *kill_at});
    return out;
  }

  struct Run {
    std::optional<int> status;
    std::vector<json> replies;
    std::string err;
  };
  // One process of the device answering `lines` (signed in first when
  // `sign_in`); `during` runs while it does.
  Run run(const Device& d, const std::vector<std::string>& lines, std::optional<std::string> kill_at = {},
          const std::function<void(test_support::ChildProcess&)>& during = {}, bool sign_in = false) {
    const fs::path in = dir / (d.id + ".in"), out = dir / (d.id + ".out"), err = dir / (d.id + ".err");
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_bytes(in, text);
    // The shell only hands the lines over: exec keeps the pid and group.
    std::string cmd = "exec '" + std::string(LORVIX_SYNC_DEVICE_BIN) + "'";
    for (const auto& arg : args(d, kill_at, sign_in)) cmd += " '" + arg + "'";
    cmd += " < '" + in.string() + "'";
    std::vector<std::string> env = {"HOME=" + (d.home / "user").string(),
                                    "XDG_CONFIG_HOME=" + (d.home / "xdg-config").string(),
                                    "XDG_DATA_HOME=" + (d.home / "xdg-data").string(),
                                    "PATH=/usr/bin:/bin",
                                    "LORVIX_SYNC_API_BASE=" + fake.base()};
    // The keychain is the session's Secret Service.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    test_support::ChildProcess child("/bin/sh", {"-c", cmd}, {.env = env, .out = out, .err = err});
    EXPECT_TRUE(child.started());
    if (during) during(child);
    Run r;
    r.status = child.wait_for(test_support::budget::kProcessExit);
    for (std::istringstream s(read_bytes(out)); std::getline(s, text);)
      if (!text.empty()) r.replies.push_back(json::parse(text));
    r.err = read_bytes(err);
    return r;
  }
  std::string call(std::string_view name, const Device& d, json extra = json::object()) const {
    extra["libraryPath"] = d.lib.string();
    return std::string(name) + " " + extra.dump();
  }
  // A round as the sync panel runs it; the pull's and the push's replies.
  std::pair<json, json> round(const Device& d) {
    auto r = run(d, {call("cloud_sync_pull", d), call("cloud_sync_push", d)});
    EXPECT_EQ(r.status, 0) << d.id << ": " << r.err;
    EXPECT_EQ(r.replies.size(), 2u) << d.id << ": " << r.err;
    for (const auto& reply : r.replies) EXPECT_TRUE(reply.contains("ok")) << d.id << ": " << reply.dump();
    if (r.replies.size() == 2 && r.replies[1].contains("ok")) {
      EXPECT_TRUE(r.replies[1]["ok"]["media"]["error"].is_null()) << d.id << ": " << r.replies[1].dump();
    }
    if (r.replies.size() != 2) return {};
    return {r.replies[0].value("ok", json()), r.replies[1].value("ok", json())};
  }

  // Settles every cloud conflict of a device with `choice`, as its conflict
  // dialog does: on the library loaded as the window holds it, with the
  // device's own sync database.
  void resolve_all(const Device& d, std::string_view choice) {
    SearchState search;
    auto scanned = scan_cmds::build_index(d.lib);
    ASSERT_TRUE(scanned) << scanned.error();
    **search.index.lock() = std::move(scanned->index);
    const cloud_sync::commands::SyncPaths paths{
        .app_data_dir = [&]() -> Result<fs::path> { return d.home / "data"; },
        .app_config_dir = [&]() -> Result<fs::path> { return d.home / "config"; },
        .stable_device_id = [&](const fs::path&) -> Result<std::string> { return d.id; },
    };
    auto list = cloud_sync::commands::cloud_sync_list_conflicts(paths, search);
    ASSERT_TRUE(list) << list.error().to_string();
    std::set<std::string> questions;
    for (const auto& c : *list) questions.insert(c.cloud_uuid);
    for (const auto& uuid : questions) {
      auto r = cloud_sync::commands::cloud_sync_resolve_conflict(paths, search, uuid, choice);
      ASSERT_TRUE(r) << d.id << " " << uuid << ": " << r.error().to_string();
    }
    auto left = cloud_sync::commands::cloud_sync_list_conflicts(paths, search);
    ASSERT_TRUE(left && left->empty()) << d.id;
  }

  // A last round changes no question anywhere. (A pull may still count
  // questions the other device pushed after it last pulled as brought up to
  // date; none of their files changes.)
  void expect_a_last_round_changes_nothing() {
    const auto rev = fake.library_rev(uuid);
    const auto before_a = tree(a.lib / "items"), before_b = tree(b.lib / "items");
    for (const Device* d : {&a, &b}) {
      const auto [pulled, pushed] = round(*d);
      for (const auto* key :
           {"pulledNew", "deletedLocal", "mergedWritten", "conflictsWritten", "renamed", "mediaHydrated"})
        EXPECT_EQ(pulled.value(key, -1), 0) << d->id << " " << key << ": " << pulled.dump();
      EXPECT_TRUE(pulled["unreadable"].empty()) << pulled.dump();
      for (const auto* key : {"bundled", "pushed", "deletedPushed"})
        EXPECT_EQ(pushed["push"].value(key, -1), 0) << d->id << " " << key << ": " << pushed.dump();
      for (const auto* key : {"uploaded", "refsRegistered"})
        EXPECT_EQ(pushed["media"].value(key, -1), 0) << d->id << " " << key << ": " << pushed.dump();
    }
    EXPECT_EQ(fake.library_rev(uuid), rev);
    EXPECT_EQ(tree(a.lib / "items"), before_a);
    EXPECT_EQ(tree(b.lib / "items"), before_b);
  }

  // The texts of every question and conflict copy of a library (backups do
  // not count).
  static std::string everything(const Device& d) {
    std::string out;
    for (const auto* folder : {"items", ".index/sync-conflicts"})
      for (const auto& [path, bytes] : tree(d.lib / folder))
        if (path.ends_with(".lrq")) out += bytes;
    return out;
  }

  test_support::TempDir dir;
  cloud_sync::testing::SyncFake fake;
  auth::testing::IdentityFake idp;  // stopped before `fake`: its hook uses it
  std::string uuid;
  Device a, b;
};

TEST_F(TwoDevices, EditsMergeOrLeaveCopiesAndKillsLoseNothing) {
  // Both in step, and each holding the media both agree on.
  round(a);
  round(b);
  round(a);
  ASSERT_EQ(fake.questions(uuid).size(), static_cast<std::size_t>(kQuestions));
  ASSERT_EQ(fake.media_refs(uuid, "q010").size(), 1u);

  // Edits on both sides: different questions, different lines of one, the
  // same line of another; new questions with media; a replaced image.
  write_bytes(item(a, "q001"), source("q001", "甲改了第一题"));
  write_bytes(item(b, "q002"), source("q002", "乙改了第二题"));
  write_bytes(item(a, "q003"), source("q003", "甲的第一行"));
  write_bytes(item(b, "q003"), source("q003", "第一行 q003", "第二行", "乙的第三行"));
  write_bytes(item(a, "q004"), source("q004", "第一行 q004", "甲的第二行"));
  write_bytes(item(b, "q004"), source("q004", "第一行 q004", "乙的第二行"));
  write_bytes(item(a, "new-a"), source("new-a", "甲新建"));
  write_bytes(assets(a, "new-a") / "a.png", "bytes made on a");
  write_bytes(item(b, "new-b"), source("new-b", "乙新建"));
  write_bytes(assets(b, "new-b") / "b.png", "bytes made on b");
  fs::remove(assets(a, "q010") / "fig.png");
  write_bytes(assets(a, "q010") / "fig2.png", "the replacement image");
  for (int i = 0; i < 2; ++i) {
    round(a);
    round(b);
  }

  // A confirmed deletion.
  fs::remove_all(item(a, "q006").parent_path());
  auto confirmed = run(a, {call("cloud_sync_confirm_deletions", a, {{"localQids", {"q006"}}})});
  ASSERT_EQ(confirmed.replies.size(), 1u) << confirmed.err;
  EXPECT_TRUE(confirmed.replies[0].contains("ok")) << confirmed.replies[0].dump();
  round(b);

  // b is killed while the service holds its push; a replay ends the same.
  write_bytes(item(b, "q007"), source("q007", "乙在推送中被杀"));
  fake.fault(Op::push, Fault::held());
  auto killed = run(b, {call("cloud_sync_pull", b), call("cloud_sync_push", b)}, std::nullopt,
                    [&](test_support::ChildProcess& child) {
                      ASSERT_TRUE(fake.wait_held(1, test_support::budget::kProcessExit));
                      child.kill(SIGKILL);
                      child.wait_for(test_support::budget::kProcessExit);
                      fake.release_held();
                    });
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  round(b);

  // b is killed after a pulled file is written and before its row.
  write_bytes(item(a, "q008"), source("q008", "甲改的，乙拉取时被杀"));
  round(a);
  killed = run(b, {call("cloud_sync_pull", b)}, "file-written");
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  for (int i = 0; i < 2; ++i) {
    round(b);
    round(a);
  }

  // Every text either device wrote is in both libraries or in a conflict copy.
  const std::string all_a = everything(a), all_b = everything(b);
  for (const auto* text : {"甲改了第一题", "乙改了第二题", "甲的第一行", "乙的第三行", "甲新建", "乙新建",
                           "乙在推送中被杀", "甲改的，乙拉取时被杀"}) {
    EXPECT_TRUE(all_a.find(text) != std::string::npos) << "a lost " << text;
    EXPECT_TRUE(all_b.find(text) != std::string::npos) << "b lost " << text;
  }
  const std::string merged = read_bytes(item(a, "q003"));
  EXPECT_TRUE(merged.find("甲的第一行") != std::string::npos && merged.find("乙的第三行") != std::string::npos)
      << "different lines merge: " << merged;
  for (const auto* text : {"甲的第二行", "乙的第二行"})
    EXPECT_TRUE((all_a + all_b).find(text) != std::string::npos) << "the same line lost " << text;
  // Only the line both edited left a conflict copy: on b, which pulled a's
  // text over its own.
  EXPECT_TRUE(tree(a.lib / ".index" / "sync-conflicts").empty());
  const auto copies = tree(b.lib / ".index" / "sync-conflicts");
  const std::string folder = fake.question(uuid, "q004")->question_id + "/";
  for (const auto& [path, bytes] : copies) EXPECT_TRUE(path.starts_with(folder)) << path;
  EXPECT_NE(copies.at(folder + "mine.lrq").find("乙的第二行"), std::string::npos);
  EXPECT_NE(copies.at(folder + "theirs.lrq").find("甲的第二行"), std::string::npos);

  // Both libraries hold the same questions and the same media bytes.
  auto items_a = tree(a.lib / "items"), items_b = tree(b.lib / "items");
  EXPECT_EQ(items_a, items_b);
  EXPECT_FALSE(items_a.contains("q006.q/source.lrq"));
  EXPECT_FALSE(items_a.contains("q010.q/assets/fig.png"));
  EXPECT_EQ(items_b["q010.q/assets/fig2.png"], "the replacement image");
  EXPECT_EQ(items_a["new-b.q/assets/b.png"], "bytes made on b");
  EXPECT_EQ(items_b["new-a.q/assets/a.png"], "bytes made on a");
  for (const auto* lib : {&a.lib, &b.lib})
    for (const auto& [path, bytes] : tree(*lib))
      EXPECT_TRUE(path.find(".tmp") == std::string::npos &&
                  !(path.starts_with("items/") && fs::path(path).filename().string().front() == '.'))
          << "partial file left: " << path;

  // Settling the conflict on b with the text a wrote, then syncing, leaves
  // both libraries with that text and no conflict.
  resolve_all(a, "theirs");
  resolve_all(b, "theirs");
  for (int i = 0; i < 2; ++i) {
    round(b);
    round(a);
  }
  EXPECT_TRUE(tree(b.lib / ".index" / "sync-conflicts").empty());
  EXPECT_EQ(tree(a.lib / "items"), tree(b.lib / "items"));
  EXPECT_NE(read_bytes(item(a, "q004")).find("甲的第二行"), std::string::npos) << read_bytes(item(a, "q004"));

  expect_a_last_round_changes_nothing();
}

// A question moved to a new id, once by a device and once by another device
// through the service, ends at its new path alone on both, text and media
// kept. A device's push has no move: it sends the new id as a new question
// and, once confirmed, the old id's deletion. The service's own move reaches
// the feed as the old cloud uuid under the new id, which a pull renames.
TEST_F(TwoDevices, MovedQuestionsEndAtTheNewPathOnBoth) {
  round(a);
  round(b);
  round(a);

  fs::rename(a.lib / "items" / "q005.q", a.lib / "items" / "moved-a.q");
  write_bytes(item(a, "moved-a"), source("moved-a", "第一行 q005"));
  round(a);
  auto confirmed = run(a, {call("cloud_sync_confirm_deletions", a, {{"localQids", {"q005"}}})});
  ASSERT_EQ(confirmed.replies.size(), 1u) << confirmed.err;
  EXPECT_EQ(confirmed.replies[0]["ok"].value("confirmed", -1), 1) << confirmed.replies[0].dump();
  const auto [pulled_b, pushed_b] = round(b);
  EXPECT_EQ(pulled_b.value("pulledNew", -1), 1) << pulled_b.dump();
  EXPECT_EQ(pulled_b.value("deletedLocal", -1), 1) << pulled_b.dump();

  const std::string cloud = fake.question(uuid, "q020")->question_id;
  fake.seed_rename(uuid, "q020", "moved-cloud", source("moved-cloud", "第一行 q020"));
  for (const Device* d : {&a, &b}) {
    const auto [pulled, pushed] = round(*d);
    EXPECT_EQ(pulled.value("renamed", -1), 1) << d->id << ": " << pulled.dump();
    EXPECT_EQ(pulled.value("pulledNew", -1), 0) << d->id << ": " << pulled.dump();
  }
  round(a);

  for (const Device* d : {&a, &b}) {
    const auto items = tree(d->lib / "items");
    for (const auto* gone : {"q005.q/source.lrq", "q020.q/source.lrq", "q020.q/assets/fig.png"})
      EXPECT_FALSE(items.contains(gone)) << d->id << " still has " << gone;
    EXPECT_EQ(items.at("moved-a.q/source.lrq"), source("moved-a", "第一行 q005")) << d->id;
    EXPECT_EQ(items.at("moved-cloud.q/source.lrq"), source("moved-cloud", "第一行 q020")) << d->id;
    EXPECT_EQ(items.at("moved-cloud.q/assets/fig.png"), "png bytes of q020") << d->id;
    EXPECT_EQ(items.size(), tree(a.lib / "items").size()) << d->id;
  }
  EXPECT_EQ(tree(a.lib / "items"), tree(b.lib / "items"));
  EXPECT_TRUE(fake.question(uuid, "q005")->deleted);
  EXPECT_FALSE(fake.question(uuid, "q020"));
  EXPECT_EQ(fake.question(uuid, "moved-cloud")->question_id, cloud);
  EXPECT_TRUE(fake.media_refs(uuid, "q020").empty());
  EXPECT_EQ(fake.media_refs(uuid, "moved-cloud").size(), 1u);

  expect_a_last_round_changes_nothing();
}

}  // namespace
}  // namespace lorvix
