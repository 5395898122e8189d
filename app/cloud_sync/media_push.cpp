/*
 * Uploads one local file to the object store with a signed PUT and turns each kind of failure into
 * an AppError. Opening, measuring and signing come before the request is built, so a failure there
 * ends the call without network traffic. The HTTP status then decides between success and an error
 * that tells the caller whether trying again makes sense.
 */
#include "app/cloud_sync/media_push.hpp"

#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::cloud_sync::media_push {

namespace {

AppError io_failure(std::string detail) {
  return AppError::command("E-CMD-IO", kCommandMessageKey, std::move(detail));
}

bool retryable_status(std::uint16_t status) { return status == 408 || status == 429 || status >= 500; }

// The refusal's text for the error: the first 200 characters and "…".
std::string shortened(std::string body) {
  // Invalid bytes are replaced first, so that the counting and cutting below work on valid UTF-8
  // and never split a character.
  std::string text = utf8::to_valid_lossy(body);
  if (utf8::count_scalars(text) <= kErrorBodyChars) return text;
  return std::string(utf8::cut_scalars(text, kErrorBodyChars)) + "…";
}

}  // namespace

CosMediaBackend::CosMediaBackend(cos::StsCredentials credentials, std::function<std::uint64_t()> now)
    : credentials_(std::move(credentials)), now_(now ? std::move(now) : std::function<std::uint64_t()>(&os::now_secs)) {}

Result<void, AppError> CosMediaBackend::put_object(std::string_view key, const std::filesystem::path& file,
                                                   std::string_view content_type) {
  const std::string host = cos::bucket_host(credentials_);
  // The size is taken from this same descriptor, which is then streamed, so length and content
  // belong to one file even if the path is replaced meanwhile.
  auto opened = os::open_regular(file);
  if (!opened) return fail(io_failure(opened.error().message));
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return fail(io_failure(os::IoError::from_errno(errno).message));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  std::string authorization = TRY(cos::sign_put(credentials_, key, static_cast<std::int64_t>(now_())));

  http_agent::Request request("PUT", fmt::format("https://{}/{}", host, key));
  request.set("Authorization", std::move(authorization))
      .set("x-cos-security-token", credentials_.token)
      .set("Content-Type", std::string(content_type))
      .body_from_file(std::make_shared<const os::UniqueFd>(std::move(*opened)), length)
      // The signature and the token must not reach another host.
      .same_origin_redirects();
  auto response = cos::cos_agent().call(std::move(request));
  // Without a response there is no status to report, and the error is marked retryable.
  if (!response)
    return fail(sync_ext_err(kSyncHttp, std::nullopt, true, fmt::format("COS 上传请求失败：{}", response.error().message)));
  // Read now, because the next line moves the response away.
  const std::uint16_t status = response->status();
  auto body = std::move(*response).into_reader().read_to_string(http_agent::kMaxStringBody);
  if (status >= 200 && status <= 299) return {};
  // A body that could not be read becomes an empty text; the status still reaches the error.
  return fail(sync_ext_err(kSyncHttp, status, retryable_status(status),
                           fmt::format("COS 上传 {} 失败（HTTP {}）：{}", key, status,
                                       shortened(body ? std::move(*body) : std::string()))));
}

}  // namespace lorvix::cloud_sync::media_push
