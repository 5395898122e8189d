// Identity-token verification against the identity fake's published keys:
// the algorithms (accepted, refused before any fetch, unsupported), the key
// look-up (one fetch for an unknown kid, staleness on the manual clock, a
// rotation), the key-set failures, and the claim rules.
#include "app/auth/id_token.hpp"

#include <gtest/gtest.h>

#include "app/auth/cloud_api.hpp"
#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/identity_fake.hpp"
#include "app/base/os/clock.hpp"

namespace lorvix::oauth {
namespace {

using auth::testing::Endpoint;
using auth::testing::Fault;
using auth::testing::IdentityFake;
using nlohmann::ordered_json;
using Kind = LogtoError::Kind;
using namespace std::chrono_literals;

// Each test gets a new fixture, so the fetch count starts at zero and no keys carry over from the
// test before.
class IdToken : public ::testing::Test {
 protected:
  auth::testing::AccountScope scope;  // an empty key-set cache
  IdentityFake idp;
  // Without a picture, so the tests can also see an absent optional claim come out as nullopt.
  const auth::testing::User user{.sub = "u-42", .email = "li@example.com", .name = "李老师", .picture = std::nullopt};

  ordered_json header(std::string_view alg, std::string_view kid) const {
    return ordered_json{{"alg", std::string(alg)}, {"typ", "JWT"}, {"kid", std::string(kid)}};
  }
  ordered_json claims() const { return idp.standard_claims(user); }
  Result<SessionInfo, LogtoError> check(const std::string& token) const {
    return decode_id_token_claims(logto_config(), token);
  }
  std::size_t fetches() const { return idp.count(Endpoint::jwks); }
};

// The detail is compared by its start only, because its tail often carries a reason from a lower
// layer; an empty prefix accepts any detail and leaves the kind as the check. The ASSERT ends this
// helper, not the calling test, and keeps r.error() from being read on a success.
void expect_failure(const Result<SessionInfo, LogtoError>& r, Kind kind, std::string_view detail_prefix) {
  ASSERT_FALSE(r) << "verified: " << r->sub;
  EXPECT_EQ(r.error().kind, kind) << r.error().to_string();
  EXPECT_TRUE(r.error().detail.starts_with(detail_prefix)) << r.error().detail;
}

TEST_F(IdToken, RsaAndEcSignaturesVerifyAndGiveTheIdentity) {
  // Covers every algorithm that accepted() lets through, each with a key of the fitting family;
  // the three RSA variants share one key and differ in the digest.
  const std::pair<const char*, const char*> signed_by[] = {
      {"RS256", "rsa-1"}, {"RS384", "rsa-1"}, {"RS512", "rsa-1"}, {"ES256", "ec-1"}, {"ES384", "ec384-1"}};
  for (auto [alg, kid] : signed_by) {
    auto r = check(idp.mint(header(alg, kid), claims(), kid));
    ASSERT_TRUE(r) << alg << ": " << r.error().to_string();
    EXPECT_EQ(r->sub, "u-42");
    EXPECT_EQ(r->email, "li@example.com");
    EXPECT_EQ(r->name, "李老师");
    EXPECT_FALSE(r->picture);
  }
  EXPECT_EQ(fetches(), 1u);  // the key set was fetched once for all of them
}

TEST_F(IdToken, OnlyAsymmetricAlgorithmsAndNoFetchForTheRefusedOnes) {
  // These names are known to read_header and are refused by accepted(), so the name stands in the
  // middle of the message. The kid is a published one, which leaves the algorithm as the reason
  // for the refusal.
  for (const char* alg : {"HS256", "HS384", "HS512", "PS256", "PS384", "PS512", "EdDSA"}) {
    auto r = check(IdentityFake::mint_with_signature(header(alg, "rsa-1"), claims(), "sig"));
    expect_failure(r, Kind::Signature, std::string("不支持的签名算法：") + alg + "（仅接受 RSA/EC 非对称签名算法）");
  }
  // These names are not in the table of jwt.cpp, so read_header itself refuses them and its reason
  // comes at the end of the message.
  for (const char* alg : {"ES512", "none"}) {
    auto r = check(IdentityFake::mint_with_signature(header(alg, "rsa-1"), claims(), "sig"));
    expect_failure(r, Kind::Signature, "不支持的签名算法（仅接受 RSA/EC 非对称签名算法）：");
  }
  expect_failure(check(IdentityFake::mint_with_signature({{"alg", "RS256"}}, claims(), "sig")), Kind::Signature,
                 "id_token header 缺 kid");
  // In order: one dot, no dot, a header that is not Base64url, and a header that decodes but lacks
  // a required member.
  for (std::string bad : {"only.one", "nodots", "!!.a.b", "e30.a.b" /* {} without alg */}) {
    expect_failure(check(bad), Kind::Parse, "id_token header 解析失败：");
  }
  // Every refusal above came before the key look-up.
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(IdToken, AnUnknownKidCostsOneFetchAndTheCacheKeepsWhatCame) {
  ASSERT_TRUE(check(idp.id_token(user)));
  ASSERT_EQ(fetches(), 1u);
  const auto first = jwks::testing::cache_copy();
  ASSERT_TRUE(first);
  os::testing::ManualClock clock;
  // Moves the clock so that the second entry gets a later fetched_at than the first; at 10 s the
  // first entry is still fresh, so the fetch below is due to the kid alone.
  clock.advance(10s);
  // The signature is made with a real key, but the look-up goes by the kid in the header and fails
  // before the signature is checked.
  expect_failure(check(idp.mint(header("RS256", "zz"), claims(), "rsa-1")), Kind::Jwks, "JWKS 中未找到 kid=zz 对应公钥");
  EXPECT_EQ(fetches(), 2u);
  const auto second = jwks::testing::cache_copy();
  ASSERT_TRUE(second);
  // The set was stored although the check that fetched it failed.
  EXPECT_EQ(second->keys.size(), 3u);
  EXPECT_GT(second->fetched_at, first->fetched_at);
  // Fresh and holding the kid: no fetch.
  ASSERT_TRUE(check(idp.id_token(user)));
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(IdToken, AnEntry3000SecondsOldIsStale) {
  // Set up before the first check, so that fetched_at is already taken from the manual clock.
  os::testing::ManualClock clock;
  const std::string token = idp.id_token(user);
  ASSERT_TRUE(check(token));
  clock.advance(2999s);
  ASSERT_TRUE(check(token));
  EXPECT_EQ(fetches(), 1u);
  // Now exactly 3000 s old. The age must be below the limit, so 2999 s passed without a fetch and
  // this one fetches.
  clock.advance(1s);
  ASSERT_TRUE(check(token));
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(IdToken, ARotationIsPickedUpByTheNewKid) {
  const std::string old_token = idp.id_token(user);
  ASSERT_TRUE(check(old_token));
  idp.rotate_keys();
  ASSERT_EQ(idp.current_kid(), "rsa-2");
  // The cached set is still fresh but does not hold rsa-2, and that alone causes the second fetch.
  auto fresh = check(idp.id_token(user));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fetches(), 2u);
  // The old key is gone from the service: its token fails after one more look.
  expect_failure(check(old_token), Kind::Jwks, "JWKS 中未找到 kid=rsa-1");
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(IdToken, KeySetFailures) {
  const std::string token = idp.id_token(user);
  ASSERT_TRUE(check(token));
  os::testing::ManualClock clock;
  struct Case {
    Fault fault;
    Kind kind;
    std::string detail;
    bool emptied;
  };
  // The rows run in order on one cache. An unknown kty in a single key fails the whole set, as the
  // XYZ row shows. The last column tells whether the cache is empty afterwards: just the 400 and
  // 401 rows clear it, the others leave the stale entry where it was.
  const Case cases[] = {
      {Fault::answer(500, "oops"), Kind::Server, "", false},
      {Fault::answer(404, ""), Kind::Unknown, "HTTP 404", false},
      {Fault::answer(200, "<html>"), Kind::Parse, "JWKS 响应 JSON 解析失败：", false},
      {Fault::answer(200, R"({"keys":[{"kty":"XYZ","kid":"k"}]})"), Kind::Parse, "JWKS 响应 JSON 解析失败：", false},
      {Fault::answer(200, R"({"nokeys":[]})"), Kind::Parse, "JWKS 响应 JSON 解析失败：", false},
      {Fault::dropped(), Kind::Network, "", false},
      {Fault::answer(400, ""), Kind::Jwks, "JWKS 端点返 401，缓存已清空", true},
      {Fault::answer(401, ""), Kind::Jwks, "JWKS 端点返 401，缓存已清空", true},
  };
  for (const auto& c : cases) {
    clock.advance(3000s);  // stale: the check fetches
    idp.fault(Endpoint::jwks, c.fault);
    expect_failure(check(token), c.kind, c.detail);
    EXPECT_EQ(!jwks::testing::cache_copy(), c.emptied) << c.detail;
    if (c.emptied) {
      // This also refills the cache, so that the 401 row after the 400 row starts with an entry
      // that can be cleared.
      ASSERT_TRUE(check(token));  // the next check fetches again
    }
  }
}

TEST_F(IdToken, KeysThatMakeNoVerificationKey) {
  // The three bad keys have all the members their kty needs, so the set parses and is cached; they
  // fail later, when to_verifying_key is asked for one of them.
  auto jwks = idp.jwks();
  ordered_json broken = jwks["keys"][0];
  broken["kid"] = "bad-n";
  broken["n"] = "AA";
  ordered_json short_ec = jwks["keys"][1];
  short_ec["kid"] = "bad-ec";
  // Four characters decode to 3 bytes, where a P-256 coordinate must have 32.
  short_ec["x"] = "AAAA";
  ordered_json off_curve = jwks["keys"][1];
  off_curve["kid"] = "off-curve";
  // Has the right length, so it gets past the size check and is refused by OpenSSL's public-key
  // check.
  off_curve["y"] = off_curve["x"];
  for (const auto& k : {broken, short_ec, off_curve}) jwks["keys"].push_back(k);
  idp.fault(Endpoint::jwks, Fault::answer(200, jwks.dump()));
  expect_failure(check(idp.mint(header("RS256", "bad-n"), claims(), "rsa-1")), Kind::Parse, "JWK 解析为解码公钥失败：");
  // From the fresh cache now; still refused, and no new fetch for it.
  expect_failure(check(idp.mint(header("ES256", "bad-ec"), claims(), "ec-1")), Kind::Parse, "JWK 解析为解码公钥失败：");
  expect_failure(check(idp.mint(header("ES256", "off-curve"), claims(), "ec-1")), Kind::Parse, "JWK 解析为解码公钥失败：");
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(IdToken, SignatureAndKeyFit) {
  const std::string good = idp.id_token(user);
  std::string tampered = good;
  // Changes one payload character. The signature covers the encoded text and is checked before the
  // payload is decoded, so the failure is a Signature one whatever the payload now reads as.
  tampered[tampered.find('.') + 5] ^= 1;
  expect_failure(check(tampered), Kind::Signature, "JWT 签名/算法校验失败：");
  // A signature that decodes well but has just 3 bytes, so it reaches the RSA check and fails
  // there.
  std::string cut = good.substr(0, good.rfind('.') + 1) + "AAAA";
  expect_failure(check(cut), Kind::Signature, "JWT 签名/算法校验失败：");
  // ES256 named, an RSA key under the kid: the key does not fit.
  expect_failure(check(idp.mint(header("ES256", "rsa-1"), claims(), "rsa-1")), Kind::Signature,
                 "JWT 签名/算法校验失败：");
  // Both are EC, but ec-1 is a P-256 key and ES384 wants P-384.
  expect_failure(check(idp.mint(header("ES384", "ec-1"), claims(), "ec-1")), Kind::Signature, "JWT 签名/算法校验失败：");
  // The signature part is decoded before anything is verified, so bad Base64url gives Parse and
  // not Signature.
  expect_failure(check(good.substr(0, good.rfind('.') + 1) + "a=="), Kind::Parse, "JWT 解码失败：");
}

TEST_F(IdToken, ClaimRules) {
  const std::int64_t now = static_cast<std::int64_t>(os::now_secs());
  // Edits the claims before signing, so the signature is good and the outcome depends on the claim
  // rules alone.
  auto with = [&](std::function<void(ordered_json&)> edit) {
    ordered_json c = claims();
    edit(c);
    return check(idp.mint(header("RS256", "rsa-1"), c, "rsa-1"));
  };
  EXPECT_TRUE(with([&](ordered_json& c) { c["exp"] = now - 86400; }));  // expiry is not compared
  // 30 s ahead lies within the leeway of 60 s; the 120 s in the table below does not.
  EXPECT_TRUE(with([&](ordered_json& c) { c["nbf"] = now + 30; }));
  // One matching member of the array is enough.
  EXPECT_TRUE(with([&](ordered_json& c) { c["aud"] = ordered_json::array({"other", std::string(cloud_api::kClientId)}); }));
  auto bare = with([&](ordered_json& c) {
    c.erase("email");
    c.erase("name");
  });
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->email || bare->name || bare->picture);

  struct Case {
    std::function<void(ordered_json&)> edit;
    Kind kind;
    std::string detail;
  };
  // A claim of the wrong type counts as missing, as with aud 7 and exp "soon". The sub and email
  // rows pass verify and fail when the identity is read, hence Parse.
  const Case cases[] = {
      {[](ordered_json& c) { c.erase("exp"); }, Kind::Signature, "id_token 缺必填 claim：exp"},
      {[](ordered_json& c) { c.erase("iss"); }, Kind::Signature, "id_token 缺必填 claim：iss"},
      {[](ordered_json& c) { c["aud"] = 7; }, Kind::Signature, "id_token 缺必填 claim：aud"},
      {[](ordered_json& c) { c["exp"] = "soon"; }, Kind::Signature, "id_token 缺必填 claim：exp"},
      {[&](ordered_json& c) { c["nbf"] = now + 120; }, Kind::Signature, "JWT claims 校验失败："},
      {[](ordered_json& c) { c["iss"] = "https://elsewhere/oidc"; }, Kind::Signature, "JWT claims 校验失败："},
      {[](ordered_json& c) { c["aud"] = ordered_json::array({"other"}); }, Kind::Signature, "JWT claims 校验失败："},
      {[](ordered_json& c) { c.erase("sub"); }, Kind::Parse, "JWT 解码失败："},
      {[](ordered_json& c) { c["email"] = 5; }, Kind::Parse, "JWT 解码失败："},
  };
  for (const auto& c : cases) expect_failure(with(c.edit), c.kind, c.detail);
  // Correctly signed, so it gets as far as the test that the payload is an object.
  const std::string not_object = idp.mint(header("RS256", "rsa-1"), ordered_json::array({1}), "rsa-1");
  expect_failure(check(not_object), Kind::Parse, "JWT 解码失败：");
}

}  // namespace
}  // namespace lorvix::oauth
