// The MCP settings file on disk: its exact bytes, the reading rules and
// their errors, broken files left alone, owner-only access from the first
// byte on, and the tokens.
#include "app/mcp/consent.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "app/base/os/file.hpp"
#include "app/mcp/test_library.hpp"

namespace lorvix::mcp::consent {
namespace {

using namespace mcp_test;

// Works on the real settings path in the configuration directory, so each test has to begin by
// removing what the one before left there.
class McpSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove(file()); }
  static fs::path file() { return config_dir() / "mcp-settings.json"; }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Keeps the nine permission bits and drops the file type, so results compare directly with
    // values such as 0600.
    return st.st_mode & 0777;
  }
};

// The exact text of default settings: unset values appear as null, and no line break follows the
// closing brace.
constexpr std::string_view kDefaultBytes =
    "{\n  \"enabled\": false,\n  \"enabled_at\": null,\n  \"transport\": \"stdio\",\n  \"http_token\": null,\n"
    "  \"http_bind\": \"127.0.0.1\",\n  \"http_port\": null\n}";

TEST_F(McpSettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  auto loaded = McpSettings::load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, McpSettings{});
  EXPECT_FALSE(fs::exists(file()));
  // Saving the defaults is what creates the file; the load above must not.
  ASSERT_TRUE(McpSettings::save(McpSettings{}));
  EXPECT_EQ(read_bytes(file()), kDefaultBytes);
  EXPECT_EQ(default_http_bind(), "127.0.0.1");
  EXPECT_EQ(default_transport(), "stdio");
}

// Covers which keys may be missing and the limits of the port: 0 and 65535 are read, while -1 and
// 70000 do not fit 16 bits and are errors rather than being wrapped.
TEST_F(McpSettingsFile, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_or_port;  // the message's start, or the port read
  };
  const Case cases[] = {
      {R"({"enabled": true})", true, "none"},
      {R"({"http_port": 0, "enabled": false})", true, "0"},
      {R"({"http_port": 65535, "enabled": false, "enabled_at": null, "http_token": null})", true, "65535"},
      {"{}", false, "解析 mcp-settings.json 失败：missing field `enabled` at line 1 column 2"},
      {R"({"enabled": true, "http_port": 70000})", false, "解析 mcp-settings.json 失败：invalid value: integer `70000`"},
      {R"({"enabled": true, "http_port": -1})", false, "解析 mcp-settings.json 失败：invalid value: integer `-1`"},
      {R"({"enabled": "yes"})", false, "解析 mcp-settings.json 失败：invalid type: string"},
      {R"({"enabled": true} x)", false, "解析 mcp-settings.json 失败：trailing characters at line 1"},
  };
  for (const auto& c : cases) {
    write_bytes(file(), c.text);
    auto loaded = McpSettings::load();
    // Must end the test on a mismatch, because the lines below read either the value or the error.
    ASSERT_EQ(bool(loaded), c.ok) << c.text << " " << (loaded ? "" : loaded.error().text());
    if (c.ok) {
      EXPECT_EQ(loaded->http_port ? std::to_string(*loaded->http_port) : "none", c.error_or_port);
      // None of the accepted texts names a transport or a bind, so these must be the defaults.
      EXPECT_EQ(loaded->transport, "stdio");
      EXPECT_EQ(loaded->http_bind, "127.0.0.1");
    } else {
      EXPECT_TRUE(loaded.error().text().starts_with(c.error_or_port)) << loaded.error();
    }
  }
}

// Loading ignores the unknown key "theme", and saving writes only the known ones, so it is lost.
// The keys come out in their fixed order whatever order they were read in.
TEST_F(McpSettingsFile, UnknownKeysGoAndTheOrderIsFixedOnSave) {
  write_bytes(file(), R"({"http_port": 8123, "theme": "dark", "http_bind": "0.0.0.0", "enabled": true,
                          "enabled_at": "2026-01-31T08:05:09Z", "http_token": "ab", "transport": "http"})");
  auto loaded = McpSettings::load();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(McpSettings::save(*loaded));
  EXPECT_EQ(read_bytes(file()),
            "{\n  \"enabled\": true,\n  \"enabled_at\": \"2026-01-31T08:05:09Z\",\n  \"transport\": \"http\",\n"
            "  \"http_token\": \"ab\",\n  \"http_bind\": \"0.0.0.0\",\n  \"http_port\": 8123\n}");
  EXPECT_EQ(*McpSettings::load(), *loaded);
}

TEST_F(McpSettingsFile, BrokenFilesAreReportedAndLeftAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"enabled\": tru", "解析 mcp-settings.json 失败："},
      {"{\"enabled\": true, \"http_bind\": \"\xff\"}", "读取 mcp-settings.json 失败："},
  };
  // The first text is cut off and fails in the JSON parser. The second holds the byte 0xff, which
  // is not valid UTF-8, and is refused while the file is being read, hence the other prefix.
  for (const auto& [bytes, prefix] : cases) {
    write_bytes(file(), bytes);
    auto loaded = McpSettings::load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with(prefix)) << loaded.error();
    EXPECT_EQ(read_bytes(file()), bytes);
  }
  fs::remove(file());
  // A directory at the path exists but cannot be read as a file, so it must give a read error and
  // not the defaults of a missing file.
  fs::create_directory(file());
  auto folder = McpSettings::load();
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().text().starts_with("读取 mcp-settings.json 失败：")) << folder.error();
  // Removes the directory, which would otherwise stand where later saves put the file.
  fs::remove(file());
}

// The token must never be readable by others, not even in the temporary
// file before it is renamed into place, and not after replacing a 0644 file.
TEST_F(McpSettingsFile, OwnerOnlyFromTheStart) {
  write_bytes(file(), R"({"enabled": false})");
  fs::permissions(file(), fs::perms(0644));
  std::optional<unsigned> tmp_mode;
  // The hook sees the temporary file just before the rename. If it were not called, the mode would
  // stay empty and the check below would fail.
  os::test_hooks::set_before_rename([&](const fs::path& tmp) { tmp_mode = mode_of(tmp); });
  McpSettings s;
  s.http_token = std::string(64, 'a');
  auto saved = McpSettings::save(s);
  // The hook refers to a local variable, so it has to go before the check below can end the test
  // early.
  os::test_hooks::set_before_rename(nullptr);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(tmp_mode, 0600u);
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST(McpToken, SixtyFourHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = McpSettings::generate_http_token();
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  // A set keeps one copy of equal tokens, so a size of 8 means that no two were the same.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace lorvix::mcp::consent
