// The blocking client of the sync service. Every operation is one HTTP
// exchange on the calling thread (preceded at most by the credential's own
// token refresh): a fresh agent with the operation's time-out, the bearer
// credential and the client-version header, a body read up to 8 MiB before
// the status is judged, and the reply unwrapped from its `data` envelope.
// Nothing is retried here; errors say through `retryable` whether a retry
// makes sense. A client holds only its base URL and its credential.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/cloud_sync/api_records.hpp"
#include "app/cloud_sync/cos.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync::api {

inline constexpr const char* kBaseUrlVariable = "LORVIX_SYNC_API_BASE";
inline constexpr std::size_t kBodyCap = 8 * 1024 * 1024;
inline constexpr std::uint64_t kTimeoutSecs = 30;
inline constexpr std::uint64_t kRefsTimeoutSecs = 120;
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// LORVIX_SYNC_API_BASE when set and UTF-8, taken verbatim (an empty value
// too); else the built-in origin. Read anew on every call.
std::string default_base_url();

// The "Authorization" value of a request ("Bearer <token>"), or why the
// account cannot authorise one; asked once per request, before anything is
// sent. The product's is bearer_for (bearer.hpp).
using Credential = std::function<Result<std::string, AppError>()>;

// Query values: ASCII letters, digits, "-", ".", "_" and "~" as they are,
// every other byte "%XX".
inline std::string percent_encode(std::string_view value) { return cos::cam_safe_encode(value); }

// The body as text, at most kBodyCap bytes (the rest is not read), checked
// to be UTF-8.
Result<std::string, AppError> read_body(http_agent::Response response);

// The status rule: 2xx passes; 401 and 403, 409, 426 and every other status
// give their external errors with the body as detail, retryable from 500 on.
Result<void, AppError> check_status(std::uint16_t status, std::string body);

// The record inside the envelope; text after the JSON value is an error.
template <class T>
Result<T, AppError> parse_json(std::string_view label, std::uint16_t status, std::string_view body);

// The manifest's NDJSON body, with the header cursor already checked to be
// visible ASCII (none when absent or empty); the first bad line fails.
Result<ManifestPage, AppError> parse_manifest(std::string_view body, std::optional<std::string_view> header_cursor);

class SyncApi {
 public:
  virtual ~SyncApi() = default;

  virtual Result<ChangesPage, AppError> changes_page(std::string_view library_id, std::int64_t since_rev,
                                                     std::optional<std::string_view> since_id) = 0;
  virtual Result<ManifestPage, AppError> manifest_page(std::string_view library_id,
                                                       std::optional<std::string_view> cursor) = 0;
  virtual Result<PushResponse, AppError> push(std::string_view library_id, const PushRequest& request) = 0;
  virtual Result<BundleResponse, AppError> bundle(std::string_view library_id, const BundleRequest& request) = 0;
  // The same request with each question already written as its compact JSON
  // item (the push measures the items to cut bundles and sends that text).
  virtual Result<BundleResponse, AppError> bundle_items(std::string_view library_id, std::string_view device_id,
                                                        std::span<const std::string> items) = 0;
  virtual Result<DeleteQuestionsResponse, AppError> delete_questions(std::string_view library_id,
                                                                     const DeleteQuestionsRequest& request) = 0;
  virtual Result<RegisterLibraryResponse, AppError> register_library(const RegisterLibraryRequest& request) = 0;
  virtual Result<MemberOrganizationsResponse, AppError> member_organizations() = 0;
  virtual Result<MediaExistsResponse, AppError> media_exists(std::string_view library_id,
                                                             const std::vector<std::string>& hashes) = 0;
  virtual Result<MediaManifestResponse, AppError> media_manifest(std::string_view library_id,
                                                                 const std::vector<std::string>& question_ids) = 0;
  virtual Result<MediaRefsResponse, AppError> media_upsert_refs(std::string_view library_id,
                                                                const MediaRefsRequest& request) = 0;
  virtual Result<cos::StsCredentials, AppError> media_sts(std::string_view library_id) = 0;
};

class HttpSyncApi final : public SyncApi {
 public:
  // The product's client: trailing "/" removed, bearer_for as credential.
  explicit HttpSyncApi(std::string_view base_url);
  HttpSyncApi(std::string_view base_url, Credential credential);

  const std::string& base_url() const { return base_url_; }

  // The product's credential (bearer.cpp): the cached sync access token, or
  // one the account's refresh token is traded for.
  static Result<std::string, AppError> bearer_for();

  // A GET with the credential and the client-version header; the response
  // whatever its status. A transport failure names `context`.
  Result<http_agent::Response, AppError> authenticated_get(const std::string& url, std::string_view context) const;

  Result<ChangesPage, AppError> changes_page(std::string_view library_id, std::int64_t since_rev,
                                             std::optional<std::string_view> since_id) override;
  Result<ManifestPage, AppError> manifest_page(std::string_view library_id,
                                               std::optional<std::string_view> cursor) override;
  Result<PushResponse, AppError> push(std::string_view library_id, const PushRequest& request) override;
  Result<BundleResponse, AppError> bundle(std::string_view library_id, const BundleRequest& request) override;
  Result<BundleResponse, AppError> bundle_items(std::string_view library_id, std::string_view device_id,
                                                std::span<const std::string> items) override;
  Result<DeleteQuestionsResponse, AppError> delete_questions(std::string_view library_id,
                                                             const DeleteQuestionsRequest& request) override;
  Result<RegisterLibraryResponse, AppError> register_library(const RegisterLibraryRequest& request) override;
  Result<MemberOrganizationsResponse, AppError> member_organizations() override;
  Result<MediaExistsResponse, AppError> media_exists(std::string_view library_id,
                                                     const std::vector<std::string>& hashes) override;
  Result<MediaManifestResponse, AppError> media_manifest(std::string_view library_id,
                                                         const std::vector<std::string>& question_ids) override;
  Result<MediaRefsResponse, AppError> media_upsert_refs(std::string_view library_id,
                                                        const MediaRefsRequest& request) override;
  Result<cos::StsCredentials, AppError> media_sts(std::string_view library_id) override;

 private:
  Result<http_agent::Response, AppError> send(http_agent::Request request, std::uint64_t timeout_secs,
                                              std::string_view context) const;
  // A POST of `body` whose 2xx reply is the record T in its envelope.
  template <class T>
  Result<T, AppError> post(std::string_view path, const nlohmann::ordered_json& body, std::uint64_t timeout_secs,
                           std::string_view context, std::string_view label) const;
  // The same with the body already written.
  template <class T>
  Result<T, AppError> post_text(std::string_view path, std::string body, std::uint64_t timeout_secs,
                                std::string_view context, std::string_view label) const;
  template <class T>
  Result<T, AppError> get(std::string_view path, std::string_view context, std::string_view label) const;

  std::string base_url_;
  Credential credential_;
};

// ---- template definitions ------------------------------------------------------

namespace detail {
AppError parse_failure(std::string_view label, std::uint16_t status, std::string reason);
}  // namespace detail

template <class T>
Result<T, AppError> parse_json(std::string_view label, std::uint16_t status, std::string_view body) {
  auto envelope = json_strict::read<ApiEnvelope<T>>(body);
  if (!envelope) return fail(detail::parse_failure(label, status, envelope.error().text()));
  return std::move(envelope->data);
}

}  // namespace lorvix::cloud_sync::api
