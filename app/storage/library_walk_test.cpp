// The walk for question sources on real folders: names, depth, skipped
// folders, start paths and links.
#include "app/storage/library_walk.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/storage/sync.hpp"
#include "app/storage/test_support.hpp"
#include "tests/support/settled_stamps.hpp"

namespace lorvix::library_walk {
namespace {

using storage_test::TempDir;
using storage_test::write_bytes;


std::vector<std::string> walked(const fs::path& start) {
  std::vector<fs::path> paths;
  collect_lrq_inner(start, paths, 0);
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(sync::rel_of(start, p));
  return out;
}

// The records as a table keyed by path gives them back, in walk order again.
FolderRecords as_stored(FolderRecords records) {
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  sort_for_walk(records);
  return records;
}

const FolderRecord* listed_at(const RecordedWalk& walk, std::string_view path) {
  for (const auto& record : walk.listed)
    if (record.path == path) return &record;
  return nullptr;
}

// The sources `records` list, record after record.
std::vector<std::string> recorded_sources(const FolderRecords& records) {
  std::vector<std::string> out;
  for (const auto& record : records)
    for_each_entry(record.entries, [&](char kind, std::string_view name) {
      if (kind == 's') out.push_back(record.path.empty() ? std::string(name) : record.path + "/" + std::string(name));
    });
  return out;
}

// The walk; the recorded walk must give the same, both from no records and
// from the records it made of the same folders, every one of which it takes,
// whether it reads their stamps itself or is given them. Each source taken
// from a record points at its own place among the records' sources.
std::vector<std::string> collected(const fs::path& root, const fs::path& start) {
  std::vector<std::string> out = walked(start);
  std::error_code ec;
  if (root == start && fs::is_directory(start, ec)) {
    test_support::SettledStamps settled;
    RecordedWalk first, second, given;
    walk_recorded(start, {}, test_support::files_now(start), first);
    EXPECT_EQ(first.recorded, std::vector<std::size_t>(out.size(), RecordedWalk::kListed)) << start;
    const FolderRecords records = as_stored(first.listed);
    walk_recorded(start, records, test_support::files_now(start), second);
    auto base = os::open_dir_beneath(start, "");
    std::vector<std::optional<os::DirStamp>> ahead;
    for (const auto& record : records) ahead.push_back(*os::dir_stamp_at(*base, record.path));
    walk_recorded(start, records, test_support::files_now(start), given, ahead);
    const std::vector<std::string> listed = recorded_sources(records);
    EXPECT_EQ(recorded_source_offsets(records).back(), listed.size()) << start;
    for (const RecordedWalk* walk : {&second, &given}) {
      EXPECT_EQ(walk->sources, out) << start;
      EXPECT_TRUE(walk->listed.empty()) << start;
      EXPECT_EQ(walk->taken, first.listed.size()) << start;
      EXPECT_EQ(walk->recorded.size(), out.size()) << start;
      for (std::size_t i = 0; i < std::min(out.size(), walk->recorded.size()); ++i)
        EXPECT_EQ(walk->recorded[i] < listed.size() ? listed[walk->recorded[i]] : "<none>", out[i]);
    }
  }
  return out;
}

// Walk order is name by name: a folder's paths come before the names it
// begins ("b/x" before "b-c", whose bytes come first).
TEST(ScanWalk, WalkOrderIsNameByName) {
  struct Case {
    std::string_view a, b;
    bool less;
  };
  for (const auto& c : std::vector<Case>{{"b/x", "b-c", true},
                                        {"b-c", "b/x", false},
                                        {"b", "b/x", true},
                                        {"b/x", "b", false},
                                        {"", "b", true},
                                        {"b", "b", false},
                                        {"a/z", "b", true},
                                        {"b/a b", "b/a/c", false},
                                        {"z", "\xC3\xA9", true}}) {
    SCOPED_TRACE(fmt::format("{} < {}", c.a, c.b));
    EXPECT_EQ(walk_less(c.a, c.b), c.less);
  }
}

TEST(ScanWalk, NamesDepthAndSkippedFolders) {
  TempDir dir;
  for (const char* rel : {"a.lrq", ".hidden.lrq", "x.y.lrq", "_draft.lrq", ".lrq", "a.LRQ", "a.lrq.bak",
                          "b/c.lrq", ".git/d.lrq", "target/e.lrq", "node_modules/f.lrq", "B/z.lrq", "b/sub/g.lrq",
                          "b-c/h.lrq"})
    write_bytes(dir / rel, "x");
  fs::create_symlink(dir / "a.lrq", dir / "link.lrq");
  fs::create_directory_symlink(dir / "b", dir / "linked-dir");
  EXPECT_EQ(collected(dir.path(), dir.path()), (std::vector<std::string>{".hidden.lrq", "B/z.lrq", "a.lrq", "b/c.lrq",
                                                                         "b/sub/g.lrq", "b-c/h.lrq", "x.y.lrq"}));

  std::string deep, deeper;
  for (int i = 0; i < 19; ++i) deep += "d/";
  write_bytes(dir / "deep" / (deep + "level20.lrq"), "x");
  write_bytes(dir / "deep" / (deep + "d/level21.lrq"), "x");
  EXPECT_EQ(collected(dir / "deep", dir / "deep"), std::vector<std::string>{deep + "level20.lrq"});

  write_bytes(dir / "target/lib/q.lrq", "x");
  EXPECT_TRUE(collected(dir / "target", dir / "target").empty());
}

TEST(ScanWalk, StartPathEndingInDotComponentsIsTheFolderItself) {
  TempDir dir;
  write_bytes(dir / "a.lrq", "x");
  write_bytes(dir / "sub/b.lrq", "x");
  const std::vector<std::string> all{"a.lrq", "sub/b.lrq"};
  EXPECT_EQ(collected(dir / ".", dir / "."), all);
  EXPECT_EQ(collected(dir / "sub/..", dir / "sub/.."), all);
  EXPECT_EQ(collected(dir.path() / "", dir.path() / ""), all);
  // A hidden folder stays hidden however its path is written.
  write_bytes(dir / ".hid/c.lrq", "x");
  EXPECT_TRUE(collected(dir / ".hid/.", dir / ".hid/.").empty());
  EXPECT_TRUE(collected(dir / ".hid/", dir / ".hid/").empty());
}

// A library opened through a link to its folder (a common way to keep it on
// another disk) is the folder itself; links inside it are still not followed.
TEST(ScanWalk, LinkedStartFolderIsFollowed) {
  TempDir dir;
  write_bytes(dir / "lib/a.lrq", "x");
  fs::create_directory_symlink(dir / "lib", dir / "lib-link");
  fs::create_directory_symlink(dir / "lib", dir / "lib/inner-link");
  EXPECT_EQ(collected(dir / "lib-link", dir / "lib-link"), std::vector<std::string>{"a.lrq"});
}

// A FIFO, a socket or a dangling link named like a source would block or
// fail its reader: only regular files are sources. Temporaries of the safe
// writes are handed out from the same listings.
TEST(ScanWalk, RegularFilesOnlyAndTheTemporariesMetOnTheWay) {
  TempDir dir;
  write_bytes(dir / "items/a.q/source.lrq", "x");
  ASSERT_EQ(::mkfifo((dir / "items/fifo.lrq").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "items/sock.lrq").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink(dir / "gone.lrq", dir / "items/dangling.lrq");

  write_bytes(dir / "items/a.q/.source.tmp-12-3", "left by a save");
  write_bytes(dir / "..lorvixlib.tmp-7-0", "left by a marker write");
  write_bytes(dir / "items/a.q/.source.tmp-x-3", "not of that naming");
  write_bytes(dir / ".index/.lib.tmp-12-0", "in a skipped folder");
  ASSERT_EQ(::mkfifo((dir / "items/.pipe.tmp-12-0").c_str(), 0600), 0);

  std::vector<fs::path> sources, temporaries;
  walk(dir.path(), sources, 0, Walk{.temporaries = &temporaries});
  RecordedWalk recorded;
  {
    test_support::SettledStamps settled;
    walk_recorded(dir.path(), {}, test_support::files_now(dir.path()), recorded);
  }
  ::close(sock);
  EXPECT_EQ(sources, std::vector<fs::path>{dir / "items/a.q/source.lrq"});
  EXPECT_EQ(temporaries, (std::vector<fs::path>{dir / "..lorvixlib.tmp-7-0", dir / "items/a.q/.source.tmp-12-3"}));
  EXPECT_EQ(recorded.sources, std::vector<std::string>{"items/a.q/source.lrq"});
  EXPECT_EQ(recorded.temporaries, temporaries);
  // A folder that holds a temporary is listed again next time, so that the
  // sweep finds it there.
  EXPECT_FALSE(listed_at(recorded, "items/a.q"));
  EXPECT_FALSE(listed_at(recorded, ""));
  EXPECT_TRUE(listed_at(recorded, "items"));

  // A FIFO given as the start path is no source either.
  std::vector<fs::path> started;
  collect_lrq_inner(dir / "items/fifo.lrq", started, 0);
  EXPECT_TRUE(started.empty());
}

// A folder whose stamp is its record's is not listed: the record's entries
// stand for it, whatever the folder holds. Any other stamp, or no record,
// and the folder is listed, and recorded once its stamp has settled.
TEST(ScanWalk, RecordedFolderStandsForItsListingWhileItsStampHolds) {
  TempDir dir;
  write_bytes(dir / "items/a.q/source.lrq", "x");
  write_bytes(dir / "items/b.q/source.lrq", "x");
  auto base = os::open_dir_beneath(dir.path(), "");
  ASSERT_TRUE(base);
  auto stamp = os::dir_stamp_at(*base, "items/a.q");
  ASSERT_TRUE(stamp);
  const FolderRecord ghost{"items/a.q", *stamp, "sghost.lrq/dgone/"};
  const FolderRecord lost{"items/lost.q", *stamp, "ssource.lrq/"};
  {
    RecordedWalk fresh;
    walk_recorded(dir.path(), {}, test_support::files_now(dir.path()), fresh);
    EXPECT_TRUE(fresh.listed.empty());  // made just now: not settled
    EXPECT_EQ(fresh.sources, (std::vector<std::string>{"items/a.q/source.lrq", "items/b.q/source.lrq"}));
  }
  test_support::SettledStamps settled;
  RecordedWalk walk;
  walk_recorded(dir.path(), {ghost, lost}, test_support::files_now(dir.path()), walk);
  EXPECT_EQ(walk.sources, (std::vector<std::string>{"items/a.q/ghost.lrq", "items/b.q/source.lrq"}));
  EXPECT_EQ(walk.taken, 1u);
  EXPECT_FALSE(listed_at(walk, "items/a.q"));
  ASSERT_TRUE(listed_at(walk, "items/b.q"));
  EXPECT_EQ(*listed_at(walk, "items/b.q"), (FolderRecord{"items/b.q", *os::dir_stamp_at(*base, "items/b.q"), "ssource.lrq/"}));
  // The record's folder that is not there is gone into, and gives nothing;
  // a record of a folder the walk never reached is gone.
  EXPECT_EQ(walk.reached, (std::vector<bool>{true, false}));
  EXPECT_EQ(walk.listed.size(), 3u);  // "", "items" and "items/b.q", in walk order
  EXPECT_EQ(walk.listed.front().path, "");

  // Stamps read ahead of the walk stand in for its own reads: the walk
  // compares the record with the given stamp, whatever the folder's own.
  {
    FolderRecord moved = ghost;
    moved.stamp.ctime_nsec += 1;
    struct Case {
      std::string what;
      FolderRecord record;
      std::optional<os::DirStamp> given;
      bool taken;
    };
    for (const auto& c : std::vector<Case>{{"a record whose stamp is the one given", moved, moved.stamp, true},
                                           {"no stamp given", ghost, std::nullopt, false},
                                           {"another stamp given", ghost, moved.stamp, false}}) {
      SCOPED_TRACE(c.what);
      RecordedWalk ahead_walk;
      const std::vector<std::optional<os::DirStamp>> ahead = {c.given, std::nullopt};
      walk_recorded(dir.path(), {c.record, lost}, test_support::files_now(dir.path()), ahead_walk, ahead);
      EXPECT_EQ(ahead_walk.sources, (c.taken ? walk.sources
                                             : std::vector<std::string>{"items/a.q/source.lrq", "items/b.q/source.lrq"}));
      EXPECT_EQ(ahead_walk.recorded,
                (std::vector<std::size_t>{c.taken ? 0u : RecordedWalk::kListed, RecordedWalk::kListed}));
    }
  }

  FolderRecord other = ghost;
  other.stamp.ctime_nsec += 1;
  RecordedWalk relisted;
  walk_recorded(dir.path(), {other}, test_support::files_now(dir.path()), relisted);
  EXPECT_EQ(relisted.sources, (std::vector<std::string>{"items/a.q/source.lrq", "items/b.q/source.lrq"}));
  ASSERT_TRUE(listed_at(relisted, "items/a.q"));
  EXPECT_EQ(listed_at(relisted, "items/a.q")->entries, "ssource.lrq/");
  EXPECT_EQ(relisted.reached, std::vector<bool>{true});
}

}  // namespace
}  // namespace lorvix::library_walk
