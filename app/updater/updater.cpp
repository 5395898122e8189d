/*
 * Finds a newer build and fetches it. check() asks the configured endpoints in order and turns the
 * first usable manifest into an Update or into "nothing newer"; download() takes that Update,
 * streams the artefact into a new file in the cache folder and feeds the same bytes to the
 * signature verifier. The file belongs to a Downloaded from the moment it is open, so an early
 * return deletes it. Neither method changes the Updater, whose options and two HTTP agents are set
 * up once in the constructor.
 */
#include "app/updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "app/base/minisign.hpp"
#include "app/base/os/file.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::updater {

namespace {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

Result<void> read_value(const json_strict::Value& v, PlatformEntry& out) {
  json_strict::ObjectReader r(v, "struct PlatformEntry");
  r.required("url", out.url);
  // The results of the single reads are not looked at here; finish() gives the verdict for the
  // whole object, so it has to come last.
  r.required("signature", out.signature);
  return r.finish();
}

struct ManifestWire {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

Result<void> read_value(const json_strict::Value& v, ManifestWire& out) {
  json_strict::ObjectReader r(v, "struct Manifest");
  r.required("version", out.version);
  r.optional("notes", out.notes);
  r.optional("pub_date", out.pub_date);
  r.required("platforms", out.platforms);
  return r.finish();
}

http_agent::Options agent_options(std::chrono::seconds timeout, std::optional<std::chrono::seconds> stall,
                                  bool https_only) {
  http_agent::Options o;
  o.timeout = timeout;
  // A 404 or 500 comes back as a response, not as an error. check() needs this to tell a service
  // that answered wrongly from one that could not be reached.
  o.status_as_error = false;
  o.https_only = https_only;
  o.stall = stall;
  return o;
}

std::string describe(const http_agent::Error& e) { return e.message.empty() ? "request failed" : e.message; }

}  // namespace

Result<Manifest> parse_manifest(std::string_view text, bool https_only) {
  // With "version" given twice, the value used would depend on the parser, so such a text is
  // refused outright.
  auto doc = json_strict::Document::parse(text, json_strict::Document::Duplicates::refuse);
  if (!doc) return fail("manifest: " + doc.error());
  ManifestWire wire;
  if (auto r = read_value(doc->root(), wire); !r) return fail("manifest: " + r.error());
  // check() dereferences a second parse of the same string without a test and relies on this line
  // having accepted it.
  if (!config::parse_semver(wire.version)) return fail("manifest: version " + json_strict::debug_quote(wire.version));
  auto it = wire.platforms.find(std::string(kPlatform));
  if (it == wire.platforms.end()) return fail(fmt::format("manifest: no entry for {}", kPlatform));
  const bool https = it->second.url.starts_with("https://");
  if (!https && (https_only || !it->second.url.starts_with("http://127.0.0.1:")))
    return fail("manifest: the artefact URL is not https");
  return Manifest{.version = std::move(wire.version),
                  .notes = std::move(wire.notes),
                  .pub_date = std::move(wire.pub_date),
                  .url = std::move(it->second.url),
                  .signature = std::move(it->second.signature)};
}

Downloaded::Downloaded(fs::path path, os::UniqueFd fd, Update update)
    : path_(std::move(path)), fd_(std::move(fd)), update_(std::move(update)) {}

Downloaded::~Downloaded() {
  // Runs before the members are destroyed, so the name goes while the descriptor is still open.
  // The test of fd_ keeps an object without a descriptor, such as one moved from, from deleting a
  // file that now belongs to another.
  if (!path_.empty() && fd_) ::unlink(path_.c_str());
}

// The agents are built from options_, not from the moved-from parameter, which works because
// options_ is declared before them. Only the download agent gets a stall limit; a check is bounded
// by its total timeout.
Updater::Updater(Options options)
    : options_(std::move(options)),
      check_agent_(agent_options(options_.check_timeout, std::nullopt, !options_.loopback_http)),
      download_agent_(agent_options(options_.download_timeout, options_.stall, !options_.loopback_http)) {}

AppError to_app_error(const CheckError& e) {
  switch (e.kind) {
    case CheckError::Kind::not_configured:
      return AppError::external(error::Provider::Updater, "E-EXT-UPDATER-NOT-CONFIGURED",
                                "errors.updater.not_configured", false, e.detail);
    case CheckError::Kind::unreachable:
      return AppError::external(error::Provider::Updater, "E-EXT-UPDATER-UNREACHABLE", "errors.updater.unreachable",
                                true, e.detail);
    // Leaves the switch for the shared return below, which also serves a kind outside the
    // enumerators.
    case CheckError::Kind::refused: break;
  }
  return AppError::external(error::Provider::Updater, "E-EXT-UPDATER", "errors.updater.refused", true, e.detail);
}

AppError updater_error(std::string detail) {
  // Same code as a refused check, but another message key, so the two can be shown with different
  // texts.
  return AppError::external(error::Provider::Updater, "E-EXT-UPDATER", "errors.updater.failed", false,
                            std::move(detail));
}

Result<std::optional<Update>, CheckError> Updater::check() const {
  using Kind = CheckError::Kind;
  if (!options_.settings.configured()) return fail(CheckError{Kind::not_configured, std::string(kNotConfigured)});
  if (!options_.cache_dir.empty()) os::sweep_stale_tmps(options_.cache_dir);  // downloads of ended runs
  // Holds the reason of the latest endpoint that failed; the initial text remains only when the
  // list of endpoints is empty.
  std::string last = "no endpoint answered";
  bool answered = false;  // by any endpoint: then the service is there, its answer was wrong
  for (const auto& endpoint : options_.settings.endpoints) {
    auto response = check_agent_.call(http_agent::Request::get(endpoint).set("Accept", "application/json"));
    if (!response) {
      last = describe(response.error());
      continue;
    }
    answered = true;
    if (response->status() != 200) {
      last = fmt::format("the update service answered {}", response->status());
      continue;
    }
    auto body = std::move(*response).into_reader().read_to_string(kMaxManifestBytes);
    if (!body) {
      last = describe(body.error());
      continue;
    }
    auto manifest = parse_manifest(*body, !options_.loopback_http);
    if (!manifest) {
      last = manifest.error();
      continue;
    }
    auto version = *config::parse_semver(manifest->version);
    // The first usable manifest settles the check, even when it names nothing newer: later
    // endpoints are not asked. On build 1.4.0, manifests for 1.4.0 and 1.3.9 both end here, while
    // 1.5.0 goes on to the next line.
    if (config::precedence(version, options_.current) <= 0) return std::optional<Update>();
    return std::optional<Update>(Update{.version = std::move(version), .manifest = std::move(*manifest)});
  }
  // One answer from any endpoint is enough for `refused`. If the first answers 500 and the second
  // cannot be reached, the kind is `refused` while the text is that of the second.
  return fail(CheckError{answered ? Kind::refused : Kind::unreachable, "update check failed: " + last});
}

Result<Downloaded> Updater::download(const Update& update, const OnDownloadEvent& on_event) const {
  if (!options_.settings.configured()) return fail(std::string(kNotConfigured));
  // Key and signature are parsed before a file is created or a request sent, so a malformed one
  // costs no download.
  auto key = minisign::parse_public_key(options_.settings.pubkey);
  if (!key) return fail(key.error());
  auto signature = minisign::parse_signature(update.manifest.signature);
  if (!signature) return fail("update signature: " + signature.error());

  if (auto made = os::create_dirs_durable(options_.cache_dir); !made) return fail(made.error().message);
  const fs::path path = os::unique_tmp(options_.cache_dir, "update.zip");
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists, even as a link. O_RDWR is
  // needed because the artefact is later read through this same descriptor.
  os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(os::IoError::from_errno(errno).message);
  // From here on the file goes with `kept` unless the download succeeds.
  Downloaded kept(path, std::move(fd), update);

  // One byte past the limit lets the count below tell an artefact too large.
  const std::size_t limit = static_cast<std::size_t>(options_.max_artefact_bytes + 1);
  auto response = download_agent_.call(http_agent::Request::get(update.manifest.url).body_limit(limit));
  if (!response) return fail("download failed: " + describe(response.error()));
  if (response->status() != 200) return fail(fmt::format("download failed: the host answered {}", response->status()));
  std::uint64_t total = 0;
  if (auto length = response->header("Content-Length")) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // Counts only if the whole header is a number: "12ab" leaves total at 0, which means unknown
    // here and in the started event.
    if (ec == std::errc() && p == length->data() + length->size()) total = n;
  }
  // Refuses by the announced size before any byte is written; the count in the loop covers a
  // missing or false length.
  if (total > options_.max_artefact_bytes) return fail("download failed: the artefact is too large");
  on_event({DownloadEvent::Kind::started, total});

  minisign::Verifier verifier(*key, *signature);
  auto reader = std::move(*response).into_reader();
  std::array<char, 64 * 1024> buffer;
  std::uint64_t received = 0;
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return fail("download failed: " + describe(n.error()));
    if (*n == 0) break;
    received += *n;
    // Tested before the write, so the file never grows past the limit. With a limit of 10 the body
    // may deliver 11 bytes, and the eleventh makes received > 10 true.
    if (received > options_.max_artefact_bytes) return fail("download failed: the artefact is too large");
    std::string_view chunk(buffer.data(), *n);
    if (auto w = os::write_all(kept.fd(), chunk); !w) return fail("download failed: " + w.error().message);
    // The verifier gets the chunk just written, so the artefact is checked in one pass without
    // reading the file again.
    verifier.update(chunk);
    on_event({DownloadEvent::Kind::progress, *n});
  }
  // A total of 0 means no usable length was given; then the signature alone decides whether the
  // artefact is whole.
  if (total != 0 && received != total) return fail("download failed: the artefact arrived incomplete");
  // Until this succeeds the file holds unverified bytes. The finished event and the return of
  // `kept` have to stay behind it.
  if (auto ok = verifier.finish(); !ok) return fail("update refused: " + ok.error());
  on_event({DownloadEvent::Kind::finished, 0});
  // Moved into the result, as Downloaded cannot be copied; from here the caller decides how long
  // the file lives.
  return kept;
}

}  // namespace lorvix::updater
