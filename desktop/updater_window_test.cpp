// The updater in the real window under a private X display: lorvix-local,
// installed into a prefix of its own, finds a signed update on the fake
// update service, installs it over itself and relaunches into the new
// program, which records its start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/updater/testing/fake_update_service.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/minisign_tool.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/support/zip_maker.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::DesktopLaunch;
using test_support::DesktopUser;
namespace budget = test_support::budget;

json call(const std::string& command, const std::string& args = "{}") {
  return json{{"js", "try { return {ok: await window.__LORVIX_BRIDGE__.invoke(" + json(command).dump() + ", " + args +
                         ")}; } catch (e) { return {err: e}; }"}};
}

// The program as a user installs it: <prefix>/bin/lorvix-local.
fs::path install_copy(const fs::path& prefix) {
  fs::create_directories(prefix / "bin");
  const fs::path program = prefix / "bin/lorvix-local";
  std::error_code ec;
  fs::create_hard_link(LORVIX_LOCAL_BIN, program, ec);  // the same bytes without copying 300 MB
  if (ec) fs::copy_file(LORVIX_LOCAL_BIN, program);
  return program;
}

TEST(UpdaterWindow, InstallsTheUpdateOverItselfAndRelaunchesIntoIt) {
  test_support::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  DesktopUser user;
  test_support::MinisignKey key(user.dir().path(), "release");
  ASSERT_TRUE(key.ok());

  // The new release: a program that only records that it started. The mark
  // takes its name whole, so the test never reads it half written.
  const fs::path mark = user.dir() / "relaunched.txt";
  const std::string next_program =
      "#!/bin/sh\necho \"release 0.7.0: $0\" > \"$LORVIX_TEST_RELAUNCH_MARK.part\" && "
      "mv \"$LORVIX_TEST_RELAUNCH_MARK.part\" \"$LORVIX_TEST_RELAUNCH_MARK\"\n";
  const fs::path zip = user.dir() / "release.zip";
  ASSERT_TRUE(test_support::make_zip(zip, {{"bin/lorvix-local", next_program, 0100755},
                                           {"share/lorvix/resources/notes.txt", "0.7.0", 0100644}}));
  updater::testing::FakeUpdateHost updates, downloads;
  downloads.set_artefact("release.zip", test_support::read_bytes(zip));
  const std::string manifest = updater::testing::FakeUpdateHost::manifest(
      "0.7.0", "https://dl.lorvix.test/artefacts/release.zip", key.sign(zip));
  updates.set_manifest(manifest);

  const fs::path prefix = user.dir() / "prefix";
  const fs::path program = install_copy(prefix);
  const json steps = json::array({
      json{{"route", {{"base", "https://updates.lorvix.test"}, {"to", updates.base_url()}}}},
      json{{"route", {{"base", "https://dl.lorvix.test"}, {"to", downloads.base_url()}}}},
      json{{"updater",
            {{"endpoints", "https://updates.lorvix.test/nightly-v2/latest.json,https://dl.lorvix.test/nightly-v2/latest.json"},
             {"pubkey", key.pubkey_base64()}}}},
      call("plugin:updater|check"),
      call("plugin:updater|download_and_install", "{rid: 1}"),
      json{{"stay", true}},
      json{{"js", "setTimeout(() => window.__LORVIX_BRIDGE__.invoke('plugin:process|restart', {}), 200); return true;"}},
  });
  DesktopLaunch launch(program, user, x.display(), steps, {}, "first",
                       {"LORVIX_TEST_RELAUNCH_MARK=" + mark.string()});
  ASSERT_TRUE(launch.reported()) << launch.err();
  const json report = launch.report();
  ASSERT_EQ(report.size(), steps.size()) << report.dump();
  EXPECT_EQ(report[3]["ok"]["version"], "0.7.0") << report[3].dump();
  EXPECT_TRUE(report[4].contains("ok")) << report[4].dump();
  EXPECT_EQ(test_support::read_bytes(program), next_program) << "installed over the running program";

  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(mark); }, budget::kWindowStart)) << launch.err();
  EXPECT_EQ(test_support::read_text_or_empty(mark), "release 0.7.0: " + program.string() + "\n");
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), std::optional<int>(0)) << "the new program ran in the old one's place";
  EXPECT_EQ(updates.manifest_requests(), 1u);
  EXPECT_EQ(downloads.manifest_requests(), 0u);
}

}  // namespace
}  // namespace lorvix::desktop
