// The sync client against the stateful fake, each beside bare libcurl in the
// same run:
//  - a change page of nearly 8 MiB: changes_page beside a GET of the same
//    bytes parsed whole by nlohmann (target: at most 1.3 times);
//  - a manifest page of 10,000 lines: manifest_page beside a GET of the same
//    bytes parsed line by line by nlohmann (target: at most 1.3 times);
//  - put_object of a 64 MiB file beside a bare upload streamed from it with
//    the same signed headers, each in a child process of its own (target: at
//    most 1.2 times, peak memory within the bare upload's plus 1 MiB).
// Both sides of the reads take a new connection per request, as the client
// does; the fake serves the page bytes captured once, so its own cost is the
// same on both sides.
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cloud_sync/api.hpp"
#include "app/cloud_sync/cos.hpp"
#include "app/cloud_sync/media_push.hpp"
#include "app/cloud_sync/testing/sync_fake.hpp"
#include "tests/support/run_process.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using cloud_sync::testing::Fault;
using cloud_sync::testing::Op;
using cloud_sync::testing::SyncFake;
using Clock = std::chrono::steady_clock;

namespace {

// The two request URLs in `main` spell this name out, so a change here has to be made there too.
constexpr std::string_view kLib = "bench-lib";
// Sets the size of the change page, which must stay under the client's body cap, and is the count
// both sides are checked against.
constexpr std::size_t kQuestions = 1790;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes a copy, so the caller's samples keep their order. Needs at least one value; for an even
// count it gives the upper middle one, so of 4 values the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// libcurl treats any return value other than the number of bytes it handed over as a write error
// and ends the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A bare GET on a new handle, as the client takes a new agent per request.
std::string bare_get(const std::string& url, const std::string& authorization) {
  std::string body;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: " + authorization).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Only a failed transfer stops the run here. The HTTP status is not looked at; the timed loops
  // check the number of entries in the body instead.
  if (curl_easy_perform(h) != CURLE_OK) std::abort();
  // The handle refers to this list without copying it, so it can be freed only once the transfer
  // is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return body;
}

struct Pair {
  std::vector<double> ours, bare;
};

// Compares medians, so a single slow round hardly moves the result: 12 ms against 10 ms prints
// 1.20x. The target is printed beside it and does not affect the exit status.
void report(const char* what, const Pair& p, double target) {
  const double o = median(p.ours), b = median(p.bare);
  std::printf("%-34s %10.2f ms %10.2f ms %7.2fx  (target <= %.1fx)\n", what, o, b, o / b, target);
}

// ---- the upload, in a child process -------------------------------------------

struct Upload {
  double ms = 0;
  long peak_kib = 0;
};

// The process's peak resident memory. Not getrusage's: after an exec it
// still counts the spawning parent's pages.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The prefix is six characters long, so the number is read from offset 6; `atol` skips the
  // blanks before it and stops at the unit. The kernel gives the value in KiB. Without such a line
  // the result is -1.
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

// In the child: one upload, then its time and the process's peak memory.
int upload_child(char** argv) {
  // The positions match the argument list in `run_upload`, with argv[1] being the `--upload-child`
  // switch. Change both together.
  const std::string mode = argv[2], loopback = argv[3], host = argv[4], key = argv[5], file = argv[6];
  const auto creds_json = nlohmann::json::parse(argv[7]);
  cloud_sync::cos::StsCredentials c{creds_json["tmpSecretId"], creds_json["tmpSecretKey"], creds_json["token"],
                                    creds_json["expiredTime"], creds_json["bucket"], creds_json["region"]};
  // Starts after the arguments are parsed, so process start is left out, while signing and
  // connection set-up count for both modes.
  const auto t0 = Clock::now();
  if (mode == "ours") {
    // Sends requests for the bucket's https host to the loopback store. It stays in scope through
    // `put_object`, and the different return codes tell the parent which step failed.
    auto route = http_agent::testing::Route::create("https://" + host, loopback);
    if (!route) return 2;
    if (!cloud_sync::media_push::CosMediaBackend(c).put_object(key, file, "application/octet-stream")) return 3;
  } else {
    auto authorization = cloud_sync::cos::sign_put(c, key, static_cast<std::int64_t>(std::time(nullptr)));
    if (!authorization) return 4;
    FILE* in = std::fopen(file.c_str(), "rb");
    const auto size = static_cast<curl_off_t>(fs::file_size(file));
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: " + *authorization).c_str());
    headers = curl_slist_append(headers, ("x-cos-security-token: " + c.token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    // An empty value removes the `Expect: 100-continue` header that libcurl adds to large uploads,
    // and with it the wait for an interim reply.
    headers = curl_slist_append(headers, "Expect:");
    std::string reply;
    const std::string url = loopback + "/" + key;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // With the size known, libcurl sends a Content-Length instead of a chunked body.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
    // No read callback is set, so libcurl reads from this FILE with `fread`, piece by piece. The
    // file is never held in memory whole, which is what makes the peak a fair baseline.
    curl_easy_setopt(h, CURLOPT_READDATA, in);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Without a callback libcurl would write the reply to stdout, where the parent expects nothing
    // but the result line.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK) return 5;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return 6;
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    std::fclose(in);
  }
  const double ms = ms_since(t0);
  // The parent reads these two numbers in this order. The peak is taken last, so it covers the
  // whole upload.
  std::printf("%f %ld\n", ms, peak_kib());
  return 0;
}

// Runs one upload in a new process, because a peak never falls again: within one process the
// second upload would inherit the first one's figure. The credentials travel as JSON under the key
// names `upload_child` reads.
Upload run_upload(const std::string& self, const std::string& mode, SyncFake& fake, const std::string& key,
                  const fs::path& file, const cloud_sync::cos::StsCredentials& c) {
  const nlohmann::json creds{{"tmpSecretId", c.tmp_secret_id}, {"tmpSecretKey", c.tmp_secret_key},
                             {"token", c.token},               {"expiredTime", c.expired_time},
                             {"bucket", c.bucket},             {"region", c.region}};
  auto out = lorvix::testing::run_process(
      self, {"--upload-child", mode, fake.store_loopback_base(), fake.bucket_host(), key, file.string(), creds.dump()},
      {}, fs::current_path());
  if (out.status != 0) {
    std::fprintf(stderr, "upload child (%s) failed with %d: %s\n", mode.c_str(), out.status, out.err.c_str());
    std::exit(1);
  }
  Upload u;
  std::sscanf(out.out.c_str(), "%lf %ld", &u.ms, &u.peak_kib);
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first, so that a child does not build fakes and pages of its own, which would count
  // towards its peak memory.
  if (argc > 1 && std::string_view(argv[1]) == "--upload-child") return upload_child(argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  SyncFake fake;
  fake.set_logging(false);
  const std::string token = fake.issue_token("bench");
  const std::string bearer = "Bearer " + token;
  auto api = fake.client(token);
  fake.seed_library("bench", std::string(kLib), "bench");

  // A change page of nearly 8 MiB: 1,790 questions of about 4.5 KiB.
  for (std::size_t i = 0; i < kQuestions; ++i) {
    // Grows past 4000 bytes with text holding quotes and backslashes, so that both parsers also
    // have escapes to decode.
    std::string source = fmt::format("% question {}\n", i);
    while (source.size() < 4000) source += "已知函数 $f(x)=x^2+\\frac{1}{x}$，求 \"f\" 的最小值。\n";
    fake.seed_question(kLib, fmt::format("q{:05}", i), source, nlohmann::json{{"id", i}, {"tags", {"函数", "导数"}}});
  }
  // Far above the 1,790 questions, so one page holds them all.
  fake.set_changes_page_size(100000);
  const std::string changes_url = fake.sync_loopback_base() + "/api/sync/bench-lib/changes?sinceRev=0";
  const std::string changes_bytes = bare_get(changes_url, bearer);
  // Checked before timing, so an oversized page is reported as such and not as a failing client
  // call.
  if (changes_bytes.size() >= cloud_sync::api::kBodyCap) {
    std::fprintf(stderr, "the change page is %zu bytes, over the client's cap\n", changes_bytes.size());
    return 1;
  }

  Pair changes;
  for (int r = 0; r < rounds; ++r) {
    // Set again before each request, the client's and the bare one alike.
    fake.fault(Op::changes, Fault::answer(200, changes_bytes, {{"Content-Type", "application/json"}}));
    auto t0 = Clock::now();
    auto page = api.changes_page(kLib, 0, {});
    // The time is recorded before the result is checked, so the checks cost neither side anything.
    changes.ours.push_back(ms_since(t0));
    if (!page || page->changes.size() != kQuestions) {
      std::fprintf(stderr, "changes_page failed: %s\n", page ? "short page" : page.error().to_string().c_str());
      return 1;
    }
    fake.fault(Op::changes, Fault::answer(200, changes_bytes, {{"Content-Type", "application/json"}}));
    t0 = Clock::now();
    // The time includes building the full JSON tree but not freeing it, as `parsed` lives on until
    // the end of the round.
    auto parsed = nlohmann::json::parse(bare_get(changes_url, bearer));
    changes.bare.push_back(ms_since(t0));
    if (parsed["data"]["changes"].size() != kQuestions) return 1;
  }

  // A manifest page of 10,000 entry lines and its page_end line.
  SyncFake manifest_fake;
  // This fake holds only the manifest's library; seeding the first one further would give 11,790
  // questions instead of 10,000.
  manifest_fake.set_logging(false);
  const std::string manifest_token = manifest_fake.issue_token("bench");
  auto manifest_api = manifest_fake.client(manifest_token);
  manifest_fake.seed_library("bench", std::string(kLib), "bench");
  for (int i = 0; i < 10000; ++i) manifest_fake.seed_question(kLib, fmt::format("q{:05}", i), fmt::format("source {}", i));
  // Equal to the number of questions, so the whole manifest fits on one page.
  manifest_fake.set_manifest_page_size(10000);
  const std::string manifest_url = manifest_fake.sync_loopback_base() + "/api/sync/bench-lib/manifest";
  const std::string manifest_bytes = bare_get(manifest_url, "Bearer " + manifest_token);

  Pair manifest;
  for (int r = 0; r < rounds; ++r) {
    manifest_fake.fault(Op::manifest, Fault::answer(200, manifest_bytes, {{"Content-Type", "application/x-ndjson"}}));
    auto t0 = Clock::now();
    auto page = manifest_api.manifest_page(kLib, {});
    manifest.ours.push_back(ms_since(t0));
    if (!page || page->entries.size() != 10000) {
      std::fprintf(stderr, "manifest_page failed: %s\n", page ? "short page" : page.error().to_string().c_str());
      return 1;
    }
    manifest_fake.fault(Op::manifest, Fault::answer(200, manifest_bytes, {{"Content-Type", "application/x-ndjson"}}));
    t0 = Clock::now();
    const std::string body = bare_get(manifest_url, "Bearer " + manifest_token);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < body.size();) {
      // A last line without a newline ends at the end of the body: for "a\nb" the ends are 1 and
      // 3, after which `at` is 4 and the loop stops. Empty lines are skipped, since they are not
      // valid JSON.
      const std::size_t nl = std::min(body.find('\n', at), body.size());
      if (nl > at) {
        auto line = nlohmann::json::parse(body.begin() + static_cast<std::ptrdiff_t>(at),
                                          body.begin() + static_cast<std::ptrdiff_t>(nl));
        // Adds 1 for an entry line and 0 for a line without this key, so the closing line is
        // parsed but not counted.
        lines += line.contains("localQid");
      }
      at = nl + 1;
    }
    manifest.bare.push_back(ms_since(t0));
    if (lines != 10000) return 1;
  }

  // A 64 MiB file uploaded to the fake store.
  const fs::path file = fs::temp_directory_path() / fmt::format("lorvix-bench-upload-{}", ::getpid());
  {
    // The block closes the stream, so the file is complete on disk before a child opens it.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // A repeating pattern of 251 different values (0, 131, 11 and so on), so the data is not one
    // run of equal bytes. The block is 1 MiB and is written 64 times.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (int i = 0; i < 64; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // Fetched once; both sides use the same credentials in all rounds, and the request for them is
  // not timed.
  auto sts = api.media_sts(kLib);
  if (!sts) {
    std::fprintf(stderr, "media_sts failed: %s\n", sts.error().to_string().c_str());
    return 1;
  }
  // The real path of the running binary, so the child is the same program however the benchmark
  // was started.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string key = SyncFake::key_template(kLib) + "0123456789ab.bin";
  Pair upload;
  std::vector<double> ours_kib, bare_kib;
  // Each round moves the file twice and starts two processes, so a third of the rounds is used,
  // with a minimum of 3: 15 gives 5.
  const int upload_rounds = std::max(3, rounds / 3);
  for (int r = 0; r < upload_rounds; ++r) {
    Upload o = run_upload(self, "ours", fake, key, file, *sts);
    Upload b = run_upload(self, "bare", fake, key, file, *sts);
    upload.ours.push_back(o.ms);
    upload.bare.push_back(b.ms);
    ours_kib.push_back(static_cast<double>(o.peak_kib));
    bare_kib.push_back(static_cast<double>(b.peak_kib));
  }
  fs::remove(file);

  std::printf("%-34s %13s %13s %8s\n", "", "sync client", "bare libcurl", "ratio");
  report(fmt::format("changes_page ({:.2f} MiB)", changes_bytes.size() / 1048576.0).c_str(), changes, 1.3);
  // 10,001 is the 10,000 entries plus the page_end line.
  report(fmt::format("manifest_page ({} lines, {:.2f} MiB)", 10001, manifest_bytes.size() / 1048576.0).c_str(),
         manifest, 1.3);
  report("put_object (64 MiB)", upload, 1.2);
  // KiB to MiB. The last column is the difference of the two medians with its sign, so a negative
  // value means the client needed less memory.
  const double om = median(ours_kib) / 1024, bm = median(bare_kib) / 1024;
  std::printf("%-34s %10.2f MiB %10.2f MiB %+7.2f MiB  (target <= +1 MiB)\n", "put_object peak memory", om, bm, om - bm);
  curl_global_cleanup();
  return 0;
}
