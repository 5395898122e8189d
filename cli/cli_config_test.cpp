// Where the tool looks for its configuration, from the environment, and the
// library argument rules shared by the subcommands.
#include "cli/cli_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "cli/cli_test_fixture.hpp"
#include "cli/lib_arg.hpp"

namespace lorvix {
namespace {

namespace fs = std::filesystem;

// Sets the three variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Each variable goes through apply, so nullopt removes it from the environment, while an empty
  // string leaves it set but empty.
  ScopedEnv(std::optional<std::string> app, std::optional<std::string> xdg,
            std::optional<std::string> home) {
    apply("LORVIX_APP_CONFIG_DIR", app);
    apply("XDG_CONFIG_HOME", xdg);
    apply("HOME", home);
  }
  // A variable that was absent before is removed again rather than set to "", because the code
  // under test tells the two apart: an empty HOME would still give "/.config".
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void apply(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // not survive a change to the variable.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One environment and the two paths it must lead to; the name also becomes the test's suffix, so
// it has to be unique and a valid identifier.
struct DirCase {
  const char* name;
  std::optional<std::string> app, xdg, home;
  std::string app_config_dir;
  std::string config_path;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }


class ConfigDirTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(ConfigDirTest, Resolves) {
  const DirCase& c = GetParam();
  // Must stay alive across both checks, because the functions read the environment anew on each
  // call.
  ScopedEnv env(c.app, c.xdg, c.home);
  EXPECT_EQ(cli_config::app_config_dir(), c.app_config_dir);
  EXPECT_EQ(cli_config::config_path(), c.config_path);
}

const std::optional<std::string> kUnset;

// The override is trimmed only to decide whether it is blank: " /x " comes back with its spaces,
// whereas " \t\n" falls through to XDG_CONFIG_HOME. Invalid UTF-8 counts as unset.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigDirTest,
    ::testing::Values(
        DirCase{"override_verbatim", " /x ", "/x", "/h", " /x ", "/x/lorvix/cli-config.json"},
        DirCase{"override_relative", "cfg", kUnset, "/h", "cfg", "/h/.config/lorvix/cli-config.json"},
        DirCase{"blank_override", " \t\n", "/x", "/h", "/x/app.lorvix.local",
                "/x/lorvix/cli-config.json"},
        DirCase{"ideographic_space_is_blank", "\u3000", kUnset, "/h", "/h/.config/app.lorvix.local",
                "/h/.config/lorvix/cli-config.json"},
        DirCase{"invalid_utf8_override", "\xff", kUnset, "/h", "/h/.config/app.lorvix.local",
                "/h/.config/lorvix/cli-config.json"},
        DirCase{"empty_xdg", kUnset, "", "/h", "/h/.config/app.lorvix.local",
                "/h/.config/lorvix/cli-config.json"},
        DirCase{"relative_xdg", kUnset, "rel", "/h", "/h/.config/app.lorvix.local",
                "/h/.config/lorvix/cli-config.json"},
        DirCase{"nothing", kUnset, kUnset, kUnset, "./app.lorvix.local", "./cli-config.json"}),
    [](const auto& info) { return std::string(info.param.name); });


TEST(LibArg, RequireValue) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> value;  // nothing: "--lib 缺少值"
    std::size_t pos_after;
  };
  // Only a token starting with "--" is refused as a value, so "-", "-x" and "" pass. On success
  // pos rests on the value (0 becomes 1); on failure it stays on the option.
  for (const Case& c : std::vector<Case>{
           {{"--lib", "/l", "--json"}, "/l", 1},
           {{"--lib", "-"}, "-", 1},
           {{"--lib", "x"}, "x", 1},
           {{"--lib", ""}, "", 1},
           {{"--lib", "-x"}, "-x", 1},
           {{"--lib", "--json"}, std::nullopt, 0},
           {{"--lib", "--"}, std::nullopt, 0},
           {{"--lib"}, std::nullopt, 0},
       }) {
    std::size_t pos = 0;
    auto got = lib_arg::require_value(c.args, pos, "--lib");
    if (c.value) {
      EXPECT_EQ(got, *c.value);
    } else {
      EXPECT_EQ(got.error(), "--lib 缺少值");
    }
    EXPECT_EQ(pos, c.pos_after) << c.args.back();
  }
}

class LibArgResolve : public testing::CliTest {};

TEST_F(LibArgResolve, GivenValueThenDefaultThenError) {
  // XDG_CONFIG_HOME points into the scratch folder so that config_path(), called in this process,
  // names the same file as config_file(). That file does not exist yet, so there is no default to
  // fall back on.
  ScopedEnv env(kUnset, (root_ / "xdg").string(), kUnset);
  EXPECT_EQ(lib_arg::resolve(std::nullopt).error(),
            "未指定题库路径：传 --lib <路径>，或先 `lorvix config set default_lib <路径>`");

  write_file(config_file(), R"({"default_lib":"/default"})");
  EXPECT_EQ(lib_arg::resolve(std::nullopt), "/default");
  EXPECT_EQ(lib_arg::resolve("rel/lib"), "rel/lib");
  // An explicitly empty argument still counts as given and does not fall back to "/default".
  EXPECT_EQ(lib_arg::resolve(""), "");

  // Likewise, a default that is present but empty is returned as it is, not reported as an error.
  write_file(config_file(), R"({"default_lib":""})");
  EXPECT_EQ(lib_arg::resolve(std::nullopt), "");
}

}  // namespace
}  // namespace lorvix
