// The media of a library as the sync sees them (entity scan, snapshots) and
// the media push against the sync fake and its object store, on real
// question folders, media.db and sync.db files.
#include "app/sync_engine/media.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/cloud_sync/hash.hpp"
#include "app/logging/sink.hpp"
#include "app/storage/media_db.hpp"
#include "app/storage/media_ingest.hpp"
#include "app/sync_engine/test_env.hpp"
#include "app/base/os/clock.hpp"
#include "app/base/os/dir_stamp.hpp"
#include "core/base/sha256.hpp"
#include "tests/support/settled_stamps.hpp"

namespace lorvix::cloud_sync::engine_test {
namespace {

using testing::Fault;
using testing::Op;

// Fixture that lays out question folders, media.db and sync.db under one root and runs scans and
// pushes on them. SyncEnv supplies the root, the fake service and the question helpers; the
// methods here put media in place, run the code under test and read back what it stored.
class Media : public SyncEnv {
 protected:
  fs::path assets(std::string_view qid) const { return root / "items" / (std::string(qid) + ".q") / "assets"; }
  // Puts one file among a question's own assets, first adding the question when it has no item
  // yet. Repeated calls for one id therefore pile up files in the same question, and rel may hold
  // subfolders.
  void entity(std::string_view qid, std::string_view rel, std::string_view bytes) {
    if (!fs::exists(item(qid))) add(qid);
    write_bytes(assets(qid) / rel, std::string(bytes));
  }
  // A shared object and one use of it, as the ingest records them.
  std::string shared(std::string_view qid, std::string_view filename, std::string_view bytes, std::string ext = "png") {
    if (!fs::exists(item(qid))) add(qid);
    const fs::path tmp = dir / "incoming";
    write_bytes(tmp, std::string(bytes));
    const auto hash = *media_ingest::hash_file(tmp);
    write_bytes(media_push::shared_path(root, hash, ext), std::string(bytes));
    auto conn = media_db::open(root);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(media_db::upsert_object(*conn, hash, ext, static_cast<std::int64_t>(bytes.size()), "image/png", 1));
    EXPECT_TRUE(media_db::add_ref(*conn, qid, filename, hash));
    return hash;
  }
  Result<media_push::EntityScan, AppError> scan() {
    return media_push::scan_entity_assets(root);
  }
  std::string scan_error() {
    auto r = scan();
    EXPECT_FALSE(r);
    return r ? "" : r.error().as<error::Command>()->detail;
  }
  // An error is reported as a test failure and turned into an empty summary, so the checks after
  // the call still run. Tests that expect an error call media_push_impl themselves.
  media_push::MediaPushSummary push() {
    auto s = media_push::media_push_impl(api, uuid, root, db);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return s ? *s : media_push::MediaPushSummary{};
  }
  std::size_t media_requests() const {
    return fake.requests(Op::media_exists).size() + fake.requests(Op::media_refs).size() +
           fake.requests(Op::media_sts).size() + fake.requests(Op::object_put).size();
  }
  // The outer dereference assumes that the read itself worked. The optional it leaves tells a
  // question without a stored snapshot (nullopt) from one whose stored list is empty ("[]").
  std::optional<std::string> stored(std::string_view qid) { return *db.meta_get("media_snapshot:" + std::string(qid)); }
  static std::string media_hash(std::string_view bytes) { return sha256::hex(bytes).substr(0, 12); }

  db::SyncDb db = open();
};

TEST_F(Media, ScanNamesEntityFilesAsTheServiceKeysThem) {
  entity("q1", "sub/a.PNG", "png bytes");
  entity("q1", ".hidden", "hidden");
  entity("q1", "b.mediaref", "stub");
  entity("q2", "same.jpg", "png bytes");
  add("q3");
  // A conflict copy of a whole question folder is passed over with one log entry; it is no error
  // and adds neither an id nor a reference.
  fs::create_directories(root / "items" / "q1 (冲突副本).q" / "assets");
  write_bytes(root / "items" / "q1 (冲突副本).q" / "assets" / "x.png", "x");
  logging::sink::ScopedCapture log;
  auto s = scan();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->question_ids, (std::vector<std::string>{"q1", "q2", "q3"}));
  ASSERT_EQ(s->refs.size(), 3u);
  EXPECT_EQ(s->refs[0].filename, ".hidden");
  EXPECT_EQ(s->refs[0].ext, "");
  EXPECT_EQ(s->refs[0].mime, "application/octet-stream");
  EXPECT_EQ(s->refs[1].filename, "sub/a.PNG");
  EXPECT_EQ(s->refs[1].ext, "png");
  EXPECT_EQ(s->refs[1].mime, "image/png");
  EXPECT_EQ(s->refs[1].size, 9u);
  EXPECT_EQ(s->refs[2].question_id, "q2");
  EXPECT_EQ(s->refs[2].hash, s->refs[1].hash) << "equal bytes, one hash";
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].msg, "[media_push] 跳过目录级冲突副本题目目录");
}

// Walks both sides of the two length limits. An extension may have 16 characters and not 17. For
// the path, d/ plus 250 letters plus .png is 2 + 250 + 4 = 256 and passes; one letter more makes
// 257 and is refused.
TEST_F(Media, ScanRefusesNamesTheServiceCannotKey) {
  struct Case {
    std::string rel;
    std::string detail;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"a.b-c", "实体媒体扩展名含非法字符：a.b-c"},
      {"a." + std::string(17, 'x'), "实体媒体扩展名超过 16 字符：a." + std::string(17, 'x')},
      {"a." + std::string(16, 'x'), ""},
      {"d/" + std::string(250, 'n') + ".png", ""},
      {"d/" + std::string(251, 'n') + ".png", "实体媒体相对路径为空或超过 256 字符：d/" + std::string(251, 'n') + ".png"},
  };
  for (const auto& c : cases) {
    // Files of the previous case must go first, or a refused name would fail the following cases
    // as well.
    fs::remove_all(root / "items");
    entity("q1", c.rel, "x");
    if (c.detail.empty()) {
      auto s = scan();
      EXPECT_TRUE(s) << c.rel << ": " << s.error().to_string();
    } else {
      EXPECT_EQ(scan_error(), c.detail) << c.rel;
    }
  }
  fs::remove_all(root / "items");
  add("q1");
  fs::create_directories(root / "items" / "ABC.q");
  EXPECT_TRUE(scan_error().starts_with("非法题目目录 ABC.q："));
}

// Both questions have a link in place of their assets folder. The one leading to kept, under the
// root, is walked; the one leading out to private is passed over without an error, and its
// question still appears in question_ids.
TEST_F(Media, AnAssetsLinkIsWalkedOnlyInsideTheLibrary) {
  add("inner");
  add("outer");
  write_bytes(root / "kept" / "pic.png", "kept");
  fs::create_directory_symlink(root / "kept", assets("inner"));
  const fs::path secret = dir / "private";
  write_bytes(secret / "diary.txt", "not for the cloud");
  fs::create_directory_symlink(secret, assets("outer"));
  auto s = scan();
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->refs.size(), 1u);
  EXPECT_EQ(s->refs[0].question_id, "inner");
  EXPECT_EQ(s->question_ids, (std::vector<std::string>{"inner", "outer"}));
}

// Snapshots are compared as text, so equal media must give equal text: entries are ordered by file
// name whatever order they come in, and the keys have a fixed order.
TEST_F(Media, SnapshotsAreCanonicalAndKnowTheirOlderForm) {
  const std::vector<MediaSnapshotEntry> entries = {{"b.png", "h2", "png", "entity"}, {"a\"x.png", "h1", "png", "shared"}};
  const auto text = media_snapshot(entries);
  EXPECT_EQ(text, R"([{"filename":"a\"x.png","hash":"h1","ext":"png","placement":"shared"},)"
                  R"({"filename":"b.png","hash":"h2","ext":"png","placement":"entity"}])");
  EXPECT_EQ(media_snapshot(std::vector<MediaSnapshotEntry>{entries[1], entries[0]}), text);
  EXPECT_EQ(media_snapshot(std::vector<MediaSnapshotEntry>{}), "[]");
  // The older form is a hash over the same entries, with NUL between fields and a newline between
  // records. The literal holds NULs, so its length is given: 21 bytes for the first record, 1 for
  // the newline and 19 for the second make 41.
  EXPECT_EQ(legacy_media_snapshot(text),
            hash::source_hash(std::string("a\"x.png\0h1\0png\0shared\nb.png\0h2\0png\0entity", 41)));
  EXPECT_EQ(legacy_media_snapshot("{}"), std::nullopt);
  EXPECT_EQ(legacy_media_snapshot("[1]"), std::nullopt);

  entity("q1", "a.png", "a");
  const auto hash = shared("q2", "s.png", "s");
  {
    auto conn = media_db::open(root);
    ASSERT_TRUE(media_db::add_ref(*conn, "q3", "gone.png", "000000000000"));
  }
  auto snaps = media_push::local_media_snapshots(root);
  ASSERT_TRUE(snaps) << snaps.error().to_string();
  EXPECT_EQ(snaps->size(), 2u) << "q3 points at a missing object: no snapshot";
  EXPECT_EQ(snaps->at("q2"), media_snapshot(std::vector<MediaSnapshotEntry>{{"s.png", hash, "png", "shared"}}));
}

// The push takes a question's assets folder from what the sync database
// recorded of it while the folder's stamp holds, reading only the files it
// names. What the push then stores for every question must be what a full
// listing gives, through every change that a stamp or a file's bytes tell.
TEST_F(Media, FoldersTakenFromTheirRecordsStillShowEveryChange) {
  test_support::SettledStamps settled;
  entity("q1", "a.png", "a1");
  entity("q2", "b.png", "b1");
  add("q3");
  // A stored snapshot marks a question as one whose list the push replaces and then stores;
  // without it the stored() checks below would find nothing.
  for (const char* q : {"q1", "q2", "q3"}) ASSERT_TRUE(db.set_media_snapshot(q, "[]"));
  push();
  // Counts records with content. A record can also be kept with an empty value, and that one does
  // not stand for a folder.
  auto records = [&] {
    auto rows = db.meta_with_prefix("media_folder:").value();
    return std::count_if(rows.begin(), rows.end(), [](const auto& row) { return !row.second.empty(); });
  };
  EXPECT_EQ(records(), 2) << "a question without assets has no record";
  struct Change {
    std::string what;
    std::function<void()> make;
  };
  // The changes build on one another, so their order matters: c.png is added and then removed, and
  // a.png becomes d.png before d.png is swapped for a link.
  const std::vector<Change> changes = {
      {"nothing", [] {}},
      {"an asset written again in place", [&] { write_bytes(assets("q1") / "a.png", "a2"); }},
      {"an asset added", [&] { write_bytes(assets("q1") / "c.png", "c"); }},
      {"an asset removed", [&] { fs::remove(assets("q1") / "c.png"); }},
      {"an asset renamed", [&] { fs::rename(assets("q1") / "a.png", assets("q1") / "d.png"); }},
      {"a folder of assets added", [&] { write_bytes(assets("q2") / "sub" / "e.png", "e"); }},
      {"a file added to that folder", [&] { write_bytes(assets("q2") / "sub" / "f.png", "f"); }},
      {"an asset swapped for a link",
       [&] {
         fs::remove(assets("q1") / "d.png");
         fs::create_symlink(assets("q2") / "b.png", assets("q1") / "d.png");
       }},
      {"the assets folder made anew",
       [&] {
         fs::remove_all(assets("q1"));
         write_bytes(assets("q1") / "g.png", "g");
       }},
      {"assets for a question that had none", [&] { write_bytes(assets("q3") / "h.png", "h"); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    push();
    auto listed = media_push::local_media_snapshots(root);
    ASSERT_TRUE(listed);
    for (const char* q : {"q1", "q2", "q3"}) EXPECT_EQ(stored(q), listed->at(q)) << q;
  }
  EXPECT_EQ(records(), 2) << "q2 holds a folder now: listed every time, its record kept empty";

  // While its stamp holds, a record stands for the folder's listing: a
  // file it does not name is not seen, one it names that is gone sends the
  // push back to the listing.
  write_bytes(assets("q1") / "i.png", "i");
  // Taken after i.png was written, so the stamp matches the folder as it is now while the record
  // built from it names g.png alone.
  auto stamp = os::dir_stamp_at(*os::open_dir_beneath(root, ""), "items/q1.q/assets");
  ASSERT_TRUE(stamp);
  // A record is the folder's inode and change time, followed by a slash and a name for a file:
  // inode 7, changed at 100 s and 5 ns, gives "7 100 5/g.png". A second file adds another slash
  // and name.
  const std::string record = fmt::format("{} {} {}/g.png", stamp->inode, stamp->ctime_sec, stamp->ctime_nsec);
  ASSERT_TRUE(db.meta_set("media_folder:q1", record));
  push();
  EXPECT_EQ(stored("q1"), media_snapshot(std::vector<MediaSnapshotEntry>{{"g.png", media_hash("g"), "png", "entity"}}));
  ASSERT_TRUE(db.meta_set("media_folder:q1", record + "/gone.png"));
  push();
  EXPECT_EQ(stored("q1"), media_push::local_media_snapshots(root)->at("q1"));
}

// Records may be objects or arrays, even mixed in one list. Objects may order their keys freely
// and carry extra ones, but a missing, repeated or non-string field refuses the whole text; arrays
// need exactly four strings. A refused text gives nullopt, which is how an older digest is told
// from a snapshot.
TEST(MediaSnapshot, ReadsObjectAndArrayRecordsAndNothingElse) {
  const MediaSnapshotEntry fig{"fig.png", "55000e953e10", "png", "entity"};
  struct Case {
    std::string text;
    std::optional<std::vector<MediaSnapshotEntry>> entries;  // none: not a snapshot
  };
  const std::vector<Case> cases = {
      {"[]", std::vector<MediaSnapshotEntry>{}},
      {R"( [{"filename":"fig.png","hash":"55000e953e10","ext":"png","placement":"entity","extra":1}] )",
       std::vector<MediaSnapshotEntry>{fig}},
      {R"([["fig.png","55000e953e10","png","entity"]])", std::vector<MediaSnapshotEntry>{fig}},
      {R"([["fig.png","55000e953e10","png","entity"],{"placement":"shared","ext":"","hash":"h","filename":"s"}])",
       std::vector<MediaSnapshotEntry>{fig, {"s", "h", "", "shared"}}},
      {R"([["fig.png","55000e953e10","png"]])", std::nullopt},
      {R"([["fig.png","55000e953e10","png","entity","more"]])", std::nullopt},
      {R"([["fig.png","55000e953e10",3,"entity"]])", std::nullopt},
      {R"([{"filename":"a","hash":"h","placement":"entity"}])", std::nullopt},
      {R"([{"filename":"a","hash":"h","ext":"","placement":"entity","hash":"h"}])", std::nullopt},
      {R"([{"filename":"a","hash":1,"ext":"","placement":"entity"}])", std::nullopt},
      {"[] x", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      {"0123456789abcdef", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_media_snapshot(c.text);
    EXPECT_EQ(read.has_value(), c.entries.has_value()) << c.text;
    if (!read || !c.entries) continue;
    ASSERT_EQ(read->size(), c.entries->size()) << c.text;
    for (std::size_t i = 0; i < read->size(); ++i) {
      const auto& [f, h, e, p] = (*read)[i];
      const auto& [wf, wh, we, wp] = (*c.entries)[i];
      EXPECT_EQ(std::tie(f, h, e, p), std::tie(wf, wh, we, wp)) << c.text << " #" << i;
    }
    // The older digest is the same whichever form the records take.
    EXPECT_EQ(legacy_media_snapshot(c.text), legacy_media_snapshot(media_snapshot(*c.entries))) << c.text;
  }
}

// Stored snapshots are compared as text, so media_snapshot has to agree byte for byte with the
// compact dump of nlohmann's library, also for names that need escapes or hold invalid UTF-8.
TEST(MediaSnapshot, WritesWhatTheJsonLibraryWrites) {
  // Every byte below 0x20, the two JSON escapes, DEL, non-ASCII text and
  // bytes that are not UTF-8 (the library's replacement applies to those).
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls += c;
  // The embedded NUL survives through the explicit length 6, and the last name breaks off after
  // two bytes of a three-byte character.
  const std::vector<std::string> names = {controls, "a\"b\\c/d\x7f", "图/题 1.png", std::string("nul\0in", 6),
                                          "bad\xff\xfe.png", "cut\xe5\x9b"};
  for (const auto& name : names) {
    // ordered_json keeps the keys as inserted; the plain json type would sort them and give
    // another text.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    arr.push_back({{"filename", name}, {"hash", "0123456789ab"}, {"ext", "png"}, {"placement", "entity"}});
    EXPECT_EQ(media_snapshot(std::vector<MediaSnapshotEntry>{{name, "0123456789ab", "png", "entity"}}),
              arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << nlohmann::json(name).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

// Three references share two different contents, so two objects are uploaded under one request for
// credentials. On the second push the service already has both hashes, which counts them as
// deduped and leaves nothing to upload.
TEST_F(Media, OneUploadPerHashThenTheServiceHasIt) {
  entity("q1", "a.png", "same image");
  entity("q2", "b.png", "same image");
  const auto hash = shared("q3", "s.png", "shared image");
  auto s = push();
  EXPECT_EQ(s.uploaded, 2u);
  EXPECT_EQ(s.deduped, 0u);
  EXPECT_EQ(s.refs_registered, 3u);
  EXPECT_TRUE(s.failed.empty());
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(fake.requests(Op::object_put).size(), 2u);
  EXPECT_EQ(fake.requests(Op::media_sts).size(), 1u);
  const auto object = fake.object(api::object_key(testing::SyncFake::key_template(uuid), hash, "png"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->bytes, "shared image");
  EXPECT_EQ(fake.media_refs(uuid, "q2").size(), 1u);
  EXPECT_EQ(stored("q1"), std::nullopt) << "a new question gets no snapshot from the push";

  fake.clear_log();
  s = push();
  EXPECT_EQ(s.uploaded, 0u);
  EXPECT_EQ(s.deduped, 2u);
  EXPECT_TRUE(fake.requests(Op::media_sts).empty()) << "nothing to upload, no credentials";
}

// Both stored snapshots differ from the files on disk: q1 has gained a.png and q2 has lost
// old.png. Both ids are therefore stated for replacement, although just one reference goes along.
TEST_F(Media, AReplacedQuestionStatesItsWholeListThenRestsUnchanged) {
  entity("q1", "a.png", "a");
  add("q2");
  ASSERT_TRUE(db.set_media_snapshot("q1", "[]"));
  ASSERT_TRUE(db.set_media_snapshot("q2", R"([{"filename":"old.png","hash":"h","ext":"png","placement":"entity"}])"));
  auto s = push();
  EXPECT_EQ(s.refs_registered, 1u);
  const auto refs = fake.requests(Op::media_refs);
  ASSERT_EQ(refs.size(), 1u);
  const auto body = nlohmann::json::parse(refs[0].body);
  EXPECT_EQ(body["replaceQuestionIds"], (nlohmann::json{"q1", "q2"}));
  EXPECT_EQ(stored("q2"), "[]") << "all media removed: an empty list is stated and stored";
  ASSERT_TRUE(stored("q1"));
  fake.clear_log();
  s = push();
  EXPECT_EQ(media_requests(), 0u) << "every question unchanged: no network";

  // The older digest form counts as unchanged too.
  ASSERT_TRUE(db.set_media_snapshot("q1", *legacy_media_snapshot(*stored("q1"))));
  push();
  EXPECT_EQ(media_requests(), 0u);
}

// A failure is put on the list and the push carries on. q1 loses its dangling reference but
// registers a.png; q2 is held back whole by its blocked flag, and its failure carries the question
// id in place of a file name.
TEST_F(Media, ProblemsOfOneObjectOrQuestionDoNotStopTheRun) {
  entity("q1", "a.png", "a");
  entity("q2", "b.png", "b");
  ASSERT_TRUE(db.set_media_sync_blocked("q2", true));
  {
    auto conn = media_db::open(root);
    ASSERT_TRUE(media_db::add_ref(*conn, "q1", "gone.png", "000000000000"));
  }
  auto s = push();
  ASSERT_EQ(s.failed.size(), 2u);
  EXPECT_EQ(s.failed[0].reason, "media_refs 指向缺失的 media_objects 行，请重建媒体索引");
  EXPECT_EQ(s.failed[1].filename, "q2");
  EXPECT_EQ(s.failed[1].reason, "上轮媒体 hydrate/对账未完整成功，已暂停回推以保护云端清单");
  EXPECT_EQ(fake.media_refs(uuid, "q1").size(), 1u) << "the broken question's other references still go";
  EXPECT_TRUE(fake.media_refs(uuid, "q2").empty());
}

// Expired as issued, or by the program's clock: the credentials' time runs
// out on the one clock that a test can move.
TEST_F(Media, ExpiredCredentialsUploadNothingAndStoreNoSnapshot) {
  for (const bool clock_moved : {false, true}) {
    SCOPED_TRACE(clock_moved ? "the program's clock an hour on" : "expired when issued");
    entity("q1", "a.png", clock_moved ? "b" : "a");
    ASSERT_TRUE(db.set_media_snapshot("q1", "[]"));
    std::optional<os::testing::ManualClock> clock;
    if (clock_moved) {
      // The service issues at the real time and for 1800 s, while the program's clock then moves
      // on 3600 s, so the credentials ran out half an hour ago. The issue time is read before the
      // manual clock takes over.
      fake.set_clock([issued = static_cast<std::int64_t>(os::now_secs())] { return issued; });
      fake.set_sts_lifetime(1800);
      clock.emplace();
      clock->advance(std::chrono::hours(1));
    } else {
      fake.set_sts_lifetime(-10);
    }
    auto s = push();
    EXPECT_EQ(s.uploaded, 0u);
    ASSERT_EQ(s.failed.size(), 1u);
    EXPECT_EQ(s.failed[0].filename, "a.png");
    EXPECT_EQ(s.failed[0].reason, "COS STS 凭证已过期，请重新同步");
    EXPECT_TRUE(fake.requests(Op::object_put).empty());
    // The stored list stays as it was, so the next push still sees the question as changed.
    EXPECT_EQ(stored("q1"), "[]");
  }
}

TEST_F(Media, OneFailedUploadHoldsBackOnlyTheQuestionsUsingIt) {
  // Uploads go in ascending hash order: the first one is made to fail.
  std::string lost = "image one", kept = "image two";
  // Assigns the roles by hash, not by text, so that the single fault hits the content meant to be
  // lost.
  if (media_hash(lost) > media_hash(kept)) std::swap(lost, kept);
  const std::string old = R"([{"filename":"old.png","hash":"000000000000","ext":"png","placement":"entity"}])";
  entity("lost-replaced", "a.png", lost);
  entity("lost-new", "b.png", lost);
  entity("kept-replaced", "c.png", kept);
  ASSERT_TRUE(db.set_media_snapshot("lost-replaced", old));
  ASSERT_TRUE(db.set_media_snapshot("kept-replaced", old));
  fake.fault(Op::object_put, Fault::answer(500, "<Error><Code>InternalError</Code></Error>"));
  auto s = push();
  EXPECT_EQ(s.uploaded, 1u);
  ASSERT_EQ(s.failed.size(), 1u);
  EXPECT_EQ(s.failed[0].hash, media_hash(lost));
  EXPECT_FALSE(s.failed[0].reason.empty());
  EXPECT_EQ(s.error, std::nullopt) << "one object's failure does not fail the run";
  EXPECT_TRUE(fake.media_refs(uuid, "lost-replaced").empty());
  EXPECT_TRUE(fake.media_refs(uuid, "lost-new").empty());
  EXPECT_EQ(fake.media_refs(uuid, "kept-replaced").size(), 1u);
  EXPECT_EQ(stored("lost-replaced"), old) << "left out of the replacement, so its snapshot stays";
  EXPECT_NE(stored("kept-replaced"), old);

  // The next push uploads what failed and registers the rest.
  s = push();
  EXPECT_EQ(s.uploaded, 1u);
  EXPECT_TRUE(s.failed.empty());
  EXPECT_EQ(fake.media_refs(uuid, "lost-replaced").size(), 1u);
  EXPECT_EQ(fake.media_refs(uuid, "lost-new").size(), 1u);
  EXPECT_NE(stored("lost-replaced"), old);
}

// A refused reference sets the summary's error, while the push itself still returns a summary. The
// snapshot stays at "[]", so the question counts as changed and is stated again next time.
TEST_F(Media, RefusedReferencesLeaveTheSnapshotAndSayWhy) {
  entity("q1", "a.png", "a");
  ASSERT_TRUE(db.set_media_snapshot("q1", "[]"));
  const auto hash = media_push::scan_entity_assets(root)->refs.at(0).hash;
  fake.reject_hashes({hash});
  auto s = push();
  EXPECT_EQ(s.error, "服务端拒绝 1 条媒体引用，媒体未完整登记，请重试同步");
  EXPECT_EQ(stored("q1"), "[]");
}

TEST_F(Media, ReplacementRequestsHoldTwoHundredQuestionsAndNeverSplitOne) {
  // 201 replaced questions with one reference each: 200 ids, then 1.
  for (int i = 0; i < 201; ++i) {
    // The zero-padded ids run from r000 to r200, and the equal bytes keep it to one object, so the
    // number of questions alone decides the split.
    const auto qid = fmt::format("r{:03}", i);
    entity(qid, "a.png", "same");
    ASSERT_TRUE(db.set_media_snapshot(qid, "[]"));
  }
  push();
  auto requests = fake.requests(Op::media_refs);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["replaceQuestionIds"].size(), 200u);
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["replaceQuestionIds"].size(), 1u);

  // 100 references pending, then a question with 150: the pending go first.
  fs::remove_all(root / "items");
  fake.clear_log();
  for (int i = 0; i < 100; ++i) write_bytes(assets("a") / fmt::format("{:03}.png", i), "same");
  for (int i = 0; i < 150; ++i) write_bytes(assets("b") / fmt::format("{:03}.png", i), "same");
  add("a");
  add("b");
  ASSERT_TRUE(db.set_media_snapshot("a", "[]"));
  ASSERT_TRUE(db.set_media_snapshot("b", "[]"));
  push();
  requests = fake.requests(Op::media_refs);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["refs"].size(), 100u);
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["refs"].size(), 150u);
}

// At 1000 references the question goes out in one request; at 1001 the push fails as a whole
// instead of listing a failure. The files share the same bytes, so the limit counts references and
// not objects.
TEST_F(Media, AQuestionMayHoldAThousandReferencesNotMore) {
  for (int i = 0; i < 1000; ++i) write_bytes(assets("q1") / fmt::format("{:04}.png", i), "same");
  add("q1");
  ASSERT_TRUE(db.set_media_snapshot("q1", "[]"));
  auto s = push();
  EXPECT_EQ(s.refs_registered, 1000u);
  EXPECT_EQ(fake.requests(Op::media_refs).size(), 1u) << "a question's references are never split";
  write_bytes(assets("q1") / "1000.png", "same");
  auto r = media_push::media_push_impl(api, uuid, root, db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<error::Command>()->detail, "题目 q1 的媒体引用超过 1000 条，请拆分题目资源");
}

}  // namespace
}  // namespace lorvix::cloud_sync::engine_test
