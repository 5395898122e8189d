/*
 * Checks the developer mode switch from three sides: the start-up decision, writes that fail, and
 * the commands as called through the registry. The start-up test is a table that runs
 * load_or_migrate on a fresh folder per row and compares the result, the file's bytes and the log.
 * The failure test provokes errors by putting a file where a folder is needed, and a folder where
 * the file is needed. The command test shares one application, registry and PluginState across its
 * calls, so the order of its steps matters.
 */
#include "app/app_setup/dev_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/logging/sink.hpp"
#include "app/shell/test_app.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::dev_mode {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

constexpr std::string_view kInvalid = "内容非法";

// The start-up decision: the stored file wins; without a valid one,
// installed plugins turn it on and the choice is written.
TEST(DevModeStartUp, FileStatesTimesPluginCount) {
  // One row gives the input (file text and plugin count) and the three things that may change: the
  // returned value, the file and the log.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::size_t plugins;
    bool want;
    std::optional<std::string> file_after;  // none: no file
    std::string_view warning;               // part of the one warning, or empty
  };
  // The invalid rows show both outcomes: "{}" with 1 plugin is replaced by {"enabled":true}, while
  // "{}" with 0 plugins stays byte for byte, because load_or_migrate returns before its write.
  // Valid files keep even their odd spacing, as in " [true] ".
  const Case cases[] = {
      {"no file, plugins", std::nullopt, 2, true, R"({"enabled":true})", ""},
      {"no file, none", std::nullopt, 0, false, std::nullopt, ""},
      {"false wins", R"({"enabled":false})", 3, false, R"({"enabled":false})", ""},
      {"true wins", R"({"enabled":true})", 0, true, R"({"enabled":true})", ""},
      {"extra member", R"({"enabled":true,"note":1})", 0, true, R"({"enabled":true,"note":1})", ""},
      {"array form", " [true] ", 0, true, " [true] ", ""},
      {"empty object, plugins", "{}", 1, true, R"({"enabled":true})", kInvalid},
      {"empty object, none", "{}", 0, false, "{}", kInvalid},
      {"not JSON", "yes", 1, true, R"({"enabled":true})", kInvalid},
      {"repeated member", R"({"enabled":true,"enabled":false})", 0, false, R"({"enabled":true,"enabled":false})",
       kInvalid},
      {"text after", R"({"enabled":true} x)", 0, false, R"({"enabled":true} x)", kInvalid},
      {"not a boolean", R"({"enabled":1})", 0, false, R"({"enabled":1})", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row; otherwise a file written by one row would be the stored choice of
    // the next.
    TempDir dir;
    const fs::path file = dir.path() / "dev-mode.json";
    if (c.file) write_bytes(file, *c.file);
    logging::sink::ScopedCapture log;
    EXPECT_EQ(load_or_migrate(dir.path(), c.plugins), c.want);
    if (c.file_after) EXPECT_EQ(read_bytes(file), *c.file_after);
    else EXPECT_FALSE(fs::exists(file));
    const auto entries = log.entries();
    if (c.warning.empty()) {
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(entries.empty()) << entries.front().msg;
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, "warn");
      EXPECT_EQ(entries[0].target, "lorvix_local_lib::settings_file");
      // Only the start and the end are compared, because the parser's own reason stands between
      // the brackets.
      EXPECT_TRUE(entries[0].msg.starts_with("[dev_mode] " + file.string() + " 内容非法（")) << entries[0].msg;
      EXPECT_TRUE(entries[0].msg.ends_with("），按默认规则降级")) << entries[0].msg;
    }
  }
}

// Writes that fail: the start-up stays on for the run; the command keeps
// the flag as it was. (Root writes anywhere, so the folder is a file.)
TEST(DevModeStartUp, FailedWrites) {
  TempDir dir;
  write_bytes(dir.path() / "not-a-folder", "x");
  const fs::path config = dir.path() / "not-a-folder";
  {
    logging::sink::ScopedCapture log;
    // One plugin is needed to get past the early return and reach the write. The read warns
    // because a file in the folder's place gives a different error from "no such file", which
    // would be silent.
    EXPECT_TRUE(load_or_migrate(config, 1));
    // The file cannot be read either (its folder is a file), then the write fails.
    ASSERT_EQ(log.entries().size(), 2u);
    EXPECT_TRUE(log.entries()[0].msg.starts_with("[dev_mode] 读取 ")) << log.entries()[0].msg;
    EXPECT_EQ(log.entries()[1].target, "lorvix_local_lib::dev_mode");
    EXPECT_TRUE(log.entries()[1].msg.starts_with("[dev_mode] 迁移结果落盘失败（本次仍按开启运行）："))
        << log.entries()[1].msg;
  }
  {
    // A file that cannot be read (a folder in its place): one read warning, default rule.
    TempDir other;
    // The name exists but is no readable file, so this is a read failure and not the silent
    // missing-file case.
    fs::create_directories(other.path() / "dev-mode.json");
    logging::sink::ScopedCapture log;
    // With 0 plugins no write is tried, which keeps the log at the single read warning.
    EXPECT_FALSE(load_or_migrate(other.path(), 0));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_TRUE(log.entries()[0].msg.starts_with("[dev_mode] 读取 " + (other.path() / "dev-mode.json").string() +
                                                  " 失败，按默认规则降级："))
        << log.entries()[0].msg;
  }
  auto state = plugin::PluginState::empty(dir.path() / "plugins");
  // Starts as true and the command asks for false, so a flag changed despite the failed write
  // would show below.
  state->dev_mode.store(true);
  auto set = commands::dev_mode_set(config, *state, false);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code(), "E-CMD-IO");
  const auto* failed = set.error().as<error::Command>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message_key, "errors.cmd.io");
  EXPECT_TRUE(failed->context.is_null());
  // Compares the prefix only, since the rest is the message of the failed write.
  EXPECT_TRUE(failed->detail.starts_with("写开发者模式设置失败（" + (config / "dev-mode.json").string() + "）："))
      << failed->detail;
  EXPECT_TRUE(commands::dev_mode_get(*state).enabled);

  // The directory itself is the error here, so the command returns before it builds a path or
  // takes the lock.
  auto no_dir = commands::dev_mode_set(fail(std::string("no config home")), *state, false);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().as<error::Command>()->detail, "获取应用配置目录失败：no config home");
  EXPECT_TRUE(state->dev_mode.load());
}

// The two commands through the command table, as the interface calls them.
TEST(DevModeCommands, SetCreatesTheFolderAndGetReadsTheFlag) {
  TempDir dir;
  shell::testing::TestApp app(config::build_context());
  // Neither "missing" nor "config" exists yet, so the first set has to create both levels.
  app.paths_.config = dir.path() / "missing/config";
  // The application lives on the stack, so the shared pointer gets a deleter that does nothing;
  // the default one would delete a local object.
  app.states().manage(std::shared_ptr<shell::App>(&app, [](shell::App*) {}));
  auto state = plugin::PluginState::empty(dir.path() / "plugins");
  app.states().manage(state);
  lorvix::commands::Registry registry;
  register_commands(registry);

  // Returns the reply or the error payload as JSON, so successes and failures are compared in the
  // same way.
  auto call = [&](std::string_view name, nlohmann::json args) {
    auto handle = app.handle();
    auto r = registry.invoke(name, args, handle);
    return r ? nlohmann::json(*r) : r.error().payload();
  };
  EXPECT_EQ(call("dev_mode_get", nlohmann::json::object()), nlohmann::json({{"enabled", false}}));
  EXPECT_EQ(call("dev_mode_set", {{"enabled", true}}), nlohmann::json({{"enabled", true}}));
  EXPECT_EQ(read_bytes(dir.path() / "missing/config/dev-mode.json"), R"({"enabled":true})");
  EXPECT_EQ(call("dev_mode_get", nlohmann::json::object()), nlohmann::json({{"enabled", true}}));
  // The same value again rewrites the file; false is 17 bytes.
  fs::remove(dir.path() / "missing/config/dev-mode.json");
  // The flag already holds true, yet the file has to come back: an unchanged value does not skip
  // the write.
  EXPECT_EQ(call("dev_mode_set", {{"enabled", true}}), nlohmann::json({{"enabled", true}}));
  EXPECT_TRUE(fs::exists(dir.path() / "missing/config/dev-mode.json"));
  EXPECT_EQ(call("dev_mode_set", {{"enabled", false}}), nlohmann::json({{"enabled", false}}));
  EXPECT_EQ(read_bytes(dir.path() / "missing/config/dev-mode.json"), R"({"enabled":false})");

  EXPECT_EQ(call("dev_mode_set", nlohmann::json::object()),
            "invalid args `enabled` for command `dev_mode_set`: command dev_mode_set missing required key enabled");
  const std::string wrong_type = call("dev_mode_set", {{"enabled", "yes"}}).get<std::string>();
  EXPECT_TRUE(wrong_type.starts_with("invalid args `enabled`")) << wrong_type;
  // The last accepted call stored false, and neither refused call changed it: "yes" is not taken
  // for true.
  EXPECT_FALSE(state->dev_mode.load());
}

}  // namespace
}  // namespace lorvix::dev_mode
