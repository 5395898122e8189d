// Media ingest on real folders: both placements, dedup of shared objects,
// the name and source refusals and the stale-temporary sweep.
#include "app/storage/media_ingest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/os/file.hpp"
#include "app/base/os/file_clock.hpp"
#include "app/storage/media_db.hpp"
#include "app/storage/test_support.hpp"
#include "core/mediaref.hpp"

namespace lorvix::media_ingest {
namespace {

using storage_test::read_bytes;
using storage_test::TempDir;
using storage_test::write_bytes;
using Kind = IngestError::Kind;

// Runs ingest_media and its helpers against real folders, then compares the returned outcome or
// error with what is left on disk and in the media database. Inputs go into src, beside the
// library, so a listing below lib shows only what the ingest put there or a test planted. SetUp
// creates lib alone; src and the question folders appear when a test or the ingest writes them,
// which lets a test put a plain file where a folder is expected and so provoke a chosen error.
// assets() only computes the expected path and creates nothing.
struct IngestFixture : ::testing::Test {
  TempDir dir;
  fs::path lib = dir / "lib";
  fs::path src = dir / "src";
  void SetUp() override { fs::create_directories(lib); }
  fs::path source(const std::string& name, const std::string& bytes) {
    write_bytes(src / name, bytes);
    return src / name;
  }
  fs::path assets(const std::string& qid) { return lib / "items" / (qid + ".q") / "assets"; }
};

TEST(MediaIngestNames, LogicalNameRule) {
  // The backslash is refused as well as the slash, although POSIX allows it in a file name.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb", "a\rb"})
    EXPECT_FALSE(validate_logical_name(bad)) << bad;
  // The length is given because a plain literal would end at the NUL and test the valid name "a".
  EXPECT_FALSE(validate_logical_name(std::string("a\0b", 3)));
  // Only the exact names "." and ".." are special, so "..." and a leading dot pass. Length is not
  // checked here: 300 bytes pass, although many file systems stop at 255.
  for (const std::string& good : {std::string("..."), std::string(".hidden"), std::string("图 1.png"), std::string(300, 'x')})
    EXPECT_TRUE(validate_logical_name(good)) << good;
}

TEST_F(IngestFixture, QuestionIdRule) {
  // The source exists and is readable, so each refusal below can come only from the question id.
  const auto png = source("a.png", "png");
  for (const char* bad : {"", "a.b", "a/b", "a b", "题"}) {
    auto r = ingest_media(lib, bad, png, "a.png");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Kind::InvalidName);
    // This error is the bare code; the read, write and database errors add ": " and a text.
    EXPECT_EQ(r.error().message(), "E-MEDIA-INVALID-NAME");
  }
  EXPECT_TRUE(ingest_media(lib, "Q-12_b", png, "a.png"));
}

TEST_F(IngestFixture, SensitiveSourcesAreRefused) {
  write_bytes(src / "ID_RSA", "k");
  write_bytes(src / ".SSH" / "config", "k");
  write_bytes(src / "keys" / "id_ed25519", "k");
  // The link has a harmless name and a sensitive target, so a check of the given path alone would
  // let it through.
  fs::create_symlink(src / "keys" / "id_ed25519", src / "photo.jpg");
  write_bytes(src / "id_rsa.pub", "k");
  // Upper-case spellings of the key file and of the folder count too, so the comparison must
  // ignore case.
  EXPECT_TRUE(source_path_is_sensitive(src / "ID_RSA"));
  EXPECT_TRUE(source_path_is_sensitive(src / ".SSH" / "config"));
  EXPECT_TRUE(source_path_is_sensitive(src / "photo.jpg"));
  // A path that does not exist is still judged by its components, so failing to resolve it must
  // not turn the answer into false.
  EXPECT_TRUE(source_path_is_sensitive("/no/such/.aws/creds"));
  // The public half of a key pair is allowed, so a match on the prefix "id_rsa" would be too
  // broad.
  EXPECT_FALSE(source_path_is_sensitive(src / "id_rsa.pub"));

  auto r = ingest_media(lib, "q1", src / "photo.jpg", "photo.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::SensitiveSource);
  // The refusal comes before any folder is created in the library.
  EXPECT_FALSE(fs::exists(lib / "items"));
}

TEST_F(IngestFixture, EntityPlacementCopiesAndReplaces) {
  auto first = ingest_media(lib, "q1", source("fig.png", "first"), "图 1.png");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->shared);
  EXPECT_FALSE(first->deduped);
  // An entity carries no hash; hash and deduped belong to the shared placement.
  EXPECT_FALSE(first->hash);
  EXPECT_EQ(first->written_path, assets("q1") / "图 1.png");
  EXPECT_EQ(read_bytes(first->written_path), "first");

  // A different source under the same logical name replaces the earlier file and is not reported
  // as a duplicate.
  auto second = ingest_media(lib, "q1", source("other.png", "second"), "图 1.png");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->deduped);
  EXPECT_EQ(read_bytes(assets("q1") / "图 1.png"), "second");
  // Only the file itself: no temporary left, no database written.
  EXPECT_EQ(storage_test::names_in(assets("q1")), std::vector<std::string>{"图 1.png"});
  EXPECT_FALSE(fs::exists(lib / ".index" / "media.db"));
}

TEST_F(IngestFixture, PlacementByKindAndSize) {
  struct Case {
    std::string name;
    std::size_t size;
    bool shared;
  };
  // The audio limit is inclusive: 10'485'760 bytes are shared, one byte less stays an entity.
  // Video is shared at any size, here 3 bytes, and an unknown extension stays an entity even at
  // the limit, because size counts for audio only.
  const Case cases[] = {
      {"a.mp3", kSharedAudioBytes, true},  {"b.MP3", kSharedAudioBytes - 1, false}, {"c.webm", 3, true},
      {"d.png", 3, false},                 {"e.pdf", 3, false},                     {"noext", 3, false},
      {"f.xyz", kSharedAudioBytes, false},
  };
  for (const auto& c : cases) {
    // The fill expression comes down to the first letter of the name, so a.mp3 is all 'a' and
    // c.webm all 'c': the two shared cases have different contents.
    auto r = ingest_media(lib, "q1", source(c.name, std::string(c.size, 'a' + static_cast<char>(c.name[0] - 'a'))), c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->shared, c.shared) << c.name;
  }
}

TEST_F(IngestFixture, SharedVideoIsStoredOnceWithTwoStubs) {
  const auto clip = source("clip.mp4", "video bytes");
  auto first = ingest_media(lib, "q1", clip, "one.mp4");
  // Same bytes, other logical name: the object is reused, but a second stub and a second reference
  // are still written.
  auto second = ingest_media(lib, "q1", clip, "two.mp4");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->shared && second->shared);
  EXPECT_FALSE(first->deduped);
  EXPECT_TRUE(second->deduped);
  ASSERT_TRUE(first->hash);
  EXPECT_EQ(first->hash, second->hash);
  EXPECT_EQ(first->hash->size(), 12u);
  EXPECT_EQ(*first->hash, hash_file(clip).value());

  // Objects are spread over folders named by the first two characters of the hash, so a hash
  // starting "ab" lies in shared/media/ab.
  const fs::path shard = lib / "shared" / "media" / first->hash->substr(0, 2);
  EXPECT_EQ(storage_test::names_in(shard), std::vector<std::string>{*first->hash + ".mp4"});
  EXPECT_EQ(first->written_path, shard / (*first->hash + ".mp4"));
  EXPECT_EQ(storage_test::names_in(assets("q1")), (std::vector<std::string>{"one.mp4.mediaref", "two.mp4.mediaref"}));

  auto stub = mediaref::parse(read_bytes(assets("q1") / "one.mp4.mediaref"));
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->hash, *first->hash);
  // "video bytes" is 11 bytes long; the stub records the size of the source, not its own.
  EXPECT_EQ(stub->size, 11u);
  EXPECT_EQ(stub->mime, "video/mp4");
  EXPECT_EQ(stub->original, "one.mp4");

  auto db = media_db::open(lib);
  ASSERT_TRUE(db);
  auto objects = media_db::list_objects(*db);
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 1u);
  // One row for the object, with a count that matches the two reference rows.
  EXPECT_EQ((*objects)[0].ref_count, 2);
  EXPECT_EQ((*objects)[0].ext, "mp4");
  EXPECT_EQ(media_db::list_refs(*db)->size(), 2u);
}

// The object keeps the source's extension and the stub's original follows it,
// so the stub still names the object.
TEST_F(IngestFixture, OddExtensionVideoKeepsTheSourceExtension) {
  auto r = ingest_media(lib, "q1", source("lecture.MOV", "mov"), "clip.mp4");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->written_path.filename(), *r->hash + ".MOV");
  auto stub = mediaref::parse(read_bytes(assets("q1") / "clip.mp4.mediaref"));
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->original, "clip.MOV");
  // shared_relpath() has only the stub to work from and takes the extension from original. Had
  // original stayed "clip.mp4", the path would end in .mp4 and miss the .MOV object.
  EXPECT_EQ(lib / "shared" / "media" / stub->shared_relpath(), r->written_path);
  EXPECT_EQ(stub->mime, "video/quicktime");
}

TEST_F(IngestFixture, DatabaseFailureLeavesTheObjectAndNoStub) {
  // A plain file at .index makes creating that folder fail, so the ingest gets as far as the
  // database step and stops there.
  write_bytes(lib / ".index", "a file where the index folder belongs");
  auto r = ingest_media(lib, "q1", source("clip.webm", "webm"), "clip.webm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Db);
  EXPECT_TRUE(r.error().message().starts_with("E-MEDIA-INGEST-DB: 建 .index/ 失败："));
  const std::string hash = hash_file(src / "clip.webm").value();
  // The object is placed before the records, and the stub comes after them. A failure in between
  // leaves an object without a stub, not a stub without its record.
  EXPECT_TRUE(fs::is_regular_file(lib / "shared" / "media" / hash.substr(0, 2) / (hash + ".webm")));
  EXPECT_TRUE(storage_test::names_in(assets("q1")).empty());
}

TEST_F(IngestFixture, MissingSourceIsAReadError) {
  auto r = ingest_media(lib, "q1", src / "gone.mp4", "gone.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Read);
  EXPECT_TRUE(r.error().message().starts_with("E-MEDIA-INGEST-READ: "));
}

TEST_F(IngestFixture, BlockedAssetsFolderIsAWriteError) {
  // The source is readable and only the destination is blocked, which separates this from the read
  // error above.
  write_bytes(lib / "items" / "q1.q", "a file where the question folder belongs");
  auto r = ingest_media(lib, "q1", source("a.png", "x"), "a.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Write);
  EXPECT_TRUE(r.error().message().starts_with("E-MEDIA-INGEST-WRITE: "));
}

// Aged by the file system's clock, which the sweep reads.
void set_age(const fs::path& p, std::chrono::seconds age) {
  const std::int64_t when = *os::file_system_now_nanos(p.parent_path()) - std::chrono::nanoseconds(age).count();
  // Seconds and remainder are split because tv_nsec must stay below one second: 1'500'000'000 ns
  // becomes 1 s and 500'000'000 ns. Both access and modification time are set.
  const timespec times[2] = {{when / 1'000'000'000, when % 1'000'000'000}, {when / 1'000'000'000, when % 1'000'000'000}};
  // A fatal assertion returns from this helper only; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(IngestFixture, FirstIngestSweepsStaleTemporariesOfOtherProcesses) {
  const fs::path shard = lib / "shared" / "media" / "ab";
  const std::string me = std::to_string(::getpid());
  // The names need a process id other than the test's own, so 8 stands in when the test itself
  // runs as 7.
  const std::string other = me == "7" ? "8" : "7";
  const std::string old_other = ".x.mp4.tmp-" + other + "-3";
  const std::string young_other = ".y.mp4.tmp-" + other + "-4";
  const std::string old_mine = ".z.mp4.tmp-" + me + "-5";
  // The extra "-1" breaks the pattern of process id and counter, so this file is kept despite its
  // age.
  const std::string odd = ".x.tmp-" + other + "-3-1";
  const std::string ingest_tmp = "abc.tmp-ingest";
  // All files are written before any is aged, since a write would set the modification time to now
  // again.
  for (const auto& n : {old_other, young_other, old_mine, odd, ingest_tmp}) write_bytes(shard / n, "t");
  for (const auto& n : {old_other, old_mine, odd, ingest_tmp}) set_age(shard / n, std::chrono::hours(2));
  set_age(shard / young_other, std::chrono::minutes(10));

  // Even a call that fails validation sweeps a root it has not seen.
  ASSERT_FALSE(ingest_media(lib, "bad id", src / "none", "a.png"));
  // Only the old file of the other process and the old ".tmp-ingest" file go. The ages used place
  // the cutoff somewhere between 10 minutes and 2 hours.
  EXPECT_EQ(storage_test::names_in(shard), (std::vector<std::string>{odd, young_other, old_mine}));
}

// A file made durable in a folder the ingest created is lost in a crash unless
// each new folder's entry is synced too.
TEST_F(IngestFixture, NewFoldersAreSyncedIntoTheirParents) {
  // With q1.q already there, assets is the folder the ingest has to add, and its entry lives in
  // q1.q.
  fs::create_directories(lib / "items" / "q1.q");
  std::vector<fs::path> synced;
  std::mutex mutex;
  os::test_hooks::set_on_sync_dir([&](const fs::path& d) {
    std::lock_guard lock(mutex);
    synced.push_back(d);
  });
  auto entity = ingest_media(lib, "q1", source("fig.png", "png"), "fig.png");
  auto shared = ingest_media(lib, "q1", source("clip.mp4", "video"), "clip.mp4");
  // The hook holds references to locals, so it is cleared before the first ASSERT, which could
  // otherwise return with the hook still set.
  os::test_hooks::set_on_sync_dir({});
  ASSERT_TRUE(entity && shared);
  // Looks for membership only; the order and number of syncs are left open.
  const auto was_synced = [&](const fs::path& d) { return std::find(synced.begin(), synced.end(), d) != synced.end(); };
  EXPECT_TRUE(was_synced(lib / "items" / "q1.q"));  // holds the new assets folder
  EXPECT_TRUE(was_synced(lib));                     // holds the new shared folder
  EXPECT_TRUE(was_synced(lib / "shared"));
  EXPECT_TRUE(was_synced(lib / "shared" / "media"));
}

}  // namespace
}  // namespace lorvix::media_ingest
