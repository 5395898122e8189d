// Object-store signing and upload: HMAC-SHA1 against RFC 2202, the encoding,
// the signature against the vendor's own Node SDK for a table of keys, tokens
// and times, and put_object against the fake store (which recomputes the
// signature with the secret it issued), with the refusals before sending and
// the mapping of the store's failures.
#include "app/cloud_sync/cos.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/resource_dirs.hpp"
#include "app/cloud_sync/media_push.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "app/cloud_sync/testing/sync_fake.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::cloud_sync::cos {
namespace {

using testing::Fault;
using testing::Op;
using testing::SyncFake;

std::string repeat(unsigned char byte, std::size_t n) { return std::string(n, static_cast<char>(byte)); }

// The raw 20 bytes, unlike the hexadecimal text the signing code works with, because HMAC replaces
// an overlong key by its raw hash.
std::string sha1_bytes(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(d.data()), n);
}

TEST(CosSigning, HmacSha1HoldsRfc2202) {
  std::string key4;
  // Builds the 25-byte key 0x01 to 0x19.
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  struct Case {
    std::string key, data, digest;
  };
  for (const Case& c : std::vector<Case>{
           {repeat(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
           {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
           {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
           {key4, repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
           {repeat(0x0c, 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
           {repeat(0xaa, 80), "Test Using Larger Than Block-Size Key - Hash Key First",
            "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
           {repeat(0xaa, 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
            "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
       }) {
    EXPECT_EQ(hmac_sha1_hex(c.key, c.data), c.digest);
  }
  // A key of one block is used as it is; one byte more and it is hashed first.
  const std::string k64 = repeat('k', 64), k65 = repeat('k', 65);
  // Passing the key's own hash as the key tells the two paths apart: at 64 bytes the digests
  // differ, at 65 they must be equal.
  EXPECT_NE(hmac_sha1_hex(k64, "m"), hmac_sha1_hex(sha1_bytes(k64), "m"));
  EXPECT_EQ(hmac_sha1_hex(k65, "m"), hmac_sha1_hex(sha1_bytes(k65), "m"));
  // An empty key and message still give a full digest.
  EXPECT_EQ(hmac_sha1_hex("", "").size(), 40u);
}

TEST(CosSigning, CamSafeEncoding) {
  EXPECT_EQ(cam_safe_encode("AZaz09-._~"), "AZaz09-._~");
  // The two UTF-8 bytes of é are escaped separately, as %C3%A9, and the slash is escaped like
  // other punctuation.
  EXPECT_EQ(cam_safe_encode("a b/c+d=é!*'()"), "a%20b%2Fc%2Bd%3D%C3%A9%21%2A%27%28%29");
  // Control bytes and bytes above 0x7F come out as exactly two digits.
  EXPECT_EQ(cam_safe_encode("\x01\xff"), "%01%FF");
}

// A table of credentials, tokens, keys and times, signed by us and by the
// vendor's SDK on the project's Node with its clock fixed.
TEST(CosSigning, MatchesTheVendorsNodeSdk) {
  const auto node = resource_dirs::node_binary();
  const std::filesystem::path script = std::filesystem::path(LORVIX_SOURCE_DIR) / "tests/cos-sdk/sign.mjs";
  ASSERT_TRUE(std::filesystem::exists(node)) << "the project's Node is missing (scripts/setup): " << node;
  ASSERT_TRUE(std::filesystem::exists(script.parent_path() / "node_modules/cos-nodejs-sdk-v5"))
      << "the vendor's SDK is missing (scripts/setup)";

  struct Case {
    StsCredentials c;
    std::string key;
    std::int64_t now;
  };
  // The rows cover the edges of signing: Base64 characters in id and token, an empty token,
  // non-ASCII secret, token and key, a 400-byte token, and secrets of 64 and 65 bytes on either
  // side of the HMAC block size. The third row signs at time 0, so its range starts at -1.
  const std::vector<Case> table = {
      {{"AKIDexample", "secretKey", "token", 1700000600, "bucket-1250000000", "ap-shanghai"}, "media/lib/aaaaaaaaaaaa.png", 1700000000},
      {{"AKID+/=", "k", "tok+en/with=padding==", 1700000001, "b-1", "ap-guangzhou"}, "a/b/c", 1700000000},
      {{"AKID", std::string(65, 's'), "", 2, "b", "na-ashburn"}, "x", 0},
      {{"AKID", "密钥", "令牌 with space", 4102444800, "bucket", "ap-beijing"}, "media/题库/hash", 1},
      {{"id", repeat('K', 64), std::string(400, 't'), 1700003600, "long-bucket-name-1250000000", "eu-frankfurt"},
       "deep/key/with.dots.and-dashes_~", 1700000000},
  };
  nlohmann::json cases = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const Case& t : table) {
    auto signed_put = sign_put(t.c, t.key, t.now);
    ASSERT_TRUE(signed_put) << t.key;
    ours.push_back(*signed_put);
    // The script gets the host and the validity range ready-made, so both sides sign the same
    // inputs. The range is worked out here from now - 1, apart from sign_put.
    cases.push_back({{"secretId", t.c.tmp_secret_id},
                     {"secretKey", t.c.tmp_secret_key},
                     {"token", t.c.token},
                     {"host", bucket_host(t.c)},
                     {"key", t.key},
                     {"keyTime", fmt::format("{};{}", t.now - 1, t.c.expired_time)}});
  }
  // The whole table goes to Node as one JSON text and returns as an array in the same order, so a
  // single process serves all rows.
  auto run = lorvix::testing::run_process(node, {script.string()}, {}, script.parent_path(), cases.dump());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto theirs = nlohmann::json::parse(run.out);
  // Checked before the loop, which indexes both lists by the same position.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << table[i].key;
}

TEST(CosSigning, ValidityRunsFromASecondBeforeNowToTheExpiry) {
  StsCredentials c{"AK", "sk", "t+/", 1000, "b", "r"};
  // The last second that still signs: the start is 999, just below the expiry of 1000.
  auto at_expiry = sign_put(c, "k", 1000);
  ASSERT_TRUE(at_expiry);
  EXPECT_NE(at_expiry->find("&q-sign-time=999;1000&q-key-time=999;1000&q-header-list=host;x-cos-security-token&"),
            std::string::npos)
      << *at_expiry;
  // 1001 is the first refused second, since its start of 1000 equals the expiry; 5000 lies well
  // past it.
  for (std::int64_t now : {1001, 5000}) {
    auto late = sign_put(c, "k", now);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), kSyncHttp);
    const auto* x = late.error().as<error::External>();
    EXPECT_EQ(x->detail, "COS STS 凭证已过期，请重新同步");
    EXPECT_EQ(x->status, std::nullopt);
    EXPECT_FALSE(x->retryable);
  }
  // The header list names the signed headers but not their values, so another token leaves it
  // unchanged.
  c.token = "anything else";
  EXPECT_NE(sign_put(c, "k", 10)->find("q-header-list=host;x-cos-security-token&"), std::string::npos);
  EXPECT_EQ(bucket_host(c), "b.cos.r" + std::string(domain_suffix()));
}

TEST(CosSigning, OneAgentForTheProcess) {
  std::array<const http_agent::Agent*, 8> seen{};
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a fixed array, and the slots are read after the joins, so
  // the test needs no lock.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &cos_agent(); });
  for (auto& t : threads) t.join();
  for (const auto* a : seen) EXPECT_EQ(a, seen[0]);
  EXPECT_EQ(seen[0]->options().timeout, std::chrono::seconds(300));
  EXPECT_FALSE(seen[0]->options().status_as_error);
}

// An upload fixture with one library, credentials issued for it by the fake store, and a small
// file on disk. The fake and the backend read the same clock, so moving now shifts both sides of
// the signature check together.
class CosUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.seed_library("teacher", lib, "数学");
    fake.set_clock([this] { return now.load(); });
    auto sts = api.media_sts(lib);
    ASSERT_TRUE(sts) << sts.error().to_string();
    credentials = *sts;
    test_support::write_bytes(file, bytes);
  }

  // Gives the external error inside r, or an empty one when r succeeded or holds another kind, so
  // expectations can read its fields without a null check. The reference can point into r, which
  // must outlive its use.
  const error::External& ext(const Result<void, AppError>& r) {
    static const error::External none{};
    if (r) return none;
    const auto* x = r.error().as<error::External>();
    return x ? *x : none;
  }

  // Declared before the fake, whose clock hook reads it, and so destroyed after it. Atomic because
  // the hook may run on another thread than the test.
  std::atomic<std::int64_t> now{1700000000};
  SyncFake fake;
  std::string lib = "lib-1";
  api::HttpSyncApi api = fake.client(fake.issue_token("teacher"));
  StsCredentials credentials;
  test_support::TempDir dir;
  std::filesystem::path file = dir / "figure.png";
  // The eight bytes of the PNG signature and 70000 of filler, 70008 in all.
  std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(70000, 'p');
  std::string key = SyncFake::key_template("lib-1") + "aaaaaaaaaaaa.png";
  // The clock is read when the backend asks for it, so a test can move now between uploads and the
  // next signature follows.
  media_push::CosMediaBackend backend() { return media_push::CosMediaBackend(credentials, [this] { return static_cast<std::uint64_t>(now.load()); }); }
};

TEST_F(CosUpload, TheStoreAcceptsOurUploadsAndServesThem) {
  auto put = backend().put_object(key, file, "image/png");
  ASSERT_TRUE(put) << put.error().to_string();
  const auto puts = fake.requests(Op::object_put);
  ASSERT_EQ(puts.size(), 1u);
  // sign_put signs the path in this same unencoded form; escaping it on the way out would break
  // the signature.
  EXPECT_EQ(puts[0].target, "/" + key) << "the key goes unencoded, slashes and all";
  EXPECT_EQ(puts[0].header("x-cos-security-token"), credentials.token) << "the token goes as it is";
  EXPECT_EQ(puts[0].header("Content-Type"), "image/png");
  EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(fake.object(key)->bytes, bytes);

  // The address the media manifest would list serves the bytes back.
  auto got = cos_agent().call(http_agent::Request::get(fake.object_url(key)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status(), 200);
  // The read limit of 1 MiB is well above the 70008 bytes, so the body arrives whole.
  EXPECT_EQ(std::move(*got).into_reader().read_to_string(1 << 20).value(), bytes);

  // At the very second of expiry the credentials still sign.
  now = credentials.expired_time;
  EXPECT_TRUE(backend().put_object(key, file, "image/png"));
}

TEST_F(CosUpload, RefusedBeforeSending) {
  auto missing = backend().put_object(key, dir / "gone.png", "image/png");
  ASSERT_FALSE(missing);
  // A file that cannot be opened is a local command error, not an external one, and carries the
  // system's message.
  const auto* cmd = missing.error().as<error::Command>();
  ASSERT_NE(cmd, nullptr) << missing.error().to_string();
  EXPECT_EQ(cmd->code, "E-CMD-IO");
  EXPECT_EQ(cmd->message_key, kCommandMessageKey);
  EXPECT_NE(cmd->detail.find("No such file"), std::string::npos) << cmd->detail;

  // One second past the expiry puts the start exactly on it, the first value sign_put refuses.
  now = credentials.expired_time + 1;
  auto expired = backend().put_object(key, file, "image/png");
  EXPECT_EQ(ext(expired).detail, "COS STS 凭证已过期，请重新同步");
  // Neither the missing file nor the expired credentials led to a request.
  EXPECT_TRUE(fake.requests(Op::object_put).empty());
}

// What the store says of a request signed with the wrong secret or token.
TEST_F(CosUpload, TheStoreRefusesABadSignatureOrToken) {
  StsCredentials wrong = credentials;
  // The store recomputes the signature with the secret it issued, so the two no longer match.
  wrong.tmp_secret_key = "not the issued secret";
  auto r = media_push::CosMediaBackend(wrong, [this] { return static_cast<std::uint64_t>(now.load()); })
               .put_object(key, file, "image/png");
  EXPECT_EQ(ext(r).status, 403);
  EXPECT_NE(ext(r).detail.find("SignatureDoesNotMatch"), std::string::npos) << ext(r).detail;
  EXPECT_FALSE(ext(r).retryable);

  wrong = credentials;
  // The secret is right again and the forged token is signed as sent, so the signature is
  // consistent and the store objects to the token itself.
  wrong.token = "forged";
  r = media_push::CosMediaBackend(wrong, [this] { return static_cast<std::uint64_t>(now.load()); })
          .put_object(key, file, "image/png");
  EXPECT_NE(ext(r).detail.find("InvalidToken"), std::string::npos) << ext(r).detail;
  // Neither refused upload left an object behind.
  EXPECT_FALSE(fake.object(key));
}

TEST_F(CosUpload, FailuresMapToTheirErrors) {
  std::string long_body;
  // Each of these characters takes three bytes in UTF-8, so the body is 1500 bytes long.
  for (int i = 0; i < 500; ++i) long_body += "错";
  fake.fault(Op::object_put, Fault::answer(403, long_body));
  auto r = backend().put_object(key, file, "image/png");
  std::string want = "COS 上传 " + key + " 失败（HTTP 403）：";
  // The detail keeps 200 characters, here 600 bytes, and then an ellipsis; the cut counts
  // characters and so cannot split one.
  for (int i = 0; i < 200; ++i) want += "错";
  EXPECT_EQ(ext(r).detail, want + "…");
  EXPECT_EQ(ext(r).status, 403);
  EXPECT_FALSE(ext(r).retryable);

  struct Case {
    int status;
    bool retryable;
  };
  // Time-out, rate limit and the 5xx answers may be tried again; the other 4xx answers would fail
  // the same way twice.
  for (const Case& c : {Case{408, true}, Case{429, true}, Case{500, true}, Case{503, true}, Case{404, false}, Case{400, false}}) {
    fake.fault(Op::object_put, Fault::answer(c.status, "short"));
    r = backend().put_object(key, file, "image/png");
    EXPECT_EQ(r.error().code(), kSyncHttp);
    EXPECT_EQ(ext(r).status, c.status);
    EXPECT_EQ(ext(r).retryable, c.retryable) << c.status;
    // A body below the limit is quoted whole, without the ellipsis.
    EXPECT_EQ(ext(r).detail, fmt::format("COS 上传 {} 失败（HTTP {}）：short", key, c.status));
  }

  // The shared agent keeps its connections, and the transport sends again
  // once when a kept one closes unanswered: two drops fail the upload.
  Fault lost = Fault::answer(200, "");
  lost.drop = true;
  // Queued twice, one drop for the first try and one for the transport's resend.
  fake.fault(Op::object_put, lost);
  fake.fault(Op::object_put, lost);
  r = backend().put_object(key, file, "image/png");
  ASSERT_FALSE(r);
  // No answer arrived, so there is no status to report, and the upload may be retried.
  EXPECT_EQ(ext(r).status, std::nullopt);
  EXPECT_TRUE(ext(r).retryable);
  EXPECT_TRUE(ext(r).detail.starts_with("COS 上传请求失败：")) << r.error().to_string();

  // The signature and the token never follow a redirect to another host.
  std::atomic<int> reached{0};
  test_http_server::Server elsewhere([&](const test_http_server::Request&) {
    ++reached;
    return test_http_server::Response::text("");
  });
  // A 307 asks the client to repeat the PUT, headers and body included, at the new address.
  fake.fault(Op::object_put, Fault::answer(307, "", {{"Location", elsewhere.url("/x")}}));
  r = backend().put_object(key, file, "image/png");
  // The redirect ends as a failed request, with the same opening text as a lost connection, not as
  // an HTTP 307 answer.
  EXPECT_TRUE(ext(r).detail.starts_with("COS 上传请求失败：")) << ext(r).detail;
  // The counter shows that the second server saw no request at all.
  EXPECT_EQ(reached, 0);
}

}  // namespace
}  // namespace lorvix::cloud_sync::cos
