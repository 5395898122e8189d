// The pull and the media on generated libraries against the stateful fake,
// each beside the same bare work in the same run (best of the rounds, the
// two taking turns):
//  - a pull of 5,000 fast-forward changes beside the same change pages and
//    media-manifest requests sent by bare libcurl, the same files read,
//    hashed and replaced through the atomic writer into a mirror folder, and
//    the same sync.db statements run bare (target: at most 1.3 times);
//  - hydration of 1,000 questions whose media are in place beside the same
//    manifest request, a bare SHA-256 of every media file and the same
//    statements (target: at most 1.2 times);
//  - a media push of 10,000 unchanged questions with assets (their folders
//    known to the sync database once settled) beside a bare
//    SHA-256 of every media file (its path known, no folder walk), the media
//    index read and the same two range reads of the sync database (target:
//    at most 1.3 times).
//
//   bench_sync_pull [media]   (media: the hydration and the media push only)
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/base/sqlite.hpp"
#include "app/cloud_sync/hash.hpp"
#include "app/cloud_sync/testing/sync_fake.hpp"
#include "app/storage/library.hpp"
#include "app/storage/media_db.hpp"
#include "app/sync_engine/commands.hpp"
#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/media.hpp"
#include "app/sync_engine/media_pull.hpp"
#include "app/sync_engine/pull.hpp"
#include "app/sync_engine/push.hpp"
#include "bench/library_gen.hpp"
#include "bench/support/bare_http.hpp"
#include "bench/support/timing.hpp"
#include "core/base/sha256.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::bare_request;
using bench_support::best_of_both;
using bench_support::die;
using nlohmann::json;

namespace {

// The media library holds kMedia questions, and hydration takes the first kHydrated of them, so
// kHydrated must not exceed kMedia.
constexpr int kPulled = 5000;
constexpr int kHydrated = 1000;
constexpr int kMedia = 10000;
constexpr int kRounds = 3;

void report(const char* what, std::pair<double, double> t, double target) {
  std::printf("%-44s %10.1f ms %10.1f ms %6.2fx  (target <= %.1fx)\n", what, t.first * 1000, t.second * 1000,
              t.first / t.second, target);
}

// Prepares the statement anew on each call, so the bare side pays for a prepare per row. A failure
// to prepare, bind or run ends the benchmark, as a side that skipped work would give a false time.
void run_sql(sqlite::Connection& conn, const char* sql, const auto&... values) {
  auto st = conn.prepare(sql);
  if (!st || !st->bind_all(values...) || !st->run()) die(std::string("bare statement: ") + sql);
}
// A missing row gives nullopt, while a failed prepare, bind or step ends the run. The text is
// copied into a string because the column's memory belongs to the statement, which is gone on
// return.
std::optional<std::string> select_text(sqlite::Connection& conn, const char* sql, const std::string& key) {
  auto st = conn.prepare(sql);
  if (!st || !st->bind(1, key)) die(std::string("bare select: ") + sql);
  auto step = st->step();
  if (!step) die(std::string("bare select: ") + sql);
  if (*step != sqlite::Step::row) return std::nullopt;
  return std::string(st->column_text(0));
}

// The sync_meta values under `prefix`, by the rest of their keys: one range read.
std::unordered_map<std::string, std::string> keyed(sqlite::Connection& conn, const std::string& prefix) {
  // The upper bound is the prefix with its last byte raised by one: "media_snapshot:" gives
  // "media_snapshot;", so the half-open range holds exactly the keys that start with the prefix.
  // The prefix must not be empty, since back() needs a character.
  std::string past = prefix;
  past.back() = static_cast<char>(past.back() + 1);
  auto st = conn.prepare("SELECT k, v FROM sync_meta WHERE k >= ?1 AND k < ?2");
  if (!st || !st->bind_all(prefix, past)) die("bare range read");
  // Keys are stored without the prefix, so callers look values up by the plain question id.
  std::unordered_map<std::string, std::string> out;
  while (*st->step() == sqlite::Step::row) out.emplace(st->column_text(0).substr(prefix.size()), st->column_text(1));
  return out;
}

// Pads to five digits, so 7 becomes "q00007". The folder names, the ids sent to the fake and the
// database keys are all built from this one form and must stay in step.
std::string qid(int n) { return fmt::format("q{:05}", n); }
fs::path source_of(const fs::path& root, int n) { return root / "items" / (qid(n) + ".q") / "source.lrq"; }
fs::path figure_of(const fs::path& root, int n) { return root / "items" / (qid(n) + ".q") / "assets" / "fig.png"; }

// State shared by the sections of main. `dir`, `authorization` and `loopback` have to be filled in
// before the helpers run, because these read them at the time of the call.
struct Bench {
  fs::path dir;
  cloud_sync::testing::SyncFake fake;
  std::string token;
  std::string authorization;
  std::string loopback;

  // `data` is captured by copy because callers pass temporaries, while `dir` is read through
  // `this`, so the returned paths must not outlive the Bench.
  cloud_sync::commands::SyncPaths paths(const fs::path& data) {
    return {.app_data_dir = [data]() -> Result<fs::path> { return data; },
            .app_config_dir = [this]() -> Result<fs::path> { return dir / "config"; },
            .stable_device_id = [](const fs::path&) -> Result<std::string> { return std::string("bench-device"); }};
  }
  // Each data folder gives a separate sync database, even for the same library uuid. That is how
  // the pull and its bare counterpart keep their records apart.
  cloud_sync::db::SyncDb open(const fs::path& data, const std::string& uuid) {
    auto db = cloud_sync::commands::open_db(paths(data), uuid);
    if (!db) die(db.error().to_string());
    return std::move(*db);
  }
  // Creates the library on disk and seeds the fake with the same uuid, so that requests naming
  // this uuid find a library there. The uuid comes back through the out parameter, the root as the
  // result.
  fs::path library(const std::string& name, std::string& uuid) {
    const fs::path root = dir / name;
    fs::create_directories(root);
    auto made = library::create_library(root, "基准库", "数学", "高中");
    if (!made) die(made.error().text());
    uuid = *made->uuid;
    fake.seed_library("bench", uuid, "bench");
    return root;
  }
  // The bare media-manifest requests for `ids`, in the client's chunks.
  void bare_manifests(const std::string& uuid, const std::vector<std::string>& ids) {
    // The last chunk may be short: with a chunk size of 400, 1,000 ids would go out as 400, 400
    // and 200. No ids means no request.
    for (std::size_t at = 0; at < ids.size(); at += cloud_sync::media_pull::kManifestChunk) {
      const std::vector<std::string> chunk(
          ids.begin() + static_cast<std::ptrdiff_t>(at),
          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + cloud_sync::media_pull::kManifestChunk)));
      const std::string body = json{{"questionIds", chunk}}.dump();
      auto reply = json::parse(bare_request(loopback + "/api/sync/" + uuid + "/media/manifest", authorization, &body));
      if (!reply.is_object()) die("bare manifest");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool media_only = argc > 1 && std::string_view(argv[1]) == "media";
  // libcurl wants its global setup done before other use of it and before further threads start,
  // so it comes ahead of the fake and the client.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Bench b;
  // The process id in the name gives runs that overlap separate folders.
  b.dir = fs::temp_directory_path() / fmt::format("lorvix-bench-sync-pull-{}", ::getpid());
  b.fake.set_logging(false);
  b.token = b.fake.issue_token("bench");
  b.authorization = "Bearer " + b.token;
  b.loopback = b.fake.sync_loopback_base();
  auto api = b.fake.client(b.token);
  const bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};

  // ---- the pull of fast-forward changes (left out with "media") ----
  if (!media_only) {
    std::string pull_uuid;
    const fs::path pull_root = b.library("pull", pull_uuid);
    // The bare side replaces files in this second copy, so it never alters the library that the
    // real pull compares and writes.
    const fs::path mirror = b.dir / "mirror";
    std::vector<std::string> pull_ids;
    for (int n = 0; n < kPulled; ++n) {
      bench_library::write_file(source_of(pull_root, n), gen.question(n), std::time(nullptr) - 86400);
      bench_library::write_file(source_of(mirror, n), gen.question(n), std::time(nullptr) - 86400);
      pull_ids.push_back(qid(n));
    }
    auto pull_db = b.open(b.dir / "data-pull", pull_uuid);
    // Every question has to be on the server before the rounds start, because each round's edits
    // must count as updates of known questions.
    if (auto s = cloud_sync::push::push_library(api, pull_uuid, "bench-device", pull_root, pull_db);
        !s || s->bundled != kPulled)
      die("first push of the pull library");
    // An untimed pull comes first, so that what is left for each timed round is the set of changes
    // seeded for it.
    if (!cloud_sync::pull::pull_library_with_downloader(api, pull_uuid, pull_root, pull_db)) die("first pull");
    auto bare_db = b.open(b.dir / "data-bare", pull_uuid);
    int edit = 0;
    std::int64_t since = 0;
    // The revision is read before the new texts are seeded; read afterwards, the bare side would
    // ask for changes past the ones it has to fetch.
    auto seed_changes = [&] {
      since = b.fake.library_rev(pull_uuid);
      // The round number goes into the text, and is added to the generated source, not to the
      // previous round's. Round 2 thus ends in "第 2 轮" where round 1 ended in "第 1 轮", so each
      // round differs from the last.
      ++edit;
      for (int n = 0; n < kPulled; ++n)
        b.fake.seed_question(pull_uuid, qid(n), gen.question(n) + fmt::format("% 第 {} 轮\n", edit));
    };
    std::printf("%d fast-forward changes, %d questions with media\n%-44s %13s %13s\n", kPulled, kMedia, "", "ours",
                "bare");
    auto pulled = best_of_both(
        kRounds,
        [&] {
          auto s = cloud_sync::pull::pull_library_with_downloader(api, pull_uuid, pull_root, pull_db);
          // A pull that updated fewer or more than kPulled questions did different work from the
          // bare side, so its time would not be comparable.
          if (!s || s->pulled_updated != static_cast<std::uint64_t>(kPulled))
            die(s ? fmt::format("pulled {} of {}", s->pulled_updated, kPulled) : s.error().to_string());
        },
        [&] {
          auto& conn = bare_db.connection();
          std::size_t applied = 0;
          // Empty for the first page; later pages add the id part of the cursor to the revision
          // part held in `since`.
          std::string cursor;
          for (bool more = true; more;) {
            // `page` is a copy of the "data" member, which it has to be: the parsed document is a
            // temporary that dies at the end of this statement.
            const auto page = json::parse(bare_request(b.loopback + "/api/sync/" + pull_uuid + "/changes?sinceRev=" +
                                                   std::to_string(since) + cursor,
                                               b.authorization, nullptr))["data"];
            for (const auto& c : page["changes"]) {
              const std::string id = c["localQid"], uuid = c["questionId"], tex = c["sourceTex"];
              // The result is dropped on purpose: only the cost of the lookup counts here.
              select_text(conn, "SELECT local_qid FROM sync_state WHERE cloud_uuid = ?1", uuid);
              const fs::path file = mirror / "items" / (id + ".q") / "source.lrq";
              auto old = os::read_text(file);
              if (!old || cloud_sync::hash::source_hash(*old).empty()) die("bare read");
              if (!os::atomic_write(file, tex)) die("bare write");
              // `bare_db` lives through all rounds, so an id met again takes the conflict branch,
              // which renews the hash, revision and time and leaves its local id and path alone. A
              // plain INSERT would fail from the second round on.
              run_sql(conn,
                      "INSERT INTO sync_state (cloud_uuid, local_qid, rel_path, base_hash, base_rev, synced_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(cloud_uuid) DO UPDATE SET base_hash = excluded.base_hash, "
                      "base_rev = excluded.base_rev, synced_at = excluded.synced_at",
                      uuid, id, "items/" + id + ".q/source.lrq", c.value("sourceHash", std::string()),
                      c["rev"].get<std::int64_t>(), std::int64_t{1});
              run_sql(conn,
                      "INSERT INTO sync_base (cloud_uuid, tex) VALUES (?1, ?2) ON CONFLICT(cloud_uuid) DO UPDATE SET "
                      "tex = excluded.tex",
                      uuid, tex);
              ++applied;
            }
            // Another page needs both the flag and a cursor. The cursor is a pair, and both halves
            // move together: `since` takes its revision and `cursor` its id, percent-encoded for
            // the query. The next round's seeding sets `since` afresh.
            more = page["hasMore"].get<bool>() && !page["nextCursor"].is_null();
            if (more)
              since = page["nextCursor"]["sinceRev"].get<std::int64_t>(),
              cursor = "&sinceId=" + cloud_sync::api::percent_encode(page["nextCursor"]["sinceId"].get<std::string>());
          }
          if (applied != static_cast<std::size_t>(kPulled)) die(fmt::format("bare applied {}", applied));
          run_sql(conn, "INSERT INTO sync_meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                  std::string("last_pull_rev"), std::to_string(since));
          // The manifests cover all the pulled ids, although this library has no figures.
          b.bare_manifests(pull_uuid, pull_ids);
          for (const auto& id : pull_ids) {
            select_text(conn, "SELECT v FROM sync_meta WHERE k = ?1", "media_snapshot:" + id);
            // The stored snapshot is an empty list, as the questions of the pull library were
            // written without assets.
            run_sql(conn, "INSERT INTO sync_meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                    "media_snapshot:" + id, std::string("[]"));
            run_sql(conn, "DELETE FROM sync_meta WHERE k = ?1", "media_sync_blocked:" + id);
          }
        },
        // Each round gets its own changes; the bare side reads them from the
        // same revision.
        [&] {
          seed_changes();
        });
    report("pull of fast-forward changes", pulled, 1.3);
    // Shows the first result before the long setup of the media library, even when the output goes
    // to a pipe or file.
    std::fflush(stdout);
  }

  // ---- media in place: hydration, and a push with nothing to send ----
  std::string media_uuid;
  const fs::path media_root = b.library("media", media_uuid);
  std::vector<std::string> media_ids;
  for (int n = 0; n < kMedia; ++n) {
    bench_library::write_file(source_of(media_root, n), gen.question(n), std::time(nullptr) - 86400);
    // The number at the front makes each figure's bytes differ, so 10,000 figures give 10,000
    // different contents and the upload count below can be checked against kMedia.
    std::string bytes = fmt::format("figure {} ", n);
    while (bytes.size() < 4096) bytes += gen.question(n + bytes.size());
    // The loop ends at the first length of 4,096 or more, and the cut brings every figure to the
    // same size. It may split a multi-byte character, which does not matter for bytes that are
    // only hashed and sent.
    bytes.resize(4096);
    bench_library::write_file(figure_of(media_root, n), bytes, std::time(nullptr) - 86400);
    media_ids.push_back(qid(n));
  }
  auto media_sdb = b.open(b.dir / "data-media", media_uuid);
  // The questions go up before their media, so the server knows each question a figure refers to.
  if (auto s = cloud_sync::push::push_library(api, media_uuid, "bench-device", media_root, media_sdb); !s)
    die("first push of the media library");
  if (auto m = cloud_sync::media_push::media_push_impl(api, media_uuid, media_root, media_sdb);
      !m || m->uploaded != static_cast<std::uint64_t>(kMedia))
    die(m ? fmt::format("uploaded {} of {}", m->uploaded, kMedia) : m.error().to_string());
  // Snapshots stored for every question: from here on nothing has changed.
  if (auto h = cloud_sync::media_pull::hydrate_questions(api, media_uuid, media_root, media_ids, {}, media_sdb);
      !h || !h->failures.empty())
    die("hydration of the media library");
  // Holds the snapshot texts for all kMedia questions. They serve as the known state for the timed
  // hydration and as the values the bare side writes back.
  std::map<std::string, std::string> previous;
  for (const auto& id : media_ids) previous[id] = media_sdb.meta_get("media_snapshot:" + id).value().value();
  const std::vector<std::string> hydrate_ids(media_ids.begin(), media_ids.begin() + kHydrated);
  auto bare_media_db = b.open(b.dir / "data-media-bare", media_uuid);
  // Yields the first 12 of the 64 hex digits of the SHA-256, the form in which the snapshot texts
  // are searched for it further down.
  auto bare_hash = [&](int n) {
    auto bytes = os::read_regular_file(figure_of(media_root, n));
    if (!bytes) die("bare media read");
    return sha256::hex(*bytes).substr(0, 12);
  };

  auto hydrated = best_of_both(
      kRounds,
      [&] {
        auto h = cloud_sync::media_pull::hydrate_questions(api, media_uuid, media_root, hydrate_ids, previous, media_sdb);
        // A nonzero count means that files were fetched, so the media were not in place and the
        // round measured something else.
        if (!h || h->hydrated != 0 || !h->failures.empty()) die("hydration with media in place");
      },
      [&] {
        b.bare_manifests(media_uuid, hydrate_ids);
        auto& conn = bare_media_db.connection();
        for (int n = 0; n < kHydrated; ++n) {
          if (bare_hash(n).size() != 12) die("bare hash");
          // Writes back the very text the real run stored, so both sides handle values of the same
          // length.
          run_sql(conn, "INSERT INTO sync_meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                  "media_snapshot:" + qid(n), previous[qid(n)]);
          run_sql(conn, "DELETE FROM sync_meta WHERE k = ?1", "media_sync_blocked:" + qid(n));
        }
      });
  report("hydration, media in place", hydrated, 1.2);

  auto pushed = best_of_both(
      kRounds,
      [&] {
        auto m = cloud_sync::media_push::media_push_impl(api, media_uuid, media_root, media_sdb);
        // Nothing may be uploaded, registered or failed; any of these would mean the library had
        // not settled and the bare side did less than its share.
        if (!m || m->uploaded != 0 || m->refs_registered != 0 || !m->failed.empty()) die("unchanged media push");
      },
      [&] {
        {
          // The inner block closes the index before the sync database is read. The lists are read
          // in full and dropped, as only their cost is wanted.
          auto index = lorvix::media_db::open(media_root);
          if (!index || !lorvix::media_db::list_objects(*index) || !lorvix::media_db::list_refs(*index))
            die("bare media index");
        }
        // This reads the database the real push uses. `bare_media_db` would not do, as hydration
        // wrote only the first kHydrated snapshots there and the check below needs all kMedia.
        auto& conn = media_sdb.connection();
        const auto snapshots = keyed(conn, "media_snapshot:");
        const auto blocked = keyed(conn, "media_sync_blocked:");
        std::size_t same = 0;
        for (int n = 0; n < kMedia; ++n) {
          const std::string h = bare_hash(n);
          auto snap = snapshots.find(qid(n));
          // Unchanged means not blocked, with a snapshot, and with the file's hash somewhere in
          // the snapshot's text. A plain search is enough because each question has a single
          // figure.
          if (!blocked.contains(qid(n)) && snap != snapshots.end() && snap->second.find(h) != std::string::npos) ++same;
        }
        if (same != static_cast<std::size_t>(kMedia)) die("bare: not all unchanged");
      });
  report("media push, nothing changed", pushed, 1.3);

  std::error_code ec;
  // With an error code passed in, a failed removal does not throw, so a leftover folder cannot
  // spoil a finished run.
  fs::remove_all(b.dir, ec);
  return 0;
}
