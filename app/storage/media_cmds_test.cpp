// The media store commands through the command table, on a small library
// with shared objects, stubs of every kind and entity files.
#include "app/storage/media_cmds.hpp"

#include <gtest/gtest.h>

#include "app/storage/library.hpp"
#include "app/storage/media_db.hpp"
#include "app/storage/test_support.hpp"
#include "core/mediaref.hpp"

namespace lorvix::commands {
namespace {

using nlohmann::json;
using storage_test::read_bytes;
using storage_test::TempDir;
using storage_test::write_bytes;
namespace fs = std::filesystem;

// Runs the media commands by name, with JSON arguments, on a new library in a temporary folder for
// each test, and checks the reply together with what is left on disk and in the database. SetUp
// creates the library and registers the commands; stub and object then write store files directly,
// without the ingest command. call returns the raw result, ok expects success, and error_code
// expects a coded failure. build_fixture holds the mixed library that the rebuild and the
// integrity scan are both measured against.
struct MediaCommands : ::testing::Test {
  TempDir dir;
  fs::path lib = dir / "lib";
  StateRegistry states;
  // Built from states, which therefore has to be declared above it.
  AppHandle app{states, std::make_shared<NullEventSink>()};
  Registry registry;

  void SetUp() override {
    fs::create_directories(lib);
    // A bare folder would do for the rebuild and the scan, but ingest_media first reads the
    // library and refuses a root that is none.
    ASSERT_TRUE(library::create_library(lib, "测试", "数学", "高中"));
    register_media_commands(registry);
  }
  Result<json, Failure> call(std::string_view name, json args) { return registry.invoke(name, args, app); }
  // On failure the expectation is recorded with the error's payload and null JSON is returned, so
  // the test goes on without reading a missing value.
  json ok(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().payload().dump());
    return r ? *r : json();
  }
  // The marker text stands for both a success and a failure that carries no AppError, so a
  // comparison with a code fails in either case.
  std::string error_code(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    if (r || !r.error().app_error()) return "<no app error>";
    return std::string(r.error().app_error()->code());
  }

  // Writes a well-formed stub whether or not its object exists. The type is "video/mp4" even for
  // an mp3; the rebuild derives the type from the object's extension, so this does not show up in
  // the database.
  fs::path stub(const std::string& qdir, const std::string& name, const std::string& hash, const std::string& original) {
    const fs::path p = lib / "items" / qdir / "assets" / (name + ".mediaref");
    write_bytes(p, mediaref::MediaRef{original, "video/mp4", hash, 4}.to_text());
    return p;
  }
  // Objects lie in a folder named by their first two characters, as in
  // shared/media/aa/aaaaaaaaaaaa.mp4; a stub's relative path must lead to the same place.
  fs::path object(const std::string& file) {
    const fs::path p = lib / "shared" / "media" / file.substr(0, 2) / file;
    write_bytes(p, "data");
    return p;
  }
};

// Two good objects (one with two stubs), an upper-case and a 13-character
// stem, a stub of a missing object, an unreadable stub, a stub outside a
// ".q" folder.
void build_fixture(MediaCommands& t) {
  t.object("aaaaaaaaaaaa.mp4");
  t.object("bbbbbbbbbbbb.mp3");
  t.object("AB12CD34EF56.mp4");
  t.object("ccccccccccccc.mp4");
  t.stub("q1.q", "a.mp4", "aaaaaaaaaaaa", "a.mp4");
  t.stub("q2.q", "a2.mp4", "aaaaaaaaaaaa", "a2.mp4");
  t.stub("q2.q", "b.mp3", "bbbbbbbbbbbb", "b.mp3");
  t.stub("q3.q", "gone.mp4", "dddddddddddd", "gone.mp4");
  // The two commands treat this stub differently: the rebuild drops it, and the scan accepts it as
  // a reference.
  t.stub("notq", "x.mp4", "aaaaaaaaaaaa", "x.mp4");
  write_bytes(t.lib / "items" / "q4.q" / "assets" / "bad.mp4.mediaref", "%%LORVIX-MEDIAREF v=1\nhash: aaa\n");
}

// Four object files and six stubs go in, and two objects and three refs come out.
TEST_F(MediaCommands, EnsureMediaDbRebuildsFromDisk) {
  build_fixture(*this);
  {
    // Stale rows that the rebuild must drop.
    auto db = media_db::open(lib).value();
    // The hash has no file on disk, so these rows can vanish only if the rebuild clears the tables
    // instead of adding to them.
    ASSERT_TRUE(media_db::upsert_object(db, "eeeeeeeeeeee", "png", 1, "image/png", 1));
    ASSERT_TRUE(media_db::add_ref(db, "q9", "e.png", "eeeeeeeeeeee"));
  }
  const json reply = ok("ensure_media_db", {{"library", lib.string()}});
  // The upper-case and 13-character stems are skipped, which leaves two objects. Of the six stubs,
  // gone.mp4 has no object, x.mp4 is not in a ".q" folder and bad.mp4 cannot be parsed, which
  // leaves three.
  EXPECT_EQ(reply.dump(), R"({"objects":2,"refs":3})");

  auto db = media_db::open(lib).value();
  auto objects = media_db::list_objects(db).value();
  ASSERT_EQ(objects.size(), 2u);
  for (const auto& o : objects) {
    // The first hash has stubs in q1 and q2, so 2; the stub in "notq" would have made it 3.
    EXPECT_EQ(o.ref_count, o.hash == "aaaaaaaaaaaa" ? 2 : 1) << o.hash;
    // The length of "data", taken from the file itself.
    EXPECT_EQ(o.size, 4);
    EXPECT_EQ(o.mime, o.hash == "aaaaaaaaaaaa" ? "video/mp4" : "audio/mpeg");
  }
  EXPECT_EQ(media_db::list_refs(db).value().size(), 3u);
}

// The one stub here is valid, but no object was collected for it, so it yields no ref; the missing
// shared folder is not an error.
TEST_F(MediaCommands, EnsureMediaDbWithoutSharedStoreEmptiesTables) {
  stub("q1.q", "a.mp4", "aaaaaaaaaaaa", "a.mp4");
  EXPECT_EQ(ok("ensure_media_db", {{"library", lib.string()}}).dump(), R"({"objects":0,"refs":0})");
}

// The library path names a plain file, which the directory check refuses before the database is
// opened.
TEST_F(MediaCommands, EnsureMediaDbOnAFileFailsAndCreatesNothing) {
  write_bytes(dir / "plain", "x");
  auto r = call("ensure_media_db", {{"library", (dir / "plain").string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app_error()->as<error::Command>()->detail, "路径不是目录：" + (dir / "plain").string());
  EXPECT_FALSE(fs::exists(dir / ".index"));
}

TEST_F(MediaCommands, ScanMediaIntegrityCountsEveryKind) {
  build_fixture(*this);
  const json report = ok("scan_media_integrity", {{"library", lib.string()}});
  // Only gone.mp4 in q3 names a hash without a file; the stub with the three-character hash counts
  // as invalid, not broken.
  EXPECT_EQ(report["broken"], 1);
  EXPECT_EQ(report["invalid"], 1);
  // The upper-case and 13-character stems name no readable stub. The stub
  // outside a ".q" folder still counts as a reference here.
  EXPECT_EQ(report["orphan"], 2);
  EXPECT_EQ(report["brokenExamples"], json::array({(lib / "items/q3.q/assets/gone.mp4.mediaref").string()}));
  EXPECT_EQ(report["invalidExamples"], json::array({(lib / "items/q4.q/assets/bad.mp4.mediaref").string()}));
  // Key order as the command body gives it.
  const nlohmann::ordered_json ordered = media_cmds::scan_media_integrity(lib.string()).value();
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"broken", "invalid", "orphan", "brokenExamples", "invalidExamples",
                                            "orphanExamples"}));
  // The scan must stay read-only: it leaves no database behind.
  EXPECT_FALSE(fs::exists(lib / ".index" / "media.db"));
}

// All seven stubs name an object that does not exist. The count goes on to 7 while the list of
// paths stops at 5.
TEST_F(MediaCommands, ScanKeepsFiveExamples) {
  for (int i = 0; i < 7; ++i) stub("q1.q", "m" + std::to_string(i) + ".mp4", "aaaaaaaaaaaa", "x.mp4");
  const json report = ok("scan_media_integrity", {{"library", lib.string()}});
  EXPECT_EQ(report["broken"], 7);
  EXPECT_EQ(report["brokenExamples"].size(), 5u);
}

// The png lands in the question's own assets and has no hash; the mp4 goes to the shared store and
// gets one.
TEST_F(MediaCommands, IngestMediaReplies) {
  write_bytes(dir / "src" / "fig.png", "png");
  write_bytes(dir / "src" / "clip.mp4", "mp4");
  // Arguments registered as question_id, source_path and logical_name are passed in camel case.
  const json entity = ok("ingest_media", {{"library", lib.string()},
                                          {"questionId", "q1"},
                                          {"sourcePath", (dir / "src" / "fig.png").string()},
                                          {"logicalName", "fig.png"}});
  // Both sides are sorted json objects, so this compares keys and values but not the order in
  // which the command wrote them.
  EXPECT_EQ(entity.dump(), json({{"placement", "entity"},
                                 {"logicalName", "fig.png"},
                                 {"writtenAt", (lib / "items/q1.q/assets/fig.png").string()},
                                 {"deduped", false},
                                 {"hash", nullptr}})
                               .dump());
  const json args = {{"library", lib.string()},
                     {"questionId", "q1"},
                     {"sourcePath", (dir / "src" / "clip.mp4").string()},
                     {"logicalName", "clip.mp4"}};
  const json first = ok("ingest_media", args);
  const json again = ok("ingest_media", args);
  EXPECT_EQ(first["placement"], "shared");
  EXPECT_EQ(first["deduped"], false);
  // The same content comes in a second time, so the object is already there: the reply says
  // deduped and gives the same hash.
  EXPECT_EQ(again["deduped"], true);
  EXPECT_EQ(again["hash"], first["hash"]);
  EXPECT_EQ(std::string(first["hash"]).size(), 12u);
}

// Each call differs from a valid one in one respect, so the code can be traced to the bad id,
// name, source or root.
TEST_F(MediaCommands, IngestMediaErrors) {
  write_bytes(dir / "src" / "id_rsa", "k");
  write_bytes(dir / "src" / "a.png", "png");
  auto args = [&](std::string qid, fs::path source, std::string name, fs::path root) {
    return json{{"library", root.string()}, {"questionId", qid}, {"sourcePath", source.string()}, {"logicalName", name}};
  };
  // A question id may hold only ASCII letters, digits, "-" and "_", so the dot is refused.
  EXPECT_EQ(error_code("ingest_media", args("q.1", dir / "src/a.png", "a.png", lib)), "E-MEDIA-INVALID-NAME");
  EXPECT_EQ(error_code("ingest_media", args("q1", dir / "src/a.png", "a/b", lib)), "E-MEDIA-INVALID-NAME");
  // The logical name "k" is harmless; it is the source file's name that leads to the refusal.
  EXPECT_EQ(error_code("ingest_media", args("q1", dir / "src/id_rsa", "k", lib)), "E-MEDIA-INGEST-SENSITIVE-SOURCE");
  EXPECT_EQ(error_code("ingest_media", args("q1", dir / "src/none.png", "a.png", lib)), "E-MEDIA-INGEST-READ");
  // A plain file takes the place where the folder q2.q would have to be created, which forces a
  // write error without relying on permissions.
  write_bytes(lib / "items" / "q2.q", "blocks the folder");
  auto blocked = call("ingest_media", args("q2", dir / "src/a.png", "a.png", lib));
  ASSERT_FALSE(blocked);
  const auto* event = blocked.error().app_error()->as<error::FileEvent>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->code, "E-FILE-WRITE");
  // The event has a file code of its own, while the detail keeps the ingest layer's code in front
  // of its message.
  EXPECT_TRUE(event->detail.starts_with("E-MEDIA-INGEST-WRITE: "));

  // A root that is no library is refused, and not created.
  EXPECT_EQ(error_code("ingest_media", args("q1", dir / "src/a.png", "a.png", dir / "nolib")), "E-CMD-IO");
  EXPECT_FALSE(fs::exists(dir / "nolib"));
  auto missing = call("ingest_media", json{{"library", lib.string()}});
  ASSERT_FALSE(missing);
  // Missing arguments are answered with a text failure, which the test reads through text() and
  // not as an app error.
  EXPECT_TRUE(missing.error().text());
}

// Feeds errno values straight into the mapping, since a full disk or an exceeded quota is hard to
// bring about in a test. EIO stands for the values without a case of their own.
TEST_F(MediaCommands, WriteErrorKindsBecomeFileEvents) {
  using media_ingest::IngestError;
  struct Case {
    int err;
    error::FileEventKind kind;
    const char* code;
  };
  for (const Case c : {Case{ENOSPC, error::FileEventKind::DiskFull, "E-FILE-DISKFULL"},
                       Case{EDQUOT, error::FileEventKind::DiskFull, "E-FILE-DISKFULL"},
                       Case{EACCES, error::FileEventKind::Locked, "E-FILE-LOCKED"},
                       Case{EIO, error::FileEventKind::WriteFailed, "E-FILE-WRITE"}}) {
    const AppError e = media_cmds::ingest_error_to_app(IngestError::write({c.err, std::generic_category()}));
    const auto* event = e.as<error::FileEvent>();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->event, c.kind);
    EXPECT_EQ(event->code, c.code);
    EXPECT_EQ(event->path, "");
  }
}

// The sample library that ships with the application is consistent.
TEST_F(MediaCommands, SampleLibraryIsConsistent) {
  const fs::path sample = dir / "sample";
  // Works on a copy, because the rebuild writes a database into the library and the sources should
  // stay as they are.
  fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources" / "sample-library", sample, fs::copy_options::recursive);
  EXPECT_EQ(ok("ensure_media_db", {{"library", sample.string()}}).dump(), R"({"objects":1,"refs":1})");
  const json report = ok("scan_media_integrity", {{"library", sample.string()}});
  EXPECT_EQ(report["broken"], 0);
  EXPECT_EQ(report["invalid"], 0);
  EXPECT_EQ(report["orphan"], 0);
  const fs::path object = sample / "shared/media/90/900dcfd199ce.wav";
  // tone.wav is held only as a stub in the question, so the reply is the path of the shared
  // object.
  EXPECT_EQ(ok("resolve_media", {{"library", sample.string()}, {"questionId", "phy-wave-001"}, {"filename", "tone.wav"}}),
            object.string());
  // The object's name must equal the hash of its bytes; whoever changes the sample sound has to
  // rename the file and update its stub.
  EXPECT_EQ(media_ingest::hash_file(object).value(), "900dcfd199ce");
}

// Covers the three outcomes of a lookup: a file in assets, a refused question id and a name that
// is not there.
TEST_F(MediaCommands, ResolveMediaRepliesPathOrCodedError) {
  write_bytes(lib / "items/q1.q/assets/a.png", "png");
  EXPECT_EQ(ok("resolve_media", {{"library", lib.string()}, {"questionId", "q1"}, {"filename", "a.png"}}),
            (lib / "items/q1.q/assets/a.png").string());
  auto bad = call("resolve_media", {{"library", lib.string()}, {"questionId", "q.1"}, {"filename", "a.png"}});
  ASSERT_FALSE(bad);
  const auto* cmd = bad.error().app_error()->as<error::Command>();
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->code, "E-MEDIA-INVALID-NAME");
  // The key is formed from the error code, so "media" appears twice; a change to the codes also
  // changes the keys.
  EXPECT_EQ(cmd->message_key, "errors.media.media_invalid_name");
  EXPECT_EQ(cmd->detail, "E-MEDIA-INVALID-NAME");
  // "b.png" already has a media extension, so after the exact name and its stub no other extension
  // is tried.
  auto missing = call("resolve_media", {{"library", lib.string()}, {"questionId", "q1"}, {"filename", "b.png"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().app_error()->as<error::Command>()->message_key, "errors.media.media_not_found");
}

}  // namespace
}  // namespace lorvix::commands
