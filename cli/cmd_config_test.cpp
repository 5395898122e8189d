// `lorvix config` run as a process: exact streams, exit status and the
// settings file left behind, for fresh, hand-edited and damaged files.
#include "cli/cmd_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "cli/cli_test_fixture.hpp"

namespace lorvix {
namespace {

namespace fs = std::filesystem;
using testing::CliTest;

// One run of the command: the settings file before it, its arguments, and the streams, status and
// file expected after it.
struct ConfigCase {
  const char* name;
  std::optional<std::string> file_before;  // nothing: no settings file
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  std::optional<std::string> file_after;  // nothing: still no settings file
};
// googletest finds this overload by argument type and shows the case's name in messages; without
// it the struct would be printed as raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }


// Joins the process fixture with the case parameter, so each case starts from a fixture of its
// own.
class ConfigTest : public CliTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigTest, StreamsStatusAndFile) {
  const ConfigCase& c = GetParam();
  if (c.file_before) write_file(config_file(), *c.file_before);
  auto r = lorvix(c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  // With file_after unset the file must equal file_before: unchanged if there was one, absent if
  // there was none. Cases that only read thus also prove that reading does not rewrite the file.
  EXPECT_EQ(read_file(config_file()), c.file_after.has_value() ? c.file_after : c.file_before);
}

// Spelled out instead of built from kUsage, so a change to the usage text fails the cases that
// print it.
const std::string kUsageAll = "用法：lorvix config get|set|list [key] [value]\n";
const std::optional<std::string> kNone;

// The name of a case becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores. The cases also fix how a damaged file is treated: one value that is not
// a string voids the whole file, so after {"a":"1","default_lib":5} a set leaves default_lib alone
// and "a" is gone. Saved files are indented by two spaces, sorted by key and have no final
// newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigTest,
    ::testing::Values(
        ConfigCase{"get_on_fresh_machine", kNone, {"config", "get", "default_lib"}, "",
                   "未设置：default_lib\n", 1, kNone},
        ConfigCase{"set_on_fresh_machine", kNone, {"config", "set", "default_lib", "/tmp/lib"}, "",
                   "", 0, "{\n  \"default_lib\": \"/tmp/lib\"\n}"},
        ConfigCase{"get", R"({"default_lib":"/srv/lib"})", {"config", "get", "default_lib"},
                   "/srv/lib\n", "", 0, kNone},
        ConfigCase{"get_ignores_extra_operands", R"({"default_lib":"x"})",
                   {"config", "get", "default_lib", "more"}, "x\n", "", 0, kNone},
        ConfigCase{"get_other_key", R"({"a":"1","default_lib":"x"})", {"config", "get", "a"},
                   "1\n", "", 0, kNone},
        ConfigCase{"get_unescapes", R"({"default_lib":"a\"b\\c \u4e2d\t"})",
                   {"config", "get", "default_lib"}, "a\"b\\c 中\t\n", "", 0, kNone},
        ConfigCase{"list_in_key_order", R"({"default_lib":"x","a":"1"})", {"config", "list"},
                   "a=1\ndefault_lib=x\n", "", 0, kNone},
        ConfigCase{"list_nothing", kNone, {"config", "list"}, "", "", 0, kNone},
        ConfigCase{"set_replaces_and_keeps_other_keys", R"({"zeta":"z","default_lib":"old"})",
                   {"config", "set", "default_lib", "new"}, "", "", 0,
                   "{\n  \"default_lib\": \"new\",\n  \"zeta\": \"z\"\n}"},
        ConfigCase{"set_stores_value_as_typed", kNone,
                   {"config", "set", "default_lib", "a\"b\\c 中\t"}, "", "", 0,
                   "{\n  \"default_lib\": \"a\\\"b\\\\c 中\\t\"\n}"},
        ConfigCase{"set_empty_value", kNone, {"config", "set", "default_lib", ""}, "", "", 0,
                   "{\n  \"default_lib\": \"\"\n}"},
        ConfigCase{"non_string_value_reads_as_empty", R"({"default_lib": 5})",
                   {"config", "get", "default_lib"}, "", "未设置：default_lib\n", 1, kNone},
        ConfigCase{"trailing_text_reads_as_empty", R"({"default_lib":"x"} x)",
                   {"config", "get", "default_lib"}, "", "未设置：default_lib\n", 1, kNone},
        ConfigCase{"invalid_utf8_reads_as_empty", "{\"default_lib\":\"\xff\"}",
                   {"config", "list"}, "", "", 0, kNone},
        ConfigCase{"array_reads_as_empty", R"(["default_lib"])", {"config", "list"}, "", "", 0,
                   kNone},
        ConfigCase{"set_over_damaged_file_drops_its_keys", R"({"a":"1","default_lib":5})",
                   {"config", "set", "default_lib", "y"}, "", "", 0,
                   "{\n  \"default_lib\": \"y\"\n}"},
        ConfigCase{"set_other_key", kNone, {"config", "set", "a", "1"}, "",
                   "不支持的 key：a（目前只支持 default_lib）\n", 1, kNone},
        ConfigCase{"set_one_operand", kNone, {"config", "set", "default_lib"}, "",
                   "用法：lorvix config set <key> <value>\n", 1, kNone},
        ConfigCase{"get_no_key", kNone, {"config", "get"}, "", "用法：lorvix config get <key>\n", 1,
                   kNone},
        ConfigCase{"alone", kNone, {"config"}, "", kUsageAll, 1, kNone},
        ConfigCase{"unknown_operand", kNone, {"config", "delete", "default_lib"}, "", kUsageAll, 1,
                   kNone}),
    [](const auto& info) { return std::string(info.param.name); });

// A relative XDG_CONFIG_HOME counts as not set, so the file goes to .config under HOME.
TEST_F(CliTest, SettingsFileFollowsHomeWithoutXdg) {
  auto env = std::vector<std::string>{"HOME=" + (root_ / "home").string(),
                                      "XDG_CONFIG_HOME=relative/ignored"};
  auto r = lorvix_with_env({"config", "set", "default_lib", "/l"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ / "home/.config/lorvix/cli-config.json"),
            "{\n  \"default_lib\": \"/l\"\n}");
  // Reading back in the same environment shows that get looks where set has written.
  EXPECT_EQ(lorvix_with_env({"config", "get", "default_lib"}, env).out, "/l\n");
}

// With an empty environment there is no folder to derive, and the file lands directly in the
// working directory, without a lorvix folder around it.
TEST_F(CliTest, SettingsFileInWorkingDirectoryWithoutHome) {
  auto r = lorvix_with_env({"config", "set", "default_lib", "/l"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ / "work/cli-config.json"), "{\n  \"default_lib\": \"/l\"\n}");
}

// The settings file keeps its own place, and saving it must not create the desktop program's
// config folder as a side effect.
TEST_F(CliTest, AppConfigDirDoesNotMoveSettingsFile) {
  ASSERT_EQ(lorvix({"config", "set", "default_lib", "/l"}).status, 0);
  EXPECT_TRUE(fs::exists(config_file()));
  EXPECT_FALSE(fs::exists(root_ / "appcfg"));
}

// Saving has two steps that can fail, creating the folder and writing the file, each with its own
// message. The two halves block one step each.
TEST_F(CliTest, SaveFailures) {
  write_file(root_ / "xdg/lorvix", "");  // a file where the folder belongs
  auto r = lorvix({"config", "set", "default_lib", "/l"});
  EXPECT_EQ(r.err, "保存失败：创建配置目录失败：Not a directory\n");
  EXPECT_EQ(r.status, 1);

  // The blocking file has to go first, or the folders below could not be created in its place.
  fs::remove(root_ / "xdg/lorvix");
  // The settings folder now exists, so the first step succeeds and the failure comes from putting
  // the file where a folder stands.
  fs::create_directories(config_file());  // a folder where the file belongs
  r = lorvix({"config", "set", "default_lib", "/l"});
  EXPECT_EQ(r.err, "保存失败：写入配置文件失败：Is a directory\n");
  EXPECT_EQ(r.status, 1);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_file().parent_path()), {}), 1);
}

}  // namespace
}  // namespace lorvix
