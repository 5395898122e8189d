/*
 * Checks the engine setting at two levels: the load from a file, and the get and set commands
 * called by name through a registry. The engine cell and its loaded flag are shared by the whole
 * process, so tests that depend on them call reset_for_tests() first. Files live in a scratch
 * folder for each test or case, and warnings are read from a captured log.
 */
#include "app/render/render_settings.hpp"

#include <gtest/gtest.h>

#include "app/commands/registry.hpp"
#include "app/logging/sink.hpp"
#include "app/storage/app_config.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::render_settings {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::read_bytes;
using test_support::write_bytes;

std::vector<std::string> warnings(const logging::sink::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries())
    if (e.level == "warn") out.push_back(e.msg);
  return out;
}

// Runs each file content through a fresh load and compares the engine, the warning and whether the
// file exists. Content that cannot be used gives Typst and exactly one warning; a missing file
// gives Typst and none.
TEST(RenderSettingsLoad, FileContentGivesEngineAndWarning) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    RenderEngine engine;
    std::string warning_start;  // empty: no warning
  };
  // Pins down how strict the reader is: extra fields pass, while wrong case, a repeated field or
  // text after the object do not. The last row is not valid UTF-8 and counts as a failed read, not
  // as bad content.
  const Case cases[] = {
      {std::nullopt, RenderEngine::Typst, ""},
      {R"({"engine":"xelatex","other":[1]})", RenderEngine::XeLaTeX, ""},
      {R"({"engine":"typst"})", RenderEngine::Typst, ""},
      {R"({"engine":"XeLaTeX"})", RenderEngine::Typst, "[render_settings] {file} 含未知引擎 \"XeLaTeX\"，用默认 typst"},
      {"{}", RenderEngine::Typst, "[render_settings] {file} 内容非法（missing field `engine`"},
      {R"({"engine":1})", RenderEngine::Typst, "[render_settings] {file} 内容非法（invalid type"},
      {"", RenderEngine::Typst, "[render_settings] {file} 内容非法（"},
      {R"({"engine":"typst","engine":"xelatex"})", RenderEngine::Typst, "[render_settings] {file} 内容非法（duplicate field"},
      {R"({"engine":"xelatex"} x)", RenderEngine::Typst, "[render_settings] {file} 内容非法（trailing characters"},
      {"\xff\xfe", RenderEngine::Typst, "[render_settings] 读取 {file} 失败，按默认规则降级："},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path file = tmp / std::string(kFileName);
    if (c.content) write_bytes(file, *c.content);
    // Without the reset the second case would find the flag raised, and its file would not be
    // read.
    reset_for_tests();
    logging::sink::ScopedCapture cap;
    ensure_loaded(tmp.path());
    EXPECT_EQ(current(), c.engine) << c.content.value_or("(none)");
    auto w = warnings(cap);
    if (c.warning_start.empty()) {
      EXPECT_TRUE(w.empty()) << c.content.value_or("(none)");
    } else {
      std::string expected = c.warning_start;
      // Puts the real path in place of the six characters of {file}, since the scratch folder is
      // known only at run time.
      expected.replace(expected.find("{file}"), 6, file.string());
      ASSERT_EQ(w.size(), 1u) << c.content.value_or("(none)");
      EXPECT_TRUE(w[0].starts_with(expected)) << w[0];
    }
    // Loading must neither create a missing file nor remove a bad one.
    EXPECT_EQ(fs::exists(file), c.content.has_value());
  }
}

TEST(RenderSettingsLoad, OnlyTheFirstLoadCounts) {
  TempDir tmp;
  write_bytes(tmp / std::string(kFileName), R"({"engine":"xelatex"})");
  reset_for_tests();
  ensure_loaded(tmp.path());
  // The file now disagrees with memory, so the check below can tell a second read from a skipped
  // one.
  write_bytes(tmp / std::string(kFileName), R"({"engine":"typst"})");
  ensure_loaded(tmp.path());
  EXPECT_EQ(current(), RenderEngine::XeLaTeX);
}

// Gives each test a reset engine, its own configuration folder and a registry holding the render
// commands.
class RenderSettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    // Only the path is set; the cfg folder is not created, which lets tests see whether a command
    // creates it.
    app_config::set_dir(tmp.path() / "cfg");
    commands::register_render_commands(registry);
  }
  // Invokes a command by its registered name, so argument names and error payloads are tested
  // along with the function. Leaving out args sends an empty object.
  Result<commands::Reply, commands::Failure> call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    commands::StateRegistry states;
    commands::AppHandle app{states, nullptr};
    return registry.invoke(name, commands::Payload{std::move(args)}, app);
  }
  fs::path file() const { return tmp / "cfg" / std::string(kFileName); }

  TempDir tmp;
  commands::Registry registry;
};

TEST_F(RenderSettingsCommands, GetWithoutAFileIsTypstAndWritesNothing) {
  auto r = call("render_settings_get");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"engine":"typst"})");
  EXPECT_FALSE(fs::exists(tmp / "cfg"));
}

TEST_F(RenderSettingsCommands, SetWritesExactBytesAndWinsOverALateLoad) {
  auto r = call("render_settings_set", {{"engine", "xelatex"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"engine":"xelatex"})");
  EXPECT_EQ(read_bytes(file()), R"({"engine":"xelatex"})");
  // The start-up load that comes after the set, and a hand edit, change nothing.
  write_bytes(file(), R"({"engine":"typst"})");
  // The set has already raised the loaded flag, so this load returns before it looks at the edited
  // file.
  ensure_loaded(tmp / "cfg");
  EXPECT_EQ(current(), RenderEngine::XeLaTeX);
  EXPECT_EQ(call("render_settings_get")->dump(), R"({"engine":"xelatex"})");
  ASSERT_TRUE(call("render_settings_set", {{"engine", "typst"}}));
  EXPECT_EQ(read_bytes(file()), R"({"engine":"typst"})");
}

TEST_F(RenderSettingsCommands, UnknownEngineIsRefusedAndNothingChanges) {
  // Matching is exact: a capital, a leading space and an engine outside the two known ones are
  // each refused.
  for (const char* bad : {"Typst", " typst", "pdflatex"}) {
    auto r = call("render_settings_set", {{"engine", bad}});
    ASSERT_FALSE(r);
    nlohmann::json e = r.error().payload();
    EXPECT_EQ(e["code"], "E-CMD-PARSE");
    EXPECT_EQ(e["messageKey"], "errors.cmd.invalidRenderEngine");
    EXPECT_EQ(e["detail"], std::string("非法渲染引擎：\"") + bad + "\"（合法值：typst / xelatex）");
  }
  // The engine is parsed before anything is written, so a refused set leaves no file behind.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(current(), RenderEngine::Typst);
  EXPECT_FALSE(call("render_settings_set", nlohmann::json::object()));  // engine is required
}

TEST_F(RenderSettingsCommands, AFailedWriteKeepsTheOldValue) {
  // A plain file named cfg makes create_directories fail, so persist() gives an error before the
  // value in memory is touched.
  write_bytes(tmp / "cfg", "a file where the folder should be");
  auto r = call("render_settings_set", {{"engine", "xelatex"}});
  ASSERT_FALSE(r);
  nlohmann::json e = r.error().payload();
  EXPECT_EQ(e["code"], "E-CMD-IO");
  EXPECT_TRUE(e["detail"].get<std::string>().starts_with("写渲染引擎设置失败（" + file().string() + "）：")) << e;
  EXPECT_EQ(current(), RenderEngine::Typst);
  // Clears the flag so that the get consults the disk again, showing that the failed set left
  // nothing there either.
  reset_for_tests();
  EXPECT_EQ(call("render_settings_get")->dump(), R"({"engine":"typst"})");
}

// Calls no set_dir, so the command fails while looking up the folder, before any load.
TEST(RenderSettingsConfigDir, UnsetDirectoryIsAnIoError) {
  commands::Registry registry;
  commands::register_render_commands(registry);
  commands::StateRegistry states;
  commands::AppHandle app{states, nullptr};
  auto r = registry.invoke("render_settings_get", commands::Payload{nlohmann::json::object()}, app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload()["detail"], "获取应用配置目录失败：app config 目录未初始化");
}

}  // namespace
}  // namespace lorvix::render_settings
