// The account picture against the identity fake's avatar origin: the data
// URL and media-type rules, https only, the guarded agent refusing an
// internal host, the size bounds, the one-file cache, and the signed-out
// case that touches neither keychain nor network.
#include "app/auth/avatar.hpp"

#include <gtest/gtest.h>

#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/identity_fake.hpp"
#include "app/base/net/testing/test_http_server.hpp"
#include "app/logging/sink.hpp"
#include "core/base/sha256.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::avatar {
namespace {

using auth::testing::Endpoint;
using auth::testing::IdentityFake;
using auth::testing::ScriptedKeychain;
namespace fs = std::filesystem;

TEST(AvatarDataUrl, MediaTypeByExtension) {
  EXPECT_EQ(to_data_url("jpg", "ab"), "data:image/jpeg;base64,YWI=");
  EXPECT_EQ(to_data_url("png", ""), "data:image/png;base64,");
  EXPECT_EQ(to_data_url("gif", "\xff"), "data:image/gif;base64,/w==");
  EXPECT_EQ(to_data_url("webp", "x"), "data:image/webp;base64,eA==");
  for (const char* other : {"PNG", "jpeg", "svg", ""})
    EXPECT_TRUE(to_data_url(other, "x").starts_with("data:application/octet-stream;base64,")) << other;
}

TEST(AvatarDataUrl, ContentTypes) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"image/PNG; charset=utf-8", "png"}, {" image/jpeg ", "jpg"}, {"image/jpg", "jpg"},
      {"image/gif", "gif"},                {"image/webp;q=1", "webp"}, {"image/svg+xml", std::nullopt},
      {"", std::nullopt},                  {"image/png\x01", std::nullopt}, {"image/png\t", "png"},
      {"text/html", std::nullopt},
  };
  for (auto [type, ext] : cases) EXPECT_EQ(extension_for(type), ext) << type;
  EXPECT_EQ(cache_key("u", "https://x/a.png"), sha256::hex("u\nhttps://x/a.png"));
}

class Avatar : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  auth::testing::AccountScope scope{keychain};
  IdentityFake idp;
  test_support::TempDir cache;
  fs::path dir() const { return cache / "avatar"; }

  void signed_in_with_picture(std::optional<std::string> picture) {
    auth::testing::User u{.sub = "u-1", .email = std::nullopt, .name = std::nullopt, .picture = std::move(picture)};
    scope.store({"a", "r", idp.id_token(u)});
  }
  Result<std::optional<std::string>, AppError> get() { return get_avatar(cache.path()); }
  std::optional<std::string> picture() {
    auto r = get();
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : std::nullopt;
  }
};

TEST_F(Avatar, FetchedOnceThenServedFromTheOneCachedFile) {
  idp.set_avatar("me.png", "PNGDATA", "image/PNG; charset=binary");
  signed_in_with_picture(IdentityFake::avatar_url("me.png"));
  test_support::write_bytes(dir() / "older.jpg", "old");
  test_support::write_bytes(dir() / ".stray.tmp", "x");
  EXPECT_EQ(picture(), to_data_url("png", "PNGDATA"));
  const std::string key = cache_key("u-1", IdentityFake::avatar_url("me.png"));
  EXPECT_EQ(test_support::names_in(dir()), std::vector<std::string>{key + ".png"});
  EXPECT_EQ(picture(), to_data_url("png", "PNGDATA"));
  EXPECT_EQ(idp.count(Endpoint::avatar), 1u);

  // An empty cached file is skipped; the next one found is answered.
  test_support::write_bytes(dir() / (key + ".png"), "");
  test_support::write_bytes(dir() / (key + ".jpg"), "JPG");
  EXPECT_EQ(picture(), to_data_url("jpg", "JPG"));
  EXPECT_EQ(idp.count(Endpoint::avatar), 1u);
}

TEST_F(Avatar, OnlyHttpsPicturesAreFetchedWhateverTheLetterCase) {
  idp.set_avatar("a.gif", "GIF", "image/gif");
  signed_in_with_picture("http" + IdentityFake::avatar_url("a.gif").substr(5));
  EXPECT_EQ(picture(), std::nullopt);
  signed_in_with_picture("");
  EXPECT_EQ(picture(), std::nullopt);
  signed_in_with_picture("not a url");
  EXPECT_EQ(picture(), std::nullopt);
  signed_in_with_picture(std::nullopt);
  EXPECT_EQ(picture(), std::nullopt);
  EXPECT_EQ(idp.count(Endpoint::avatar), 0u);
  signed_in_with_picture("HTTPS" + IdentityFake::avatar_url("a.gif").substr(5));
  EXPECT_EQ(picture(), to_data_url("gif", "GIF"));
}

TEST_F(Avatar, DownloadFailuresGiveNoneAndAWarning) {
  test_http_server::Server internal([](const auto&) { return test_http_server::Response::text("x"); });
  struct Case {
    std::string name, bytes, type;
    std::string url;
    std::string reason;
  };
  const std::string big(kMaxBytes, 'b');
  const Case cases[] = {
      {"missing", "", "", IdentityFake::avatar_url("nope.png"), "HTTP 404"},
      {"a.svg", "<svg/>", "image/svg+xml", "", "响应不是受支持的图片类型"},
      {"empty.png", "", "image/png", "", "图片为空或超过大小上限"},
      {"over.png", big + "x", "image/png", "", "图片为空或超过大小上限"},
      {"far-over.png", big + "xx", "image/png", "", "读取响应体失败"},
      {"", "", "", "https://127.0.0.1:" + std::to_string(internal.port()) + "/a.png", "请求失败（网络或协议错误）"},
  };
  for (const auto& c : cases) {
    if (c.name != "missing" && !c.name.empty()) idp.set_avatar(c.name, c.bytes, c.type);
    signed_in_with_picture(c.url.empty() ? IdentityFake::avatar_url(c.name) : c.url);
    logging::sink::ScopedCapture logs;
    EXPECT_EQ(picture(), std::nullopt) << c.reason;
    bool warned = false;
    for (const auto& e : logs.entries()) warned |= e.level == "warn" && e.msg == "[avatar] 头像拉取失败：" + c.reason;
    EXPECT_TRUE(warned) << c.reason;
  }
  EXPECT_EQ(internal.requests(), 0u);
  EXPECT_FALSE(fs::exists(dir()));
  // Exactly the upper bound is accepted.
  idp.set_avatar("max.webp", big, "image/webp");
  signed_in_with_picture(IdentityFake::avatar_url("max.webp"));
  EXPECT_EQ(picture(), to_data_url("webp", big));
}

TEST_F(Avatar, SignedOutTouchesNothingAndErrorsAreTheKeychainsAndTheTokens) {
  signed_in_with_picture(IdentityFake::avatar_url("x.png"));
  const std::size_t calls = keychain->calls().size();
  auth::CREDENTIALS_CLEARED.store(true);
  EXPECT_EQ(picture(), std::nullopt);
  EXPECT_EQ(keychain->calls().size(), calls);
  EXPECT_EQ(idp.count(Endpoint::jwks), 0u);
  auth::testing::reset_cleared_mark();

  // Without a cache directory: none, after the token was checked.
  auto no_cache = get_avatar(std::nullopt);
  ASSERT_TRUE(no_cache);
  EXPECT_EQ(*no_cache, std::nullopt);
  EXPECT_EQ(idp.count(Endpoint::avatar), 0u);

  scope.store({"a", "r", "broken"});
  auto bad = get();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "E-EXT-LOGTO-PARSE");
  keychain->fail(ScriptedKeychain::Op::get, "id", "locked");
  auto locked = get();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().to_json()["detail"], "locked");
}

}  // namespace
}  // namespace lorvix::avatar
