/*
 * Pins the fixed values of the built context, the policy text, the version parser with its
 * ordering, and the checks on the updater's build values. Tables list accepted and refused inputs
 * side by side, and accepted versions and keys are also compared with the text they came from. Key
 * files for the updater tests come from a minisign helper in one test and are put together byte by
 * byte in the other, which allows single parts of the file to be wrong. The expectations on the
 * version and on the absent update service depend on the values this build was given.
 */
#include "app/config/built_in_config.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "tests/support/minisign_tool.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::config {
namespace {

// Keeps empty pieces, and a text without the separator comes back whole as one piece. `sep` must
// not be empty, as the position would then never advance.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = s.find(sep, at);
    out.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return out;
    at = end + sep.size();
  }
}

TEST(BuiltInConfig, MainWindowAndIdentity) {
  ApplicationContext ctx = build_context();
  // Points into ctx.config.windows, so ctx has to stay alive and its window list unchanged while
  // `main` is used.
  const WindowSpec* main = ctx.config.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Lorvix");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 820);
  EXPECT_EQ(main->min_width, 900);
  EXPECT_EQ(main->min_height, 600);
  EXPECT_TRUE(main->transparent && main->file_drop && main->create && main->visible && main->focus);
  EXPECT_FALSE(main->fullscreen || main->maximized || main->always_on_top || main->skip_taskbar);
  EXPECT_EQ(ctx.config.windows.size(), 1u);

  EXPECT_EQ(ctx.package.name, "Lorvix");
  EXPECT_EQ(ctx.package.executable_name, "lorvix-local");
  // These two follow the package version, so raising the minor number or the pre-release means
  // changing them too.
  EXPECT_EQ(ctx.package.version.pre, "594");
  EXPECT_EQ(ctx.package.version.minor, 7u);
  EXPECT_TRUE(ctx.package.description.starts_with("Lorvix 桌面客户端（"));
  EXPECT_TRUE(ctx.package.description.ends_with("）"));
  EXPECT_EQ(ctx.config.deep_link_schemes(), std::vector<std::string>{"lorvix"});
  EXPECT_EQ(ctx.config.asset_scope.allow, (std::vector<std::string>{"$APPCACHE/**", "$APPDATA/**"}));
  EXPECT_TRUE(ctx.config.asset_scope.deny.empty());

  EXPECT_EQ(ctx.default_icon.width, 32u);
  EXPECT_EQ(ctx.default_icon.height, 32u);
  ASSERT_EQ(ctx.default_icon.rgba.size(), 4096u);
  // Row 16, column 16, fourth byte of the pixel: 4 × 528 + 3 = 2115. The size assertion above
  // keeps this index within the buffer.
  EXPECT_EQ(ctx.default_icon.rgba[4 * (16 * 32 + 16) + 3], 255);  // the middle is opaque
}

TEST(BuiltInConfig, PolicyHasTwelveDirectivesInOrder) {
  auto directives = split(content_security_policy(), "; ");
  // The count must be right before the fixed indexes below are used, so a wrong one stops the
  // test.
  ASSERT_EQ(directives.size(), 12u);
  const char* names[] = {"default-src", "script-src", "style-src",   "img-src",   "media-src", "font-src",
                         "worker-src",  "connect-src", "frame-src", "object-src", "base-uri",  "form-action"};
  // The added space makes the whole name match, so a longer name that merely begins with
  // "script-src" would not pass.
  for (std::size_t i = 0; i < 12; ++i) EXPECT_TRUE(directives[i].starts_with(std::string(names[i]) + " ")) << directives[i];
  // The players load from the local media server.
  EXPECT_TRUE(directives[4].ends_with(" http://127.0.0.1:*")) << directives[4];
  EXPECT_EQ(directives[1], "script-src 'self'");
  EXPECT_EQ(directives[3], std::string("img-src 'self' asset: http://asset.localhost https://asset.localhost data: blob: ") +
                               std::string(kMessagingImageHost));
  EXPECT_EQ(directives[8],
            "frame-src 'self' asset: http://asset.localhost https://asset.localhost plugin-panel: "
            "http://plugin-panel.localhost https://plugin-panel.localhost");
  EXPECT_EQ(directives[9], "object-src 'none'");
}

TEST(SemVer, Parses) {
  struct Case {
    const char* text;
    bool ok;
  };
  // "1.2" lacks a second dot, "01.2.3" has a leading zero, "1.2.3-" has nothing after the hyphen,
  // and "1.2.3-a..b" contains an empty identifier.
  const Case cases[] = {{"0.7.0-594", true}, {"1.2.3", true}, {"1.2.3-rc.1+b.5", true}, {"1.2", false},
                        {"01.2.3", false},   {"1.2.3-", false}, {"1.2.3-a..b", false}, {"a.b.c", false}};
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(to_string(*v), c.text);  // the text it was read from
    }
  }
}

TEST(SemVer, Precedence) {
  // Each version ranks above the next one.
  const char* ranked[] = {"1.0.0",      "0.7.1-1",     "0.7.0+b.9",  "0.7.0-rc.10", "0.7.0-rc.2",
                          "0.7.0-rc",   "0.7.0-beta",  "0.7.0-1000", "0.7.0-594",   "0.7.0-593",
                          "0.7.0-99.a", "0.7.0-99",    "0.6.99"};
  // Comparing neighbours is enough to pin the whole list, and each pair covers one rule: "rc.10"
  // beats "rc.2" by number, "beta" beats "1000" because words rank above numbers, and "99.a" beats
  // "99" by having more identifiers.
  for (std::size_t i = 0; i + 1 < std::size(ranked); ++i) {
    // Dereferenced without a check, so each text in the list must be a valid version.
    auto hi = *parse_semver(ranked[i]), lo = *parse_semver(ranked[i + 1]);
    EXPECT_TRUE(precedence(hi, lo) > 0) << ranked[i] << " > " << ranked[i + 1];
    EXPECT_TRUE(precedence(lo, hi) < 0) << ranked[i + 1] << " < " << ranked[i];
  }
  EXPECT_TRUE(precedence(*parse_semver("0.7.0-594+a"), *parse_semver("0.7.0-594+b")) == 0);  // the build part is ignored
}

TEST(UpdaterSettings, FromBuildValues) {
  // Declared before the key made from its path, so the directory object is destroyed after it.
  test_support::TempDir dir;
  test_support::MinisignKey key(dir.path(), "k");
  ASSERT_TRUE(key.ok());
  const std::string pub = key.pubkey_base64();
  const std::string a = "https://updates.example/nightly-v2/latest.json", b = "https://dl.example/nightly-v2/latest.json";
  struct Case {
    std::string endpoints, pubkey;
    bool loopback_http, ok;
  };
  const Case cases[] = {
      {"", "", false, true},
      {a + "," + b, pub, false, true},
      {a, pub, false, false},                                           // one host only
      {a + "," + b + "," + a, pub, false, false},                       // three
      {a + "," + b, "", false, false},                                  // no key
      {a + "," + b, pub.substr(4), false, false},                       // cut key
      {a + ",http://dl.example/nightly-v2/latest.json", pub, false, false},  // plain http
      {a + ",https://dl.example/latest.json", pub, false, false},      // other path
      {a + ",http://127.0.0.1:8080/nightly-v2/latest.json", pub, false, false},
      {a + ",http://127.0.0.1:8080/nightly-v2/latest.json", pub, true, true},
      {a + ",http://10.0.0.1:8080/nightly-v2/latest.json", pub, true, false},
  };
  for (const auto& c : cases) {
    auto s = parse_updater_settings(c.endpoints, c.pubkey, c.loopback_http);
    // A failure prints the key's length, enough to tell the cases apart without the long text.
    EXPECT_EQ(s.has_value(), c.ok) << c.endpoints << " / " << c.pubkey.size();
    // The case with both values empty succeeds but has no URLs or key to compare.
    if (s && !c.endpoints.empty()) {
      EXPECT_EQ(s->endpoints.size(), 2u);
      EXPECT_EQ(s->endpoints[0], a);
      EXPECT_EQ(s->pubkey, pub);
    }
  }
  // This build names no service: the settings are there, and empty.
  ApplicationContext ctx = build_context();
  // The entry must exist even without a service, which a call to updater() alone could not show,
  // as it returns empty settings in both situations.
  ASSERT_TRUE(ctx.config.plugins.contains("updater"));
  EXPECT_FALSE(ctx.config.updater().configured());
}

// A key file as minisign writes it: the key id in the comment without leading
// zeros, then "Ed", the id (little-endian) and the 32 key bytes.
std::string key_file(std::uint64_t id, std::string_view algorithm = "Ed") {
  // Two algorithm bytes, eight of id and 32 of key make 42 bytes, which encode to 56 characters
  // without padding.
  std::string raw(algorithm);
  // Lowest byte first: for 0xA1B2C3D4E5F60718 the first byte written is 0x18 and the last 0xA1.
  for (int i = 0; i < 8; ++i) raw += static_cast<char>((id >> (8 * i)) & 0xff);
  raw += std::string(32, '\x5a');
  // {:X} drops leading zeros, so an id whose top byte is zero prints at most 14 digits instead of
  // 16 and the file gets shorter.
  return fmt::format("untrusted comment: minisign public key {:X}\n{}\n", id, base64::encode(raw));
}

TEST(UpdaterSettings, KeyFilesByTheirForm) {
  // Both URLs are valid, so the key alone decides each case below.
  const std::string endpoints = "https://updates.example/nightly-v2/latest.json,https://dl.example/nightly-v2/latest.json";
  const std::string full = base64::encode(key_file(0xA1B2C3D4E5F60718));
  const std::string short_id = base64::encode(key_file(0x00B2C3D4E5F60718));
  ASSERT_EQ(full.size(), 152u);
  ASSERT_LT(short_id.size(), 152u);
  struct Case {
    const char* name;
    std::string pubkey;
    bool ok;
  };
  // Each refused key breaks one thing. Cutting 8 characters shortens the key line inside the file,
  // "not base64!" replaces the first 11 characters with text outside the alphabet, and skipping 39
  // + 17 characters removes the comment line with its 16 digits and newline.
  const Case cases[] = {
      {"152 characters", full, true},
      {"a key id with a leading zero byte", short_id, true},
      {"truncated", full.substr(0, full.size() - 8), false},
      {"bad base64", "not base64!" + full.substr(11), false},
      {"key line not base64", base64::encode("untrusted comment: k\nRWQ*\n"), false},
      {"no comment line", base64::encode(key_file(0xA1B2C3D4E5F60718).substr(39 + 17)), false},
      {"hashed-signature algorithm bytes", base64::encode(key_file(0xA1B2C3D4E5F60718, "ED")), false},
      {"other algorithm bytes", base64::encode(key_file(0xA1B2C3D4E5F60718, "Xy")), false},
  };
  for (const auto& c : cases) {
    auto s = parse_updater_settings(endpoints, c.pubkey);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (s) {
      EXPECT_EQ(s->pubkey, c.pubkey) << c.name;
    } else {
      // The exact message shows that the key check refused the value, not one of the endpoint
      // checks before it.
      EXPECT_EQ(s.error(), "updater key: base64 text of a minisign public key file") << c.name;
    }
  }
}

}  // namespace
}  // namespace lorvix::config
