// What an upload into the object store needs besides the transfer itself:
// the temporary credentials the sync service hands out, the keyed digest and
// the encoding of the store's SHA-1 request signature, the signature of one
// PUT, and the one HTTP agent every upload of the process shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/base/error.hpp"
#include "app/base/net/http_agent.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync::cos {

// Held for one media upload; every upload asks for new ones. The secret key
// never leaves the process: it only derives the signing key.
struct StsCredentials {
  std::string tmp_secret_id;
  std::string tmp_secret_key;
  std::string token;
  std::int64_t expired_time = 0;  // Unix seconds
  std::string bucket;
  std::string region;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, StsCredentials& out);

inline constexpr std::uint64_t kAgentTimeoutSecs = 300;

// HMAC-SHA1 (RFC 2104) as 40 lower-case hexadecimal digits.
std::string hmac_sha1_hex(std::string_view key, std::string_view message);

// Every byte but ASCII letters, digits and "-", "." , "_", "~" as "%XX"
// (upper-case digits), each byte of a multi-byte character on its own.
std::string cam_safe_encode(std::string_view text);

// The bucket's virtual-hosted endpoint: bucket, ".cos.", region and the
// store's public domain suffix (a build setting).
std::string bucket_host(const StsCredentials& credentials);
std::string_view domain_suffix();

// The Authorization value of a PUT of `key` signed at `now` (Unix seconds):
// valid from now - 1 to the credentials' expiry, over the headers "host" and
// "x-cos-security-token" only. Credentials whose expiry is not above the
// start fail with the expiry error, and nothing may be sent.
Result<std::string, AppError> sign_put(const StsCredentials& credentials, std::string_view key, std::int64_t now);

// Built on first use (once, whichever thread asks first), then shared for
// the life of the process: every time-out 300 s, statuses as responses.
const http_agent::Agent& cos_agent();

}  // namespace lorvix::cloud_sync::cos
