/*
 * Builds the Authorization value for one upload from the temporary credentials. sign_put hashes a
 * canonical text of the request, joins that hash with the validity range, and signs the result
 * with a key derived from the secret and the same range. Host, token and object key must be sent
 * as they were signed, or the store arrives at a different signature.
 */
#include "app/cloud_sync/cos.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/cloud_sync/sync_error.hpp"
#include "core/base/ascii.hpp"
#include "core/base/hex.hpp"
#include "core/base/url.hpp"

namespace lorvix::cloud_sync::cos {

namespace {

std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string sha1_hex(std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha1(), nullptr);
  // The buffer has room for the largest digest; length cuts it to SHA-1's 20 bytes, hence 40
  // digits.
  return hex::lower({digest.data(), length});
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, StsCredentials& out) {
  json_strict::ObjectReader r(v, "struct StsCredentials");
  r.required("tmpSecretId", out.tmp_secret_id);
  r.required("tmpSecretKey", out.tmp_secret_key);
  r.required("token", out.token);
  r.required("expiredTime", out.expired_time);
  r.required("bucket", out.bucket);
  r.required("region", out.region);
  return r.finish();
}

std::string hmac_sha1_hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // An empty key still needs a valid pointer.
  static constexpr unsigned char kNoKey = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(key.data());
  HMAC(EVP_sha1(), key_bytes, static_cast<int>(key.size()), bytes(message).data(), message.size(), digest.data(),
       &length);
  return hex::lower({digest.data(), length});
}

std::string cam_safe_encode(std::string_view text) { return url::percent_encode(text, "-._~"); }

std::string bucket_host(const StsCredentials& credentials) {
  return credentials.bucket + ".cos." + credentials.region + std::string(domain_suffix());
}

Result<std::string, AppError> sign_put(const StsCredentials& credentials, std::string_view key, std::int64_t now) {
  // The check below compares this start, not now: with an expiry of 1000, now = 1000 gives the
  // range 999;1000, while now = 1001 gives a start of 1000 and is refused.
  const std::int64_t start = now - 1;
  if (start >= credentials.expired_time)
    return fail(sync_ext_err(kSyncHttp, std::nullopt, false, "COS STS 凭证已过期，请重新同步"));
  // This one text feeds the signing key, the string to sign and both time fields of the result,
  // which must agree.
  const std::string key_time = fmt::format("{};{}", start, credentials.expired_time);

  // The two signed headers, in the order of their lower-cased names.
  const std::array<std::pair<std::string_view, std::string>, 2> signed_headers{{
      {"host", bucket_host(credentials)},
      {"x-cos-security-token", credentials.token},
  }};
  std::string header_list;
  std::string header_text;
  for (const auto& [name, value] : signed_headers) {
    // Names are lower-cased after encoding; values keep their case.
    const std::string encoded = ascii::to_lower(cam_safe_encode(name));
    if (!header_list.empty()) {
      header_list += ';';
      header_text += '&';
    }
    header_list += encoded;
    header_text += encoded + "=" + cam_safe_encode(value);
  }

  // Method, path, query and headers, a line each. The blank line is the empty query and matches
  // the empty q-url-param-list below. The key goes in unencoded.
  const std::string http_text = fmt::format("put\n/{}\n\n{}\n", key, header_text);
  const std::string string_to_sign = fmt::format("sha1\n{}\n{}\n", key_time, sha1_hex(http_text));
  // The signing key is the 40-digit hexadecimal text itself, not the 20 bytes it stands for.
  const std::string sign_key = hmac_sha1_hex(credentials.tmp_secret_key, key_time);
  const std::string signature = hmac_sha1_hex(sign_key, string_to_sign);
  return fmt::format("q-sign-algorithm=sha1&q-ak={}&q-sign-time={}&q-key-time={}&q-header-list={}"
                     "&q-url-param-list=&q-signature={}",
                     credentials.tmp_secret_id, key_time, key_time, header_list, signature);
}

const http_agent::Agent& cos_agent() {
  // False leaves status_as_error off, so a refusal such as 403 comes back as a response with a
  // readable body.
  static const http_agent::Agent agent = http_agent::configured_agent(kAgentTimeoutSecs, false);
  return agent;
}

}  // namespace lorvix::cloud_sync::cos
