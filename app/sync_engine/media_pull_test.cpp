// Hydration against the sync fake's manifest and object store, on real
// question folders, media.db and sync.db files: what arrives is verified,
// nothing different is replaced, bad service data writes nothing.
#include "app/sync_engine/media_pull.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/storage/media_db.hpp"
#include "app/sync_engine/media.hpp"
#include "app/sync_engine/pull.hpp"
#include "app/sync_engine/test_env.hpp"
#include "core/base/sha256.hpp"
#include "core/mediaref.hpp"

namespace lorvix::cloud_sync::engine_test {
namespace {

using testing::Fault;
using testing::Op;

// Each test registers media on the fake with cloud(), hydrates with run(), then reads the outcome
// from the folders, media.db and the stored() and blocked() values. The library folder and the db
// connection last for the whole test, so a second run() sees what the first one wrote and stored.
class Hydrate : public SyncEnv {
 protected:
  // Media hashes are the first 12 lowercase hex digits of the SHA-256, which is why the made-up
  // hashes in the tests are 12 characters long.
  static std::string hash_of(std::string_view bytes) { return sha256::hex(bytes).substr(0, 12); }
  fs::path assets(std::string_view qid) const { return root / "items" / (std::string(qid) + ".q") / "assets"; }

  // Media another device registered for a question; `size` and `stored`
  // let the service's record disagree with the bytes it serves.
  api::SyncMediaRef cloud(std::string qid, std::string filename, std::string bytes,
                          api::MediaPlacement placement = api::MediaPlacement::entity, std::string ext = "png",
                          std::optional<std::string> hash = std::nullopt, std::optional<std::uint64_t> size = {}) {
    // An explicit hash or size goes into the record as given; without one it is derived from the
    // bytes, so "abc" registers as size 3. A test that passes size 4 with "abc" gets a record one
    // byte larger than the body.
    api::SyncMediaRef ref{.question_id = std::move(qid), .filename = std::move(filename),
                          .hash = hash.value_or(hash_of(bytes)), .ext = ext, .size = size.value_or(bytes.size()),
                          .mime = "image/png", .placement = placement};
    // The object is stored under the hash of the record, even when that is not the hash of the
    // bytes. A wrong hash therefore still finds a body and fails at verification, not as a missing
    // object.
    fake.seed_object(api::object_key(testing::SyncFake::key_template(uuid), ref.hash, ext), bytes);
    api::MediaRefsRequest request;
    request.refs.push_back(ref);
    auto r = api.media_upsert_refs(uuid, request);
    // A ref the service did not accept would be absent from the manifest, and a test expecting
    // nothing to be written would then pass for the wrong reason.
    EXPECT_TRUE(r && r->accepted == 1) << (r ? "deferred or refused" : r.error().to_string());
    return ref;
  }
  // `previous` maps a question id to its last agreed snapshot text; left empty, there is no
  // agreement, so no local media count as dropped by the cloud. On an error the expectation fails
  // and an empty summary is returned, so callers can go on reading it.
  media_pull::MediaHydrateSummary run(std::vector<std::string> ids, std::map<std::string, std::string> previous = {}) {
    auto s = media_pull::hydrate_questions(api, uuid, root, ids, previous, db);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return s ? *s : media_pull::MediaHydrateSummary{};
  }
  // The outer dereference unwraps the database result, the optional inside is the value. nullopt
  // means no snapshot was ever stored, which differs from "[]", an agreement that the question has
  // no media.
  std::optional<std::string> stored(std::string_view qid) { return *db.meta_get("media_snapshot:" + std::string(qid)); }
  bool blocked(std::string_view qid) { return *db.media_sync_blocked(qid); }
  // Every file below the library folder, relative, for "nothing written".
  std::set<std::string> files() const {
    // Only names are collected: a new empty folder does not show up, and neither does a changed
    // content under the same name, so tests that care about content read the bytes as well.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (!e.is_directory()) out.insert(fs::relative(e.path(), root).generic_string());
    return out;
  }

  db::SyncDb db = open();
};

// q1 gets one file of its own and one shared file, which makes hydrated 2; the stub is not counted
// on top. q2 has no media and still gets a snapshot, the empty list.
TEST_F(Hydrate, EntityAndSharedMediaArriveVerifiedAndOnlyOnce) {
  add("q1");
  const auto entity = cloud("q1", "fig/a.png", "entity bytes");
  const auto shared = cloud("q1", "s.png", "shared bytes", api::MediaPlacement::shared);
  add("q2");
  auto s = run({"q1", "q2"});
  EXPECT_TRUE(s.failures.empty());
  EXPECT_EQ(s.hydrated, 2u);
  EXPECT_EQ(read_bytes(assets("q1") / "fig" / "a.png"), "entity bytes");
  EXPECT_EQ(read_bytes(media_push::shared_path(root, shared.hash, "png")), "shared bytes");
  // For shared media the question folder holds only a stub, named after the file plus ".mediaref",
  // while the bytes lie under the shared path. Size 12 is the length of "shared bytes".
  const auto stub = mediaref::parse(read_bytes(assets("q1") / "s.png.mediaref"));
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->hash, shared.hash);
  EXPECT_EQ(stub->size, 12u);
  {
    // Only shared media have a reference row in media.db, so fig/a.png is not listed. The braces
    // close this connection before the library is used again.
    auto conn = media_db::open(root);
    auto refs = media_db::list_refs(*conn);
    ASSERT_EQ(refs->size(), 1u);
    EXPECT_EQ((*refs)[0].filename, "s.png");
  }
  EXPECT_EQ(stored("q1"), media_snapshot(std::vector<api::SyncMediaRef>{entity, shared}));
  EXPECT_EQ(stored("q2"), "[]");
  EXPECT_FALSE(blocked("q1"));
  // What the library now holds agrees with what was stored.
  EXPECT_EQ(media_push::local_media_snapshots(root)->at("q1"), *stored("q1"));

  // Clearing the log limits the request check below to the second run; the two downloads of the
  // first run would otherwise be counted.
  fake.clear_log();
  s = run({"q1", "q2"});
  EXPECT_EQ(s.hydrated, 0u);
  EXPECT_TRUE(fake.requests(Op::object_get).empty()) << "files in place are not fetched again";
}

// The two halves differ in how far hydration got. A refused entity file leaves the question
// untouched, so it is not blocked; a refused stub comes after the shared object was written, so
// the question is half done and is blocked. Neither replaces the local bytes.
TEST_F(Hydrate, DifferentLocalContentIsNeverReplaced) {
  add("q1");
  write_bytes(assets("q1") / "a.png", "the teacher's own");
  cloud("q1", "a.png", "cloud bytes");
  auto s = run({"q1"});
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_EQ(s.failures[0].second, "a.png：本地同名媒体内容不同，拒绝覆盖：" + (assets("q1") / "a.png").string());
  EXPECT_EQ(read_bytes(assets("q1") / "a.png"), "the teacher's own");
  // Without a stored snapshot the question is not recorded as agreeing with the cloud while its
  // file differs.
  EXPECT_EQ(stored("q1"), std::nullopt);
  EXPECT_FALSE(blocked("q1")) << "nothing of the question was written";

  // A stub naming other media is the teacher's too; the object arrived, so
  // the question is held back from the push.
  add("q2");
  const std::string mine = mediaref::MediaRef{.original = "s.png", .mime = "image/png", .hash = "0123456789ab", .size = 3}.to_text();
  write_bytes(assets("q2") / "s.png.mediaref", mine);
  cloud("q2", "s.png", "shared", api::MediaPlacement::shared);
  s = run({"q2"});
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_TRUE(s.failures[0].second.starts_with("s.png：本地同名媒体内容不同，拒绝覆盖：")) << s.failures[0].second;
  EXPECT_EQ(read_bytes(assets("q2") / "s.png.mediaref"), mine);
  EXPECT_TRUE(blocked("q2"));
}

// What an earlier pull cut short (empty, or the start of the listed bytes) is
// completed; a file with other bytes, even shorter ones, stays the teacher's.
TEST_F(Hydrate, AFileAnEarlierPullCutShortIsCompletedAndNoOtherIsReplaced) {
  // The local file is compared by content, not by length. The listed body is 3000 times 'p': an
  // empty file, 1000 and 10 leading bytes are all beginnings of it and get completed, while "pp-"
  // matches two bytes, differs at the third and is kept.
  const std::string bytes(3000, 'p');
  struct Case {
    std::string qid;
    api::MediaPlacement placement;
    std::string before;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"empty", api::MediaPlacement::entity, "", true},
      {"start", api::MediaPlacement::entity, bytes.substr(0, 1000), true},
      {"other", api::MediaPlacement::entity, "pp-", false},
      {"shared", api::MediaPlacement::shared, bytes.substr(0, 10), true},
  };
  for (const auto& c : cases) {
    add(c.qid);
    const auto ref = cloud(c.qid, "f.png", bytes, c.placement);
    // In the shared case the cut-short file is the object under the shared path, not the stub in
    // the question folder.
    const fs::path target = c.placement == api::MediaPlacement::shared ? media_push::shared_path(root, ref.hash, "png")
                                                                        : assets(c.qid) / "f.png";
    write_bytes(target, c.before);
    auto s = run({c.qid});
    EXPECT_EQ(read_bytes(target), c.replaced ? bytes : c.before) << c.qid;
    EXPECT_EQ(s.hydrated, c.replaced ? 1u : 0u) << c.qid;
    if (c.replaced) {
      EXPECT_TRUE(s.failures.empty()) << c.qid << ": " << s.failures[0].second;
    } else {
      ASSERT_EQ(s.failures.size(), 1u) << c.qid;
      EXPECT_EQ(s.failures[0].second, "f.png：本地同名媒体内容不同，拒绝覆盖：" + target.string());
    }
    std::vector<std::string> names;
    // The folder must hold the target and nothing else, both after a completed write and after a
    // refusal, so a leftover temporary name fails the comparison.
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{target.filename().string()}) << c.qid << ": no temporary stays";
  }
}

TEST_F(Hydrate, BadServiceDataWritesNothing) {
  struct Case {
    std::string name;
    std::string filename;
    std::string bytes;
    std::optional<std::string> hash;
    std::optional<std::uint64_t> size;
    std::string ext = "png";
    std::string reason_starts;
  };
  // An empty hash or size means the true value of the bytes. Twelve times "a" is a well-formed
  // hash and fails only against the downloaded body, whereas the uppercase one is refused as a
  // manifest field. Three steps up from the assets folder is the library folder, so files() would
  // show the "dotdot" file.
  const std::vector<Case> cases = {
      {"dotdot", "../../../escape.png", "x", {}, {}, "png", "../../../escape.png："},
      {"absolute", "/tmp/abs.png", "x", {}, {}, "png", "/tmp/abs.png："},
      {"short body", "short.png", "abc", {}, 4, "png", "short.png：媒体大小不符：期望 4，实际 3"},
      {"wrong bytes", "h.png", "abc", "aaaaaaaaaaaa", {}, "png", "h.png：媒体 hash 校验失败"},
      {"upper hash", "u.png", "abc", "AAAAAAAAAAAA", {}, "png", "u.png：非法媒体清单字段：hash"},
      {"bad ext", "e.png", "abc", {}, {}, "p-g", "e.png：非法媒体清单字段：ext"},
  };
  add("q1");
  fs::create_directories(assets("q1"));
  const auto before = files();
  for (const auto& c : cases) {
    fake.clear_log();
    // Replacing the list of q1 with nothing drops the ref of the previous case. Otherwise the
    // manifest would still list it and the run would report more than one failure.
    auto conn = api.media_upsert_refs(uuid, api::MediaRefsRequest{.replace_question_ids = std::vector<std::string>{"q1"}});
    ASSERT_TRUE(conn);
    cloud("q1", c.filename, c.bytes, api::MediaPlacement::entity, c.ext, c.hash, c.size);
    auto s = run({"q1"});
    ASSERT_EQ(s.failures.size(), 1u) << c.name;
    EXPECT_TRUE(s.failures[0].second.starts_with(c.reason_starts)) << c.name << ": " << s.failures[0].second;
    EXPECT_EQ(files(), before) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "escape.png"));
  EXPECT_FALSE(fs::exists("/tmp/abs.png"));
}

TEST_F(Hydrate, NoEntityIsReadOrWrittenThroughALink) {
  const fs::path outside = dir / "outside";
  write_bytes(outside / "a.png", "cloud bytes");  // what the cloud lists: a link to it must not pass as in place
  write_bytes(outside / "sub" / "a.png", "cloud bytes");
  struct Case {
    std::string qid;
    std::string filename;
    std::function<void(const fs::path& q)> plant;  // q: the question's folder
    std::string link;                              // the path the refusal names, below the question's folder
  };
  // The link sits at each level a path can pass through: the assets folder, a folder inside it,
  // and the file itself. The last two need real parent folders first; the first needs assets to be
  // absent, since creating a link over an existing path throws.
  const std::vector<Case> cases = {
      {"assets-link", "a.png", [&](const fs::path& q) { fs::create_directory_symlink(outside, q / "assets"); },
       "assets"},
      {"folder-link", "sub/a.png",
       [&](const fs::path& q) {
         fs::create_directories(q / "assets");
         fs::create_directory_symlink(outside / "sub", q / "assets" / "sub");
       },
       "assets/sub"},
      {"file-link", "a.png",
       [&](const fs::path& q) {
         fs::create_directories(q / "assets");
         fs::create_symlink(outside / "a.png", q / "assets" / "a.png");
       },
       "assets/a.png"},
  };
  for (const auto& c : cases) {
    add(c.qid);
    const fs::path q = item(c.qid).parent_path();
    c.plant(q);
    cloud(c.qid, c.filename, "cloud bytes");
    fake.clear_log();
    auto s = run({c.qid});
    ASSERT_EQ(s.failures.size(), 1u) << c.qid;
    // The refusal names the link and not the requested file: "sub/a.png" is reported as
    // assets/sub. No object request is made either, so the path is checked before the download.
    EXPECT_EQ(s.failures[0].second, c.filename + "：路径包含符号链接：" + (q / c.link).string()) << c.qid;
    EXPECT_TRUE(fake.requests(Op::object_get).empty()) << c.qid;
    EXPECT_EQ(stored(c.qid), std::nullopt) << c.qid;
  }
  EXPECT_EQ(read_bytes(outside / "a.png"), "cloud bytes");

  // The same size with other bytes is not in place: fetched, then refused.
  add("same-size");
  // "local bytes" and "cloud bytes" are both 11 bytes long, so a size comparison alone would take
  // the file as in place and only the hash tells them apart.
  write_bytes(assets("same-size") / "a.png", "local bytes");
  cloud("same-size", "a.png", "cloud bytes");
  auto s = run({"same-size"});
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_EQ(s.failures[0].second, "a.png：本地同名媒体内容不同，拒绝覆盖：" + (assets("same-size") / "a.png").string());
  EXPECT_EQ(read_bytes(assets("same-size") / "a.png"), "local bytes");
}

TEST_F(Hydrate, DownloadsStopAtTheCapAndSayWhatTheServiceAnswered) {
  // The boundary shown on a small cap: the same comparison as at 256 MiB.
  constexpr std::size_t kCap = 64;
  media_pull::set_download_cap(kCap);
  // The cap is shared by the whole process. The destructor restores the default even when an
  // ASSERT leaves the test early; without it later tests would run with a 64 byte limit.
  struct Reset {
    ~Reset() { media_pull::set_download_cap(0); }
  } reset;
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> hash;
    std::optional<std::uint64_t> size;
    std::optional<int> status;  // a canned answer of the object store
    std::string failure;        // empty: the file arrives
  };
  // The cap is inclusive: 64 bytes arrive, 65 are refused. The message still says 256 MiB because
  // its text does not follow the cap set for the test.
  const std::vector<Case> cases = {
      {"at the cap", std::string(kCap, 'a'), {}, {}, {}, ""},
      {"one byte over", std::string(kCap + 1, 'b'), {}, {}, {}, "E-CMD-IO: 媒体响应超过 256 MiB 上限"},
      // Wrong hash too: the size is compared first.
      {"one byte short", "xyz", "000000000000", 4, {}, "媒体大小不符：期望 4，实际 3"},
      {"not found", "gone", {}, {}, 404, "E-EXT-SYNC-HTTP: 媒体下载失败（HTTP 404）"},
  };
  for (const auto& c : cases) {
    // The id comes from the position in the vector, q-0 to q-3. This needs `c` to be a reference;
    // the address of a copy would give no index.
    const std::string qid = "q-" + std::to_string(&c - cases.data());
    add(qid);
    cloud(qid, "f.png", c.bytes, api::MediaPlacement::entity, "png", c.hash, c.size);
    if (c.status) fake.fault(Op::object_get, Fault::answer(*c.status, "<Error><Code>NoSuchKey</Code></Error>"));
    auto s = run({qid});
    if (c.failure.empty()) {
      EXPECT_TRUE(s.failures.empty()) << c.name;
      EXPECT_EQ(read_bytes(assets(qid) / "f.png"), c.bytes) << c.name;
      continue;
    }
    ASSERT_EQ(s.failures.size(), 1u) << c.name;
    EXPECT_EQ(s.failures[0], std::make_pair(qid, "f.png：" + c.failure)) << c.name;
    // Even the assets folder must be absent, so it is created only after the body has passed every
    // check.
    EXPECT_FALSE(fs::exists(assets(qid))) << c.name << ": nothing written, no temporary file";
  }
}

// The cloud lists nothing for these questions while each had agreed on s.png, so every one of them
// goes through removal. What happens then depends on the local stub and the row in media.db.
TEST_F(Hydrate, SharedMediaTheCloudDroppedLoseStubAndRowButNotTheObject) {
  const std::string bytes = "shared bytes";
  const std::string hash = hash_of(bytes);
  const fs::path object = media_push::shared_path(root, hash, "png");
  write_bytes(object, bytes);
  const std::string agreed = media_snapshot(std::vector<MediaSnapshotEntry>{{"s.png", hash, "png", "shared"}});
  auto stub_of = [&](std::string_view qid) { return assets(qid) / "s.png.mediaref"; };
  auto stub_text = [&](std::string_view h) {
    return mediaref::MediaRef{.original = "s.png", .mime = "image/png", .hash = std::string(h), .size = 12}.to_text();
  };
  struct Case {
    std::string qid;
    std::optional<std::string> stub_hash;  // none: no stub left
    bool row = true;
    bool stub_stays, row_stays, fails;
  };
  // Flags after the stub hash: row exists before, stub stays, row stays, fails. An unchanged stub
  // goes with its row, and a missing stub still lets the row go. A stub naming another hash keeps
  // both and fails the question. A stub without a row is kept, but the question is settled with an
  // empty snapshot.
  const std::vector<Case> cases = {
      {"unchanged", hash, true, false, false, false},
      {"stub-missing", std::nullopt, true, false, false, false},
      {"stub-edited", "0123456789ab", true, true, true, true},
      {"no-row", hash, false, true, false, false},
  };
  std::map<std::string, std::string> previous;
  std::vector<std::string> ids;
  {
    // The connection lives only in this block, so it is closed before run() works on the same
    // media.db.
    auto conn = media_db::open(root);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(media_db::upsert_object(*conn, hash, "png", 12, "image/png", 1));
    for (const auto& c : cases) {
      add(c.qid);
      if (c.stub_hash) write_bytes(stub_of(c.qid), stub_text(*c.stub_hash));
      if (c.row) {
        ASSERT_TRUE(media_db::add_ref(*conn, c.qid, "s.png", hash));
      }
      previous[c.qid] = agreed;
      ids.push_back(c.qid);
    }
  }
  auto s = run(ids, previous);
  // The lambda is called at once, so `rows` is the set of question ids that still have a reference
  // after the run.
  auto rows = [&] {
    std::set<std::string> out;
    auto conn = media_db::open(root);
    const auto listed = media_db::list_refs(*conn);
    for (const auto& r : *listed) out.insert(r.question_id);
    return out;
  }();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(stub_of(c.qid)), c.stub_stays) << c.qid;
    EXPECT_EQ(rows.contains(c.qid), c.row_stays) << c.qid;
    EXPECT_EQ(blocked(c.qid), c.fails) << c.qid;
    // The earlier agreement was only passed as an argument and never stored in sync.db, so the
    // failed question reads as nullopt; the others now agree on having no media.
    EXPECT_EQ(stored(c.qid), c.fails ? std::nullopt : std::optional<std::string>("[]")) << c.qid;
  }
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_EQ(s.failures[0], std::make_pair(std::string("stub-edited"), std::string("待删除媒体指针已被本地修改，保留并暂停对账")));
  EXPECT_EQ(read_bytes(object), bytes) << "the shared object itself is never removed";
}

TEST_F(Hydrate, AManifestErrorInTheSecondChunkKeepsWhatTheFirstStored) {
  std::vector<std::string> ids;
  // The loop includes its upper bound and makes 1001 ids, q0000 to q1000. With 1000 ids in a chunk
  // this gives two manifest requests, the second for a single question.
  for (std::size_t i = 0; i <= media_pull::kManifestChunk; ++i) ids.push_back(fmt::format("q{:04}", i));
  // Faults are used up one per request in the order they were added, and an empty one lets its
  // request through. Dropping this line would make the first chunk fail instead.
  fake.fault(Op::media_manifest, Fault{});  // the first chunk passes
  fake.fault(Op::media_manifest, Fault::answer(503, R"({"error":"busy"})"));
  auto r = media_pull::hydrate_questions(api, uuid, root, ids, {}, db);
  ASSERT_FALSE(r);
  // The same canned answer is given to a direct call, which yields the error text to compare with,
  // so the test does not depend on its wording.
  fake.fault(Op::media_manifest, Fault::answer(503, R"({"error":"busy"})"));
  auto same = api.media_manifest(uuid, {ids.back()});
  ASSERT_FALSE(same);
  EXPECT_EQ(r.error().to_string(), same.error().to_string()) << "the service's error, unchanged";
  // Two requests come from the hydration and one from the direct call above; a retry after the 503
  // would make it more.
  EXPECT_EQ(fake.requests(Op::media_manifest).size(), 3u);
  EXPECT_EQ(stored(ids.front()), "[]");
  // Index 999 is the last question of the first chunk and ids.back() the only one of the second,
  // so these checks sit on both sides of the boundary.
  EXPECT_EQ(stored(ids[media_pull::kManifestChunk - 1]), "[]");
  EXPECT_EQ(stored(ids.back()), std::nullopt);
}

TEST_F(Hydrate, MediaRemovedHereAreNotFetchedBackAndTheRemovalGoesUp) {
  add("q1");
  const auto gone = cloud("q1", "gone.png", "removed here");
  const auto stub_gone = cloud("q1", "s.png", "shared, stub removed here", api::MediaPlacement::shared);
  const auto renewed = cloud("q1", "new.png", "changed in the cloud");
  // An agreed entry with the hash the cloud still lists, but with no local file or stub, means it
  // was removed on this device. new.png is missing locally too, but its agreed hash differs from
  // the listed one, so it is fetched and is the one file counted.
  const std::string agreed = media_snapshot(std::vector<MediaSnapshotEntry>{
      {"gone.png", gone.hash, "png", "entity"},
      {"s.png", stub_gone.hash, "png", "shared"},
      {"new.png", hash_of("the agreed bytes"), "png", "entity"}});
  auto s = run({"q1"}, {{"q1", agreed}});
  EXPECT_TRUE(s.failures.empty());
  EXPECT_FALSE(fs::exists(assets("q1") / "gone.png"));
  EXPECT_FALSE(fs::exists(assets("q1") / "s.png.mediaref"));
  EXPECT_EQ(read_bytes(assets("q1") / "new.png"), "changed in the cloud") << "another hash is new media";
  EXPECT_EQ(s.hydrated, 1u);
  EXPECT_FALSE(blocked("q1"));

  // The push then states the question's list without what was removed.
  auto pushed = media_push::media_push_impl(api, uuid, root, db);
  ASSERT_TRUE(pushed) << pushed.error().to_string();
  const auto refs = fake.media_refs(uuid, "q1");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].filename, "new.png");
  // With the snapshot now stored as the previous agreement, another run must fetch nothing, so the
  // removed media do not come back after the push.
  s = run({"q1"}, {{"q1", *stored("q1")}});
  EXPECT_TRUE(s.failures.empty());
  EXPECT_EQ(s.hydrated, 0u);
}

TEST_F(Hydrate, MediaTheCloudDroppedGoOnlyWhenUnchanged) {
  add("q1");
  write_bytes(assets("q1") / "gone.png", "agreed");
  write_bytes(assets("q1") / "edited.png", "edited locally");
  // The cloud lists nothing, so all three entries count as dropped. gone.png still has its agreed
  // hash and is deleted; edited.png has another hash and stays without a failure, unlike an edited
  // stub; missing.png is already gone, which is no error.
  const std::vector<MediaSnapshotEntry> previous = {{"gone.png", hash_of("agreed"), "png", "entity"},
                                                    {"edited.png", hash_of("as agreed"), "png", "entity"},
                                                    {"missing.png", hash_of("m"), "png", "entity"}};
  auto s = run({"q1"}, {{"q1", media_snapshot(previous)}});
  EXPECT_TRUE(s.failures.empty());
  EXPECT_FALSE(fs::exists(assets("q1") / "gone.png"));
  EXPECT_EQ(read_bytes(assets("q1") / "edited.png"), "edited locally");
  EXPECT_EQ(stored("q1"), "[]");

  // A previous text that is no snapshot list blocks the question.
  s = run({"q1"}, {{"q1", R"([{"filename":1}])"}});
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_EQ(s.failures[0].second, "旧版媒体快照缺少删除明细，已暂停回推；请保留本地文件并重试同步");
  EXPECT_TRUE(blocked("q1"));
  EXPECT_EQ(stored("q1"), "[]");
}

// Records stored as arrays of four strings are snapshots too; a stored value
// that is no snapshot at all stands for no agreement, and a question blocked
// by either heals at the next pull.
TEST_F(Hydrate, StoredSnapshotsInArrayFormOrUnreadableNeverBlockForGood) {
  fake.seed_question(uuid, "q1", source("q1"));
  fake.seed_question(uuid, "q2", source("q2"));
  const auto fig = cloud("q1", "fig-parabola.png", "parabola");
  cloud("q2", "b.png", "b");
  // The first pull writes the media and stores the snapshots in their current form. They are kept
  // for comparison, since the second pull must bring both records back to exactly this text.
  ASSERT_TRUE(pull::pull_library_with_downloader(api, uuid, root, db));
  const std::string agreed_q1 = *stored("q1");
  const std::string agreed_q2 = *stored("q2");

  // Agreed before, as an older device stored it: fig and old.png; the cloud
  // has dropped old.png since.
  write_bytes(assets("q1") / "old.png", "old");
  // The four strings are file name, hash, ext and placement. old.png was never registered in the
  // cloud, so only this record can tell the pull to remove it.
  ASSERT_TRUE(db.set_media_snapshot(
      "q1", fmt::format(R"([["fig-parabola.png","{}","png","entity"],["old.png","{}","png","entity"]])", fig.hash,
                        hash_of("old"))));
  // This parses as a list, but its entry is neither an object nor four strings. Passed straight to
  // hydrate_questions such a text blocks the question; read from sync.db by the pull it counts as
  // no agreement, so b.png stays and the snapshot is rebuilt.
  ASSERT_TRUE(db.set_media_snapshot("q2", "[1]"));
  // Both questions start out blocked, as after a failed run, so the checks below show that a
  // complete hydration lifts the block.
  for (const auto* qid : {"q1", "q2"}) ASSERT_TRUE(db.set_media_sync_blocked(qid, true));

  auto s = pull::pull_library_with_downloader(api, uuid, root, db);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->unreadable.empty()) << s->unreadable[0].local_qid << ": " << s->unreadable[0].reason;
  EXPECT_FALSE(fs::exists(assets("q1") / "old.png")) << "the array form lists what the cloud dropped";
  EXPECT_EQ(read_bytes(assets("q1") / "fig-parabola.png"), "parabola");
  EXPECT_EQ(stored("q1"), agreed_q1);
  EXPECT_EQ(stored("q2"), agreed_q2);
  EXPECT_FALSE(blocked("q1"));
  EXPECT_FALSE(blocked("q2"));

  auto pushed = media_push::media_push_impl(api, uuid, root, db);
  ASSERT_TRUE(pushed) << pushed.error().to_string();
  EXPECT_TRUE(pushed->failed.empty()) << pushed->failed[0].filename << ": " << pushed->failed[0].reason;
}

TEST_F(Hydrate, ThePullHandsItsQuestionsOverAndReportsFailures) {
  fake.seed_question(uuid, "q1", source("q1"));
  fake.seed_question(uuid, "q2", source("q2"));
  cloud("q1", "a.png", "a");
  // The record claims 9 bytes for a body of 1, so the media of q2 fail verification while those of
  // q1 arrive.
  cloud("q2", "b.png", "b", api::MediaPlacement::entity, "png", std::nullopt, 9);
  auto s = pull::pull_library_with_downloader(api, uuid, root, db);
  ASSERT_TRUE(s) << s.error().to_string();
  // Both questions count as pulled, since a media failure does not undo the question itself. The
  // failure appears in media_failed and as an unreadable entry under the local id.
  EXPECT_EQ(s->pulled_new, 2u);
  EXPECT_EQ(s->media_hydrated, 1u);
  EXPECT_EQ(s->media_failed, 1u);
  ASSERT_EQ(s->unreadable.size(), 1u);
  EXPECT_EQ(s->unreadable[0].local_qid, "q2");
  EXPECT_EQ(read_bytes(assets("q1") / "a.png"), "a");
}

}  // namespace
}  // namespace lorvix::cloud_sync::engine_test
