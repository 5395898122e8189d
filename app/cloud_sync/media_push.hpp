// The media push's way into the object store: one upload of one local file
// under its object key, signed with the temporary credentials of this media
// upload run. The file is streamed from disk with its length declared, never
// read into memory as a whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "app/base/error.hpp"
#include "app/cloud_sync/cos.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync::media_push {

class RemoteMediaBackend {
 public:
  virtual ~RemoteMediaBackend() = default;
  virtual Result<void, AppError> put_object(std::string_view key, const std::filesystem::path& file,
                                            std::string_view content_type) = 0;
};

// Most characters of a refusal's body kept in the error ("…" marks the cut).
inline constexpr std::size_t kErrorBodyChars = 200;

class CosMediaBackend final : public RemoteMediaBackend {
 public:
  // `now` is the wall clock in Unix seconds (injected by tests).
  explicit CosMediaBackend(cos::StsCredentials credentials, std::function<std::uint64_t()> now = {});

  // A missing or unreadable file is E-CMD-IO, expired credentials the expiry
  // error; in both cases nothing is sent. A transport failure and a status
  // outside 2xx are E-EXT-SYNC-HTTP, retryable for 408, 429 and 5xx.
  Result<void, AppError> put_object(std::string_view key, const std::filesystem::path& file,
                                    std::string_view content_type) override;

 private:
  cos::StsCredentials credentials_;
  std::function<std::uint64_t()> now_;
};

}  // namespace lorvix::cloud_sync::media_push
