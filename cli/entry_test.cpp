// The built program's answers to no arguments, help, version and unknown
// subcommands: exact streams and exit status. Plus the configuration
// directories that start-up installs.
#include "cli/entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "app/ai/consent.hpp"
#include "app/storage/app_config.hpp"
#include "cli/cli_test_fixture.hpp"
#include "cli/programs.hpp"

namespace lorvix {
namespace {

namespace fs = std::filesystem;
using testing::CliTest;

std::string usage() {
  return CliTest::read_file(fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/cli/usage.txt").value();
}

struct EntryCase {
  const char* name;
  std::vector<std::string> args;
  bool usage_on_stdout;
  std::string out;  // when not the usage
  std::string err;
  int status;
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }


class EntryTest : public CliTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryTest, StreamsAndStatus) {
  const EntryCase& c = GetParam();
  auto r = lorvix(c.args);
  EXPECT_EQ(r.out, c.usage_on_stdout ? usage() : c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

const std::string kVersionLine = "lorvix 0.7.0-594\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryTest,
    ::testing::Values(
        EntryCase{"no_arguments", {}, true, "", "", 0},
        EntryCase{"help", {"help"}, true, "", "", 0},
        EntryCase{"help_lint_ignores_the_rest", {"help", "lint"}, true, "", "", 0},
        EntryCase{"short_help", {"-h"}, true, "", "", 0},
        EntryCase{"long_help", {"--help", "config"}, true, "", "", 0},
        EntryCase{"version", {"version"}, false, kVersionLine, "", 0},
        EntryCase{"dash_version_is_unknown", {"--version"}, true, "", "未知子命令：--version\n\n", 1},
        EntryCase{"dash_V_is_unknown", {"-V"}, true, "", "未知子命令：-V\n\n", 1},
        EntryCase{"upper_case_help_is_unknown", {"HELP"}, true, "", "未知子命令：HELP\n\n", 1},
        EntryCase{"alias_name_is_no_subcommand", {"lorvix-lint"}, true, "",
                  "未知子命令：lorvix-lint\n\n", 1},
        EntryCase{"empty_name", {""}, true, "", "未知子命令：\n\n", 1},
        EntryCase{"invalid_utf8_runs_nothing", {"config", "set", "default_lib", "\xff"}, false, "",
                  "参数不是有效的 UTF-8 文本\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, InvalidUtf8ArgumentWritesNoSettings) {
  EXPECT_EQ(lorvix({"config", "set", "default_lib", "a\xc0\xaf"}).status, 1);
  EXPECT_FALSE(fs::exists(config_file()));
}

// Each subcommand reaches a program that runs it: none answers as for a name
// it does not know, and every program starts.
TEST_F(CliTest, EverySubcommandReachesItsProgram) {
  for (const programs::Route& route : programs::kRoutes) {
    auto r = lorvix({std::string(route.subcommand), "--no-such-option"});
    EXPECT_EQ(r.err.find("未知子命令"), std::string::npos) << route.subcommand << ": " << r.err;
    EXPECT_NE(r.status, 127) << route.subcommand << ": " << r.err;
  }
}

// The loader's list of what each program maps before main: none of the
// libraries that only a request, the keychain or a PDF's page count needs
// (they are opened on first use), and nothing of the window.
TEST_F(CliTest, NoProgramMapsAtStartWhatOnlySomeCallsNeed) {
  std::set<std::string_view> names{programs::kHelp};
  for (const programs::Route& route : programs::kRoutes) names.insert(route.program);
  for (std::string_view name : names) {
    auto r = testing::run_process(fs::path(LORVIX_LIBEXEC_DIR) / name, {}, {"LD_TRACE_LOADED_OBJECTS=1"}, root_);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    ASSERT_NE(r.out.find("libc.so"), std::string::npos) << name << ": " << r.out;
    for (std::string_view library : {"libcurl", "libsecret", "libglib", "libqpdf", "libgnutls", "libgtk", "libwebkit",
                                     "libsoup", "libjavascriptcore"})
      EXPECT_EQ(r.out.find(library), std::string::npos) << name << " maps " << library;
  }
}

// The front on the search path needs the C library alone (and, in a
// sanitized build, the sanitizers' runtimes): its own needed libraries, as
// the dynamic section lists them.
TEST_F(CliTest, TheFrontNeedsOnlyTheCLibrary) {
  auto r = testing::run_process("/usr/bin/readelf", {"--dynamic", "--wide", LORVIX_BIN}, {}, root_);
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> needed;
  for (std::size_t at = r.out.find("Shared library: ["); at != std::string::npos;
       at = r.out.find("Shared library: [", at + 1)) {
    const std::size_t from = at + std::string_view("Shared library: [").size();
    needed.insert(r.out.substr(from, r.out.find(']', from) - from));
  }
  EXPECT_TRUE(needed.contains("libc.so.6")) << r.out;
  for (const std::string& library : needed) {
    bool sanitizer = false;
#if defined(__SANITIZE_ADDRESS__)
    sanitizer = library.starts_with("libasan.so") || library.starts_with("libubsan.so");
#endif
    EXPECT_TRUE(library == "libc.so.6" || sanitizer) << "the front needs " << library;
  }
}

// An installed tree laid out as <prefix>/bin/lorvix beside
// <prefix>/libexec/lorvix/ with the built programs, one of them missing: the
// others run, and the missing one is named with the folder looked in, not
// taken from the build's folder.
TEST_F(CliTest, AnInstalledTreeRunsOnlyItsOwnPrograms) {
  const fs::path prefix = root_ / "prefix";
  const fs::path programs = prefix / "libexec/lorvix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(programs);
  fs::copy_file(LORVIX_BIN, prefix / "bin/lorvix");
  std::set<std::string_view> names{programs::kHelp};
  for (const programs::Route& route : programs::kRoutes) names.insert(route.program);
  for (std::string_view name : names)
    if (name != "lorvix-pack") fs::create_symlink(fs::path(LORVIX_LIBEXEC_DIR) / name, programs / name);

  auto version = testing::run_process(prefix / "bin/lorvix", {"version"}, default_env(), root_ / "work");
  EXPECT_EQ(version.out, kVersionLine);
  EXPECT_EQ(version.status, 0) << version.err;
  auto scan = testing::run_process(prefix / "bin/lorvix", {"scan", "--help"}, default_env(), root_ / "work");
  EXPECT_EQ(scan.out, "用法：lorvix scan <路径> [--json]\n");
  EXPECT_EQ(scan.status, 0) << scan.err;

  for (const char* subcommand : {"export", "import"}) {
    auto missing = testing::run_process(prefix / "bin/lorvix", {subcommand, "--help"}, default_env(), root_ / "work");
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, fmt::format("无法启动 lorvix-pack（在 {} 中）：No such file or directory\n", programs.string()));
    EXPECT_EQ(missing.status, 127);
  }
}

// The word segmenter's tables come only from beside the installed programs:
// without them a scan fails with a text that names the file it looked for
// (no abort, and no copy taken from the build's folder); with them it runs.
TEST_F(CliTest, AnInstalledTreeUsesOnlyItsOwnSegmenterTables) {
  const fs::path prefix = root_ / "prefix";
  const fs::path programs = prefix / "libexec/lorvix", tables = programs / "segment-tables.bin";
  fs::create_directories(prefix / "bin");
  fs::create_directories(programs);
  fs::copy_file(LORVIX_BIN, prefix / "bin/lorvix");
  // Copies, not links: a linked program would find its tables beside its target.
  fs::copy_file(fs::path(LORVIX_LIBEXEC_DIR) / "lorvix-scan", programs / "lorvix-scan");
  const fs::path lib = root_ / "work/lib";
  write_file(lib / "items/q-1.q/source.lrq",
             "%%LORVIX-META v=0.2\n%% id: q-1\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
             "\\begin{question}\n求函数的定义域。\n\\end{question}\n");

  auto missing = testing::run_process(prefix / "bin/lorvix", {"scan", lib.string()}, default_env(), root_ / "work");
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, fmt::format("scan 失败：读分词词表 {} 失败（系统错误 2：No such file or directory）；请重新安装\n",
                                     tables.string()));

  fs::copy_file(fs::path(LORVIX_LIBEXEC_DIR) / "segment-tables.bin", tables);
  auto found = testing::run_process(prefix / "bin/lorvix", {"scan", lib.string()}, default_env(), root_ / "work");
  EXPECT_EQ(found.out, "扫描完成：1 道题，缺 id 0 个，重复 id 0 个。\n");
  EXPECT_EQ(found.status, 0) << found.err;
}

// Every subcommand answers -h and --help with its usage on standard output,
// wherever they stand among its arguments, and runs nothing else.
TEST_F(CliTest, EverySubcommandPrintsItsUsageForHelp) {
  // The lint runner's own usage (run_lint.cpp), known here by its first line.
  const std::string lint_usage = "lorvix-lint —— Lorvix 题库格式校验\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"lint"}, lint_usage},
      {{"migrate"}, lint_usage},
      {{"migrate-library", "lib"}, "用法：lorvix migrate-library <路径> [--json]\n"},
      {{"scan"}, "用法：lorvix scan <路径> [--json]\n"},
      {{"get", "a", "--lib", "L"}, "用法：lorvix get <id...> --lib <路径> [--json]\n"},
      {{"search", "函数"}, "用法：lorvix search <query> --lib <路径> [--type T] [--subject S] [--json]\n"},
      {{"compose", "--plan", "p.json"}, "用法：lorvix compose --lib <路径> --plan <file.json> [--out <pdf>]\n"},
      {{"import-ocr", "a.pdf"},
       "用法：lorvix import-ocr <文件> --lib <题库路径> --consent-ai [--ocr mineru_saas] [--ai deep_seek] "
       "[--model deepseek-flash] [--max-windows 400] [--report <out.json>] [--approve]\n"
       "环境变量：LORVIX_OCR_KEY、LORVIX_AI_KEY\n"
       "注意：--consent-ai 会把 AI 同意持久写入应用配置目录（与 GUI 共享，不随题库走）；--approve 只入库本次导入产生的候选。\n"},
      {{"export", "--lib", "L"}, "用法：lorvix export --lib <路径> --out <file.lrpack> [--questions id1,id2,...]\n"},
      {{"import"}, "用法：lorvix import --lib <路径> <file.lrpack>\n"},
      {{"serve", "--mcp"},
       "用法：lorvix serve --mcp | lorvix serve --http [--port P] [--bind ADDR] [--token T] | "
       "lorvix serve --all [--lib <路径>] [--port P] [--bind ADDR] [--token T]\n"},
      {{"config", "set", "default_lib"}, "用法：lorvix config get|set|list [key] [value]\n"},
      {{"install"}, "用法：lorvix install [--prefix <目录>]\n"},
  };
  for (const auto& [args, usage] : cases) {
    for (const char* help : {"-h", "--help"}) {
      std::vector<std::string> with_help = args;
      with_help.emplace_back(help);
      auto r = lorvix(with_help);
      if (usage == lint_usage) EXPECT_TRUE(r.out.starts_with(usage)) << with_help.front() << " " << help << ": " << r.out;
      else EXPECT_EQ(r.out, usage) << with_help.front() << " " << help;
      EXPECT_EQ(r.err, "") << with_help.front() << " " << help;
      EXPECT_EQ(r.status, 0) << with_help.front() << " " << help;
    }
  }
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(fs::is_empty(root_ / "work"));
}

TEST_F(CliTest, ProgramNameIsNeverExamined) {
  fs::create_symlink(LORVIX_BIN, root_ / "lorvix-lint");
  auto r = testing::run_process(root_ / "lorvix-lint", {}, default_env(), root_ / "work");
  EXPECT_EQ(r.out, usage());
  EXPECT_EQ(r.status, 0);
}

TEST(Entry, FailedOutputIsNoSuccess) {
  const std::string cmd = std::string("'") + LORVIX_BIN + "' version >/dev/full";
  int raw = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
}

TEST(Entry, AbsoluteConfigDir) {
  EXPECT_EQ(entry::absolute_config_dir("/abs/cfg"), "/abs/cfg");
  EXPECT_EQ(entry::absolute_config_dir("cfg"), fs::current_path() / "cfg");
  EXPECT_EQ(entry::absolute_config_dir(" cfg"), fs::current_path() / " cfg");
}

// The only test of this program that installs the process-wide directories.
TEST(Entry, RelativeConfigDirIsAbsoluteForSettingsAndAsGivenForConsent) {
  ::setenv("LORVIX_APP_CONFIG_DIR", "cfg", 1);
  entry::install_config_dirs();
  ::unsetenv("LORVIX_APP_CONFIG_DIR");
  EXPECT_EQ(app_config::file("mcp-settings.json").value(), fs::current_path() / "cfg/mcp-settings.json");
  EXPECT_EQ(ai::consent::dir().value(), "cfg");
}

}  // namespace
}  // namespace lorvix
