// The updater against the fake update service (in a child process of its
// own, so that its copy of the artefact is not counted here), each beside a
// bare baseline in the same run:
//  - check, download and verification of a 100 MiB artefact beside bare
//    libcurl fetching the manifest and the artefact into a file with bare
//    BLAKE2b over the bytes (target: at most 1.2 times; resident memory
//    growing by less than 16 MiB over the download);
//  - install of that artefact into an empty prefix beside bare libzip
//    extraction into an empty folder with the same syncs (every file, then
//    the folders; target: at most 1.3 times).
#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/updater/install.hpp"
#include "app/updater/testing/fake_update_service.hpp"
#include "app/updater/updater.hpp"
#include "bench/support/timing.hpp"
#include "tests/support/minisign_tool.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::die;

namespace {

constexpr int kRounds = 5;

std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// About 100 MiB of incompressible files, stored: the program, a helper and
// 160 resource files.
void make_artefact(const fs::path& out) {
  std::mt19937_64 rng(7);
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("bin/lorvix-local", random_bytes(64u << 20, rng));
  files.emplace_back("libexec/lorvix/lorvix-helper", random_bytes(16u << 20, rng));
  for (int i = 0; i < 160; ++i) files.emplace_back(fmt::format("share/lorvix/res-{:03}", i), random_bytes(128u << 10, rng));
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) die("zip_open");
  for (const char* dir : {"bin/", "libexec/", "libexec/lorvix/", "share/", "share/lorvix/"}) zip_dir_add(z, dir, 0);
  for (auto& [name, bytes] : files) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    const zip_int64_t at = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (at < 0) die("zip_file_add");
    zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
    const zip_uint32_t mode = name.starts_with("bin/") ? 0100755 : 0100644;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  if (zip_close(z) != 0) die("zip_close");
}

// The artefact's bytes, for the fake (only its child reads them).
std::string slurp(const fs::path& p) { return test_support::MinisignKey::slurp(p); }

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

std::size_t to_string(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct Sink {
  int fd = -1;
  crypto_generichash_state hash;
};
std::size_t to_file(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  for (std::size_t done = 0; done < len;) {
    const ssize_t w = ::write(s->fd, data + done, len - done);
    if (w <= 0) return 0;
    done += static_cast<std::size_t>(w);
  }
  crypto_generichash_update(&s->hash, reinterpret_cast<const unsigned char*>(data), len);
  return len;
}

void bare_get(const std::string& url, curl_write_callback write, void* user) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, user);
  if (curl_easy_perform(h) != CURLE_OK) die("bare GET " + url);
  curl_easy_cleanup(h);
}

// The bare download: the manifest, then the artefact into a new file with
// BLAKE2b-512 over its bytes.
void bare_download(const std::string& manifest_url, const fs::path& dir) {
  std::string manifest;
  bare_get(manifest_url, &to_string, &manifest);
  const auto j = nlohmann::json::parse(manifest);
  const std::string url = j["platforms"]["linux-x86_64"]["url"];
  const fs::path path = dir / "bare.zip";
  Sink s;
  s.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (s.fd < 0) die("bare open");
  crypto_generichash_init(&s.hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  bare_get(url, &to_file, &s);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  crypto_generichash_final(&s.hash, digest.data(), digest.size());
  ::close(s.fd);
  fs::remove(path);
}

void sync_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Bare libzip extraction with the install's syncs: each file, then the folders.
void bare_extract(const fs::path& archive, const fs::path& root) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) die("bare zip_open");
  std::array<char, 64 * 1024> buffer;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    const fs::path target = root / name;
    if (name.ends_with('/')) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (!f || fd < 0) die("bare extract " + name);
    for (zip_int64_t got; (got = zip_fread(f, buffer.data(), buffer.size())) > 0;)
      if (::write(fd, buffer.data(), static_cast<std::size_t>(got)) != got) die("bare write");
    ::fsync(fd);
    ::close(fd);
    zip_fclose(f);
  }
  zip_close(z);
  for (auto dir : {"bin", "libexec/lorvix", "share/lorvix", "libexec", "share", ""}) sync_path(root / dir);
}

}  // namespace

int main() {
  if (sodium_init() < 0) die("sodium_init");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  char tmpl[] = "/tmp/bench-updater-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const fs::path work = tmpl;
  const fs::path artefact = work / "lorvix.zip";
  make_artefact(artefact);
  test_support::MinisignKey key(work, "bench");
  if (!key.ok()) die("minisign -G");
  const std::string signature = key.sign(artefact);
  if (signature.empty()) die("minisign -S");

  // The fake in a child: it prints its manifest URL and serves until the
  // parent closes its end of `stop`.
  std::string manifest_url;
  int stop_fd = -1;
  pid_t fake = -1;
  {
    int up[2], stop[2];
    if (::pipe(up) != 0 || ::pipe(stop) != 0) die("pipe");
    fake = ::fork();
    if (fake == 0) {
      ::close(up[0]);
      ::close(stop[1]);
      {
        updater::testing::FakeUpdateHost host;
        const std::string url = host.set_artefact("lorvix.zip", slurp(artefact));
        host.set_manifest(updater::testing::FakeUpdateHost::manifest("9.9.9", url, signature));
        const std::string line = host.manifest_url() + "\n";
        if (::write(up[1], line.data(), line.size()) < 0) ::_exit(2);
        char c;
        while (::read(stop[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(stop[0]);
    stop_fd = stop[1];
    char c;
    while (::read(up[0], &c, 1) == 1 && c != '\n') manifest_url += c;
    ::close(up[0]);
    if (manifest_url.empty()) die("the fake did not start");
  }

  auto settings = config::parse_updater_settings(manifest_url + "," + manifest_url, key.pubkey_base64(), true);
  if (!settings) die("settings: " + settings.error());
  updater::Options options;
  options.settings = *settings;
  options.current = *config::parse_semver("0.7.0");
  options.cache_dir = work / "cache";
  options.loopback_http = true;
  const updater::Updater ours(options);
  auto fetch = [&] {
    auto update = ours.check();
    if (!update || !*update) die("check");
    auto got = ours.download(**update, [](const updater::DownloadEvent&) {});
    if (!got) die("download: " + got.error().text());
    return std::move(*got);
  };

  // Memory first, with the peak set back to what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  { auto kept = fetch(); }
  const long growth = status_kib("VmHWM:") - before;

  const auto [download_ours, download_bare] =
      bench_support::best_of_both(kRounds, [&] { auto kept = fetch(); }, [&] { bare_download(manifest_url, work); });

  auto kept = fetch();
  const fs::path prefix = work / "prefix", bare_root = work / "bare";
  const auto [install_ours, install_bare] = bench_support::best_of_both(
      kRounds,
      [&] {
        if (auto done = updater::install(kept, prefix); !done) die("install: " + done.error().text());
      },
      [&] { bare_extract(artefact, bare_root); },
      [&] {
        fs::remove_all(prefix);
        fs::remove_all(bare_root);
        fs::create_directories(prefix);
      });

  ::close(stop_fd);
  ::waitpid(fake, nullptr, 0);
  fs::remove_all(work);

  fmt::print("{:<44} {:>10} {:>10} {:>7}\n", "100 MiB artefact", "ours", "bare", "ratio");
  fmt::print("{:<44} {:>7.1f} ms {:>7.1f} ms {:>6.2f}x  (target <= 1.2x)\n", "check + download + verify",
             download_ours * 1e3, download_bare * 1e3, download_ours / download_bare);
  fmt::print("{:<44} {:>7.2f} MiB  (target < 16 MiB)\n", "resident memory growth over one download",
             static_cast<double>(growth) / 1024.0);
  fmt::print("{:<44} {:>7.1f} ms {:>7.1f} ms {:>6.2f}x  (target <= 1.3x)\n", "install (staged, synced, swapped)",
             install_ours * 1e3, install_bare * 1e3, install_ours / install_bare);
  return 0;
}
