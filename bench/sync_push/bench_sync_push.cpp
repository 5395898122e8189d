// The question push and the status on a generated library of 10,000
// questions against the stateful fake, each beside the same bare work in the
// same run (best of the rounds, the two taking turns):
//  - the first push (scan, bundles, manifest reconciliation) beside the same
//    bundle bodies POSTed and manifest pages fetched by bare libcurl and the
//    same sync.db statements run bare (target: at most 1.3 times);
//  - a push with nothing to send, the duplicate-id check included, beside the
//    index rescan alone plus a bare read and SHA-256 of every source and one
//    bare SELECT per id (target: at most 1.3 times);
//  - the status, which runs on the window's thread, beside the same bare
//    work without the rescan (target: at most 1.3 times; its milliseconds).
#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/base/sqlite.hpp"
#include "app/sync_engine/commands.hpp"
#include "app/sync_engine/detect.hpp"
#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/push.hpp"
#include "app/cloud_sync/hash.hpp"
#include "app/cloud_sync/testing/sync_fake.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/storage/library.hpp"
#include "bench/library_gen.hpp"
#include "bench/support/bare_http.hpp"
#include "bench/support/timing.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::bare_request;
using bench_support::best_of_both;
using bench_support::die;

namespace {

// The ids are padded to five digits both where the files are written and where the bare reads look
// for them; the two formats must agree.
constexpr int kQuestions = 10000;
constexpr int kRounds = 3;

// Takes seconds, ours first: 0.9 and 0.75 print as 900.0 ms, 750.0 ms and 1.20x. A ratio above the
// target is printed like any other and does not fail the run.
void report(const char* what, std::pair<double, double> t) {
  std::printf("%-44s %10.1f ms %10.1f ms %6.2fx  (target <= 1.3x)\n", what, t.first * 1000, t.second * 1000,
              t.first / t.second);
}

struct Bench {
  fs::path dir;
  fs::path root;
  std::string uuid;
  cloud_sync::testing::SyncFake fake;
  std::string token;
  // Counts the libraries handed out to both sides together, so no id is ever used twice.
  int round = 0;

  // The data folder is copied into its lambda, but the config folder is read through `this`, so
  // the Bench must outlive the paths.
  cloud_sync::commands::SyncPaths paths(const fs::path& data) {
    return {.app_data_dir = [data]() -> Result<fs::path> { return data; },
            .app_config_dir = [this]() -> Result<fs::path> { return dir / "config"; },
            .stable_device_id = [](const fs::path&) -> Result<std::string> { return std::string("bench-device"); }};
  }
  // Each call seeds a new library with nothing pushed to it, "bench-lib-0", then "bench-lib-1" and
  // so on. A first push can only be repeated against a library that has not yet received the
  // questions.
  std::string fresh_library() {
    std::string id = fmt::format("bench-lib-{}", round++);
    fake.seed_library("bench", id, "bench");
    return id;
  }
};

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Bench b;
  b.dir = fs::temp_directory_path() / fmt::format("lorvix-bench-sync-push-{}", ::getpid());
  b.root = b.dir / "lib";
  fs::create_directories(b.root);
  auto made = library::create_library(b.root, "基准库", "数学", "高中");
  if (!made) die(made.error().text());
  b.uuid = *made->uuid;
  const bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
  for (int n = 0; n < kQuestions; ++n)
    bench_library::write_file(b.root / "items" / fmt::format("q{:05}.q", n) / "source.lrq", gen.question(n),
                              std::time(nullptr) - 86400);
  b.fake.set_logging(false);
  b.token = b.fake.issue_token("bench");
  auto api = b.fake.client(b.token);
  const std::string authorization = "Bearer " + b.token;
  const std::string loopback = b.fake.sync_loopback_base();

  // The bodies the push sends, made once for the bare side.
  auto scan = cloud_sync::detect::scan_library(b.root);
  if (!scan) die(scan.error().to_string());
  std::vector<std::uint64_t> lengths;
  std::vector<cloud_sync::api::SyncQuestion> items;
  // The length is that of the question's serialised JSON, and `lengths` runs parallel to `items`,
  // so the positions cut from one are valid in the other.
  for (const auto& q : scan->questions) {
    items.push_back({q.local_qid, q.text, cloud_sync::detect::meta_to_json(q.text)});
    lengths.push_back(cloud_sync::api::to_json(items.back()).dump().size());
  }
  std::vector<std::string> bodies;
  // Cutting with the push's own function gives the bare side the same bundle borders. Each span is
  // half-open: 0 and 3 take items 0, 1 and 2.
  for (const auto& [start, end] : cloud_sync::push::cut_bundles(lengths)) {
    cloud_sync::api::BundleRequest r{.device_id = "bench-device"};
    r.questions.assign(items.begin() + static_cast<std::ptrdiff_t>(start), items.begin() + static_cast<std::ptrdiff_t>(end));
    // Serialised here, outside the timed part, so the bare side pays only for sending the bodies.
    bodies.push_back(cloud_sync::api::to_json(r).dump());
  }

  std::printf("%d questions, %zu bundles\n%-44s %13s %13s\n", kQuestions, bodies.size(), "", "ours", "bare");

  // ---- the first push ----
  int data_round = 0;
  auto first = best_of_both(
      kRounds,
      [&] {
        // Every round opens a new data folder. With the records of an earlier push in the
        // database, the questions could count as already sent and the push would no longer be a
        // first one.
        auto paths = b.paths(b.dir / fmt::format("data-{}", data_round++));
        auto db = cloud_sync::commands::open_db(paths, b.uuid);
        if (!db) die(db.error().to_string());
        // The database is opened under the local library's uuid, while the push goes to a fresh id
        // on the server, so one set of files serves all rounds.
        auto s = cloud_sync::push::push_library(api, b.fresh_library(), "bench-device", b.root, *db);
        if (!s || s->bundled != kQuestions) die(s ? "not all bundled" : s.error().to_string());
      },
      [&] {
        const std::string lib = b.fresh_library();
        for (const auto& body : bodies) bare_request(loopback + "/api/sync/" + lib + "/bundle", authorization, &body);
        std::vector<cloud_sync::api::ManifestEntry> entries;
        std::optional<std::string> cursor;
        // The first request has no cursor, hence the test at the end. Each later request carries
        // the cursor found in the page before it.
        do {
          const std::string page = bare_request(loopback + "/api/sync/" + lib + "/manifest" +
                                            (cursor ? "?cursor=" + cloud_sync::api::percent_encode(*cursor) : ""),
                                        authorization, nullptr);
          // Cleared before the page is read, so that a page without a further cursor ends the loop
          // instead of being fetched again.
          cursor.reset();
          std::size_t at = 0;
          while (at < page.size()) {
            std::size_t nl = page.find('\n', at);
            // The last line may lack its newline. For the page "a\nb" the lines are 0 to 1 and 2
            // to 3; then `at` becomes 4, past the size of 3, and the loop stops.
            if (nl == std::string::npos) nl = page.size();
            auto line = nlohmann::json::parse(page.substr(at, nl - at));
            at = nl + 1;
            // A line with a "type" is not a question but carries the cursor. A missing
            // "nextCursor" reads as null here, which also means the last page.
            if (line.contains("type")) {
              if (!line["nextCursor"].is_null()) cursor = line["nextCursor"].get<std::string>();
            } else {
              entries.push_back({line["localQid"], line["sourceHash"], line["rev"]});
            }
          }
        } while (cursor);
        auto paths = b.paths(b.dir / fmt::format("data-{}", data_round++));
        // Opened inside the timed part because the other side opens its database there too.
        auto db = cloud_sync::commands::open_db(paths, b.uuid);
        if (!db) die(db.error().to_string());
        auto& conn = db->connection();
        for (const auto& e : entries) {
          // The rows are cleared by local id before the insert, which has no conflict clause. In
          // this new database the deletes find nothing, but their cost belongs to the comparison.
          auto del = conn.prepare("DELETE FROM sync_state WHERE local_qid = ?1");
          if (!del || !del->bind(1, e.local_qid) || !del->run()) die("bare delete");
          auto tomb = conn.prepare("DELETE FROM sync_tombstone WHERE local_qid = ?1");
          if (!tomb || !tomb->bind(1, e.local_qid) || !tomb->run()) die("bare delete");
          auto ins = conn.prepare(
              "INSERT INTO sync_state (cloud_uuid, local_qid, rel_path, base_hash, base_rev, synced_at) VALUES "
              "(?1, ?2, ?3, ?4, ?5, ?6)");
          // The row is keyed by a placeholder made from the local id, such as "pending:q00007",
          // since the manifest entries kept above hold no cloud id.
          if (!ins || !ins->bind_all("pending:" + e.local_qid, e.local_qid, "items/" + e.local_qid + ".q/source.lrq",
                                     e.source_hash, e.rev, std::int64_t{1}) ||
              !ins->run())
            die("bare insert");
        }
        // Checked after the loop, so a manifest that lost a page ends the run instead of passing
        // as a fast time.
        if (entries.size() != static_cast<std::size_t>(kQuestions)) die("bare manifest short");
      });
  report("first push (bundles, reconciliation)", first);

  // ---- a push with nothing to send, and the status ----
  const fs::path data = b.dir / "data-steady";
  auto paths = b.paths(data);
  const std::string lib = b.fresh_library();
  {
    auto db = cloud_sync::commands::open_db(paths, b.uuid);
    // This untimed push records every question as sent. All later rounds reuse the same data
    // folder and library id, which is what leaves them nothing to send.
    if (!db || !cloud_sync::push::push_library(api, lib, "bench-device", b.root, *db)) die("steady push");
  }
  // Serves as the bare side of the status, and with a rescan in front as that of the empty push.
  // It opens the database on each call, as the measured code does.
  auto bare_reads = [&] {
    auto db = cloud_sync::commands::open_db(paths, b.uuid);
    if (!db) die("bare open");
    std::size_t found = 0;
    for (int n = 0; n < kQuestions; ++n) {
      const std::string id = fmt::format("q{:05}", n);
      auto text = os::read_text(b.root / "items" / (id + ".q") / "source.lrq");
      if (!text) die("bare read");
      const std::string h = cloud_sync::hash::source_hash(*text);
      // Prepared once per id instead of being reused, so the cost of preparing is part of the bare
      // time.
      auto st = db->connection().prepare("SELECT base_hash FROM sync_state WHERE local_qid = ?1");
      if (!st || !st->bind(1, id)) die("bare select");
      auto step = st->step();
      // A question counts only if it has a row and the hash of its file equals the stored one; a
      // missing row or a failed step shows up in the total below.
      if (step && *step == sqlite::Step::row && st->column_text(0) == h) ++found;
    }
    if (found != static_cast<std::size_t>(kQuestions)) die("bare: not all unchanged");
  };
  auto nothing = best_of_both(
      kRounds,
      [&] {
        if (!cloud_sync::detect::ensure_no_duplicate_ids(b.root)) die("duplicate check");
        auto db = cloud_sync::commands::open_db(paths, b.uuid);
        // Both arms of the conditional must have one type, so a failed open is turned into the
        // same result a failed push would give, and the check below handles both.
        auto s = db ? cloud_sync::push::push_library(api, lib, "bench-device", b.root, *db)
                    : Result<cloud_sync::push::PushSummary, AppError>(fail(db.error()));
        // All questions must be skipped; a single one sent would mean that the steady state was
        // not reached.
        if (!s || s->skipped != kQuestions) die("nothing-to-send push");
      },
      [&] {
        // The rescan stands only on this side; the status below is compared with the reads alone.
        if (!scan_cmds::build_index(b.root)) die("bare rescan");
        bare_reads();
      });
  report("push with nothing to send", nothing);

  auto status = best_of_both(
      kRounds,
      [&] {
        auto s = cloud_sync::commands::cloud_sync_status(paths, b.root.string());
        // The count proves that the status looked at every question and found it in step with its
        // record.
        if (!s || s->synced_count != static_cast<std::uint64_t>(kQuestions)) die("status");
      },
      bare_reads);
  report("cloud_sync_status", status);
  std::printf("cloud_sync_status: %.1f ms\n", status.first * 1000);

  std::error_code ec;
  fs::remove_all(b.dir, ec);
  return 0;
}
