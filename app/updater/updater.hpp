// The updater: asks the update service whether a newer build exists,
// downloads its artefact into the cache folder while checking the artefact's
// signature, and installs it over the program's own prefix. No GTK here: the
// window shell and the interface's test host both drive it. Every call
// blocks; callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/base/os/unique_fd.hpp"
#include "app/config/built_in_config.hpp"
#include "core/base/result.hpp"

namespace lorvix::updater {

namespace fs = std::filesystem;

// The platform key this build looks for in a manifest.
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::string_view kNotConfigured = "updater is not configured";

// Why a check found out nothing: this build has no update service, no
// service could be reached, or what answered was no usable manifest.
struct CheckError {
  enum class Kind : std::uint8_t { not_configured, unreachable, refused };
  Kind kind = Kind::refused;
  std::string detail;
};
// External errors of provider "updater": "E-EXT-UPDATER-NOT-CONFIGURED",
// "E-EXT-UPDATER-UNREACHABLE" (retryable) and "E-EXT-UPDATER".
AppError to_app_error(const CheckError& e);
// Any other failure of the updater's commands, with its text as the detail.
AppError updater_error(std::string detail);

// The update service's manifest, as far as this build reads it.
struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // of this platform's artefact (https)
  std::string signature;  // base64 of its signature file
};
// Strict: a repeated key, a missing field or a manifest without this
// platform fails; `https_only` refuses an artefact URL that is not https.
Result<Manifest> parse_manifest(std::string_view text, bool https_only = true);

struct Update {
  config::SemVer version;
  Manifest manifest;
};

struct DownloadEvent {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::uint64_t length = 0;  // started: the total (0 when unknown); progress: this chunk
};
using OnDownloadEvent = std::function<void(const DownloadEvent&)>;

// A verified artefact in the cache folder, read later through the descriptor
// that wrote it; the file is deleted when this goes away.
class Downloaded {
 public:
  Downloaded(fs::path path, os::UniqueFd fd, Update update);
  Downloaded(Downloaded&&) noexcept = default;
  Downloaded& operator=(Downloaded&&) = delete;
  ~Downloaded();

  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  const Update& update() const { return update_; }

 private:
  fs::path path_;
  os::UniqueFd fd_;
  Update update_;
};

struct Options {
  config::UpdaterSettings settings;
  config::SemVer current;  // this build's version
  fs::path cache_dir;      // downloads go here
  std::chrono::seconds check_timeout{30};
  std::chrono::seconds download_timeout{3600};
  std::chrono::seconds stall{30};  // a download with no byte for this long fails
  std::uint64_t max_artefact_bytes = std::uint64_t{1} << 30;
  bool loopback_http = false;  // test builds: the service may be plain http on loopback
};

class Updater {
 public:
  explicit Updater(Options options);

  // The first usable manifest (200, this platform) in endpoint order; an
  // update only when it names a version above this build's.
  Result<std::optional<Update>, CheckError> check() const;
  // Downloads and verifies; any failure deletes the file.
  Result<Downloaded> download(const Update& update, const OnDownloadEvent& on_event) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
  http_agent::Agent check_agent_;
  http_agent::Agent download_agent_;
};

}  // namespace lorvix::updater
