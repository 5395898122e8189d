// Safe writes under crashes, temporary names, the sweep of leftovers, reads
// that refuse what is not a regular file, and folder listings.
#include "app/base/os/file.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::os {
namespace {

using test_support::names_in;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// Exercises the file helpers on real scratch folders: each test acts in its own TempDir and then
// compares names and bytes on disk, so a forgotten temporary shows up as an extra name. Crashes
// are reproduced with forked children that die by SIGKILL, either in the before-rename hook or at
// a moment the parent picks; the parent reaps the child, inspects the disk and runs the sweep.
// Hooks are shared by the whole process, so a test that sets one in the parent clears it again,
// while a child's setting ends with the child. The later tests open, list and create folders by
// path and by open descriptor, and expect specific std::errc codes for most refusals.
TEST(AtomicWrite, ReplacesTargetAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "folders.json";
  write_bytes(target, "old");
  ASSERT_TRUE(atomic_write(target, "new bytes"));
  EXPECT_EQ(read_bytes(target), "new bytes");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folders.json"});
}

TEST(AtomicWrite, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  auto r = atomic_write(dir / "nope" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
  // The missing parent is not created on the way: neither "nope" nor a temporary may appear.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, TemporaryNamesFollowTheTargetStem) {
  TempDir dir;
  std::vector<std::string> seen;
  // The hook is the point at which the temporary's name can be seen, since the rename then takes
  // it away. The lambda refers to the local `seen`, so it has to be unset before this test
  // returns.
  test_hooks::set_before_rename([&](const fs::path& tmp) { seen.push_back(tmp.filename().string()); });
  ASSERT_TRUE(atomic_write(dir / ".lorvixlib", "{}"));
  ASSERT_TRUE(atomic_write(dir / "folders.json", "{}"));
  ASSERT_TRUE(atomic_write(dir / "source.lrq", "x"));
  test_hooks::set_before_rename(nullptr);
  ASSERT_EQ(seen.size(), 3u);
  const std::string pid = std::to_string(::getpid());
  // A name whose one dot comes first has no extension for std::filesystem, so its stem is all of
  // ".lorvixlib"; the dot put in front of every temporary then makes two. "folders.json" loses
  // ".json" and gives ".folders.tmp-".
  EXPECT_TRUE(seen[0].starts_with("..lorvixlib.tmp-" + pid + "-")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with(".folders.tmp-" + pid + "-")) << seen[1];
  EXPECT_TRUE(seen[2].starts_with(".source.tmp-" + pid + "-")) << seen[2];
  // The target's extension is absent from the temporary, so code that picks files by ".lrq" does
  // not pick up a half-written one.
  EXPECT_FALSE(seen[2].ends_with(".lrq"));
  // Called directly, unique_tmp keeps the name it is given whole, ".mp4" included; cutting down to
  // the stem happens in atomic_write.
  const auto u1 = unique_tmp(dir.path(), "media.mp4").filename().string();
  const auto u2 = unique_tmp(dir.path(), "media.mp4").filename().string();
  EXPECT_TRUE(u1.starts_with(".media.mp4.tmp-" + pid + "-"));
  EXPECT_NE(u1, u2);
}

// A temporary file left by an earlier process of the same id makes one write
// fail (and is removed); the next write takes the next name and succeeds.
TEST(AtomicWrite, StaleTemporaryOfTheSameNameFailsOneWrite) {
  TempDir dir;
  const auto probe = unique_tmp(dir.path(), "x").filename().string();
  // The number after the last '-' is the running sequence. If the probe is ".x.tmp-4242-7", seq is
  // 7 and the file planted below is ".x.tmp-4242-8", the name the next write will choose. No other
  // temporary name may be drawn in between, or the collision does not happen.
  const auto seq = std::stoull(probe.substr(probe.rfind('-') + 1));
  const auto stale = dir / fmt::format(".x.tmp-{}-{}", ::getpid(), seq + 1);
  write_bytes(stale, "left by a crash");
  // The stem of "x.json" is "x", which is what makes this write collide with the planted name.
  auto r = atomic_write(dir / "x.json", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::file_exists);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(dir / "x.json"));
  ASSERT_TRUE(atomic_write(dir / "x.json", "new"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.json"});
}

// A child process is killed between flushing the temporary file and the rename:
// the target keeps its old bytes, and the next sweep removes the leftover.
TEST(AtomicWriteCrash, KilledBeforeRenameKeepsOldFileAndSweepCleansUp) {
  TempDir dir;
  const auto target = dir / "settings.json";
  write_bytes(target, "old content");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, so the parent's own writes are unaffected. SIGKILL cannot be caught, so
    // no destructor or cleanup code runs in the child and its temporary stays on disk as it would
    // after a real crash.
    test_hooks::set_before_rename([](const fs::path&) { ::kill(::getpid(), SIGKILL); });
    (void)atomic_write(target, std::string(1 << 20, 'n'));
    ::_exit(0);
  }
  // A killed child remains in the process table until it is waited for. Reaping it first lets the
  // sweep below see its pid as dead.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Proves that the child died in the hook. Had it reached _exit(0), the write would have gone
  // through and the checks below would say nothing about a crash.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(read_bytes(target), "old content");
  EXPECT_EQ(names_in(dir.path()).size(), 2u);  // the target and the crashed writer's temporary
  EXPECT_EQ(sweep_stale_tmps(dir.path()), 1u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// Children that write in a loop are killed at arbitrary moments: every time
// the target holds one complete version.
TEST(AtomicWriteCrash, KilledAtRandomMomentsNeverLeavesPartialFile) {
  TempDir dir;
  const auto target = dir / "q.lrq";
  // The versions differ in letter and in length, so neither a cut-off file nor a mixture can pass
  // for one of them: 200000 bytes of 'a' equal neither a nor b.
  const std::string a(300000, 'a'), b(200000, 'b');
  write_bytes(target, a);
  // The pause before the kill grows by 3000 microseconds a round, from 2000 in round 0 to 23000 in
  // round 7, so the kills fall at different points of the write loop.
  for (int round = 0; round < 8; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit, so the child never returns into the test framework; the parent's
      // kill ends it. It starts with b, which differs from the a already on disk.
      for (int i = 0;; ++i) (void)atomic_write(target, i % 2 ? a : b);
    }
    ::usleep(2000 + 3000 * round);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Read after the child has been reaped, so no writer can change the file during the
    // comparison.
    const std::string now = read_bytes(target);
    EXPECT_TRUE(now == a || now == b) << "partial file of " << now.size() << " bytes";
    // The count is not checked, because the kill may land while no temporary exists as well as in
    // the middle of a write.
    sweep_stale_tmps(dir.path());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.lrq"});
  }
}

TEST(AtomicWrite, SweepKeepsTemporariesOfLiveWritersAndOtherFiles) {
  TempDir dir;
  // This process is the writer named here and it is running, so the sweep has to leave the file
  // alone.
  write_bytes(dir / fmt::format(".a.tmp-{}-0", ::getpid()), "mine");
  write_bytes(dir / ".a.tmp-1-0", "pid 1 is alive");
  // "x" stands where the pid belongs and is no number, so the name does not count as a temporary.
  write_bytes(dir / ".a.tmp-x-0", "not ours");
  write_bytes(dir / "a.tmp-999999-0", "no leading dot");
  EXPECT_EQ(sweep_stale_tmps(dir.path()), 0u);
  EXPECT_EQ(names_in(dir.path()).size(), 4u);
}

// A writer's work folder goes with its object, or, once its writer is dead,
// at a sweep; a link of the same naming is never followed nor removed.
TEST(TmpDir, RemovedWithItsObjectOrByTheSweepOnceItsWriterIsDead) {
  TempDir dir;
  {
    // `work` owns the folder: leaving this block destroys it, and the folder with the file inside
    // goes too, which the empty listing after the block confirms.
    auto work = TmpDir::create(dir.path(), "out.zip");
    ASSERT_TRUE(work) << work.error().message;
    EXPECT_EQ(tmp_writer(work->path().filename().native()), ::getpid());
    // The mask keeps the nine read, write and execute bits and drops set-id and sticky bits; what
    // remains must be 0700, so other users cannot look into unfinished work.
    EXPECT_EQ(fs::status(work->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    write_bytes(work->path() / "paper.pdf", "%PDF");
    EXPECT_EQ(sweep_stale_tmps(dir.path()), 0u) << "its writer runs";
  }
  EXPECT_TRUE(names_in(dir.path()).empty());

  // A folder an earlier process with our pid left behind is passed over.
  const auto probe = unique_tmp(dir.path(), "out.zip").filename().string();
  // As in the stale file test, the probe reveals the current sequence number, and seq + 1 is the
  // name TmpDir::create would try first.
  const auto seq = std::stoull(probe.substr(probe.rfind('-') + 1));
  const auto left = dir / fmt::format(".out.zip.tmp-{}-{}", ::getpid(), seq + 1);
  write_bytes(left / "paper.pdf", "left by a kill");
  {
    auto work = TmpDir::create(dir.path(), "out.zip");
    ASSERT_TRUE(work) << work.error().message;
    // Where atomic_write fails once on a taken name, create moves on to another name and leaves
    // the existing folder's contents as they were.
    EXPECT_NE(work->path(), left);
  }
  EXPECT_EQ(read_bytes(left / "paper.pdf"), "left by a kill");
  // Removed by hand because the name carries the pid of this running process: the sweep would keep
  // it, and it would spoil the listing expected below.
  fs::remove_all(left);

  const pid_t dead = test_support::dead_pid();
  write_bytes(dir / fmt::format(".out.zip.tmp-{}-0", dead) / "sub" / "paper.pdf", "%PDF");
  fs::create_directories(dir / "elsewhere");
  write_bytes(dir / "elsewhere" / "keep.txt", "kept");
  // The link's name carries a dead writer's pid, so the name alone would qualify it for removal.
  // It is spared because it is a link, and the file behind it shows whether the sweep went
  // through.
  fs::create_directory_symlink(dir / "elsewhere", dir / fmt::format(".link.tmp-{}-0", dead));
  // One entry is counted, the whole ".out.zip" folder, even though it holds a subfolder and a
  // file.
  EXPECT_EQ(sweep_stale_tmps(dir.path()), 1u);
  // The parentheses around the vector stop the preprocessor from splitting the braced list at its
  // comma into extra macro arguments.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{fmt::format(".link.tmp-{}-0", dead), "elsewhere"}));
  EXPECT_EQ(read_bytes(dir / "elsewhere" / "keep.txt"), "kept");
}

TEST(AtomicCreate, NeverReplacesAndNeverLeavesPartialFile) {
  TempDir dir;
  const auto target = dir / ".lorvixlib";
  ASSERT_TRUE(atomic_create(target, "first"));
  // The refusal must come from the step that takes the final name, and the failed attempt must not
  // leave its own temporary beside the first file.
  auto again = atomic_create(target, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(read_bytes(target), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".lorvixlib"});

  const auto fresh = dir / "sub" / ".lorvixlib";
  fs::create_directories(fresh.parent_path());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // atomic_create runs the same hook before the file gets its final name, so the child dies with
    // its temporary written and the target still absent.
    test_hooks::set_before_rename([](const fs::path&) { ::kill(::getpid(), SIGKILL); });
    (void)atomic_create(fresh, "marker");
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(fs::exists(fresh));  // no marker rather than a partial one
  sweep_stale_tmps(fresh.parent_path());
  EXPECT_TRUE(names_in(fresh.parent_path()).empty());
}

TEST(AtomicCopy, CopiesAndFailsCleanlyOnMissingSource) {
  TempDir dir;
  write_bytes(dir / "src.pdf", std::string(200000, 'p'));
  ASSERT_TRUE(atomic_copy(dir / "src.pdf", dir / "out.pdf"));
  EXPECT_EQ(read_bytes(dir / "out.pdf"), std::string(200000, 'p'));
  EXPECT_FALSE(atomic_copy(dir / "missing", dir / "out2.pdf"));
  // The failed copy leaves neither "out2.pdf" nor a temporary; the successful one leaves just its
  // target next to the source.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.pdf", "src.pdf"}));
}

// A FIFO, a device or a folder where a file is expected fails at once: an
// open that waited for a writer would hang the caller for good.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  write_bytes(dir / "plain.lrq", "text");
  ASSERT_EQ(::mkfifo((dir / "pipe.lrq").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.lrq");
  fs::create_symlink(dir / "plain.lrq", dir / "link.lrq");

  EXPECT_EQ(*read_regular_file(dir / "plain.lrq"), "text");
  EXPECT_EQ(*read_regular_file(dir / "link.lrq"), "text") << "links are followed";
  struct Case { const char* name; std::errc code; };
  // The codes tell the cases apart: a folder has its own code, while a pipe exists and can be
  // opened but is reported as an invalid argument.
  for (auto [name, code] : {Case{"pipe.lrq", std::errc::invalid_argument}, Case{"folder.lrq", std::errc::is_a_directory},
                            Case{"missing.lrq", std::errc::no_such_file_or_directory}}) {
    auto r = read_regular_file(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, code) << name << ": " << r.error().message;
  }
  EXPECT_FALSE(read_regular_file("/dev/zero")) << "a device that never ends is refused too";
  // Copying applies the same refusal to its source, and does so without leaving a target behind.
  EXPECT_FALSE(atomic_copy(dir / "pipe.lrq", dir / "copy.lrq"));
  EXPECT_FALSE(fs::exists(dir / "copy.lrq"));

  // The literal is in two pieces because a hex escape takes every hex digit that follows, and 'b'
  // is one. The byte 0xff cannot occur in UTF-8, so read_text rejects the file.
  write_bytes(dir / "bad.lrq", "a\xff" "b");
  EXPECT_EQ(read_text(dir / "bad.lrq").error().code, std::errc::illegal_byte_sequence);
}

// A library folder with links below it to a file and a folder outside, a
// link to the library itself, and a pipe.
void make_linked_tree(const TempDir& dir) {
  // The two a.png files differ in content, so what a test reads tells whether it stayed in the
  // library or left it through a link.
  write_bytes(dir / "lib/q/a.png", "inside");
  write_bytes(dir / "outside/a.png", "outside");
  fs::create_symlink(dir / "outside/a.png", dir / "lib/q/file-link.png");
  fs::create_directory_symlink(dir / "outside", dir / "lib/dir-link");
  fs::create_directory_symlink(dir / "lib", dir / "lib-link");
  // A fatal assertion needs a function returning void, and it leaves this helper only, not the
  // test that called it.
  ASSERT_EQ(::mkfifo((dir / "lib/q/pipe.png").c_str(), 0600), 0);
}

// Below the given folder no link is followed, wherever it sits in the path.
TEST(OpenRegularBeneath, FollowsNoLinkBelowTheFolder) {
  TempDir dir;
  make_linked_tree(dir);

  // Takes the result by value, so the descriptor is closed when the lambda returns. An error
  // becomes text, which makes a failed open show its code in the comparison.
  auto read = [](IoResult<UniqueFd> fd) {
    if (!fd) return "error " + std::to_string(fd.error().code.value());
    char buf[16];
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  EXPECT_EQ(read(open_regular_beneath(dir / "lib", "q/a.png")), "inside");
  // A "." component is accepted and means nothing, unlike "..", which the table below expects to
  // be refused.
  EXPECT_EQ(read(open_regular_beneath(dir / "lib-link", "./q/a.png")), "inside") << "the folder itself may be a link";
  struct Case { const char* rel; std::errc code; };
  // The code shows where the link sat: as the last component it gives
  // too_many_symbolic_link_levels, in the middle not_a_directory. "q/../q/a.png" names an existing
  // file and is refused all the same, because of its "..".
  for (auto [rel, code] : {Case{"q/file-link.png", std::errc::too_many_symbolic_link_levels},
                           Case{"dir-link/a.png", std::errc::not_a_directory},
                           Case{"q/pipe.png", std::errc::invalid_argument},
                           Case{"q/missing.png", std::errc::no_such_file_or_directory},
                           Case{"q/../q/a.png", std::errc::invalid_argument},
                           Case{"/etc/passwd", std::errc::invalid_argument}}) {
    auto r = open_regular_beneath(dir / "lib", rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().code, code) << rel << ": " << r.error().message;
    // The same below the folder opened once, and the folder walk alike.
    auto lib = open_dir_beneath(dir / "lib", "");
    ASSERT_TRUE(lib);
    // Starting from an open folder must give the same code as starting from the path, so callers
    // can switch between the two forms.
    auto at = open_regular_beneath(*lib, rel);
    ASSERT_FALSE(at) << rel;
    EXPECT_EQ(at.error().code, code) << rel << " below the open folder";
  }
  auto lib = open_dir_beneath(dir / "lib", "");
  ASSERT_TRUE(lib);
  auto at = open_regular_beneath(*lib, "q/a.png");
  ASSERT_TRUE(at) << at.error().message;
  // This form also reports the size of the opened file: "inside" has 6 bytes.
  EXPECT_EQ(at->size, 6u);
  EXPECT_EQ(read(std::move(at->fd)), "inside");
  EXPECT_EQ(open_dir_beneath(*lib, "dir-link").error().code, std::errc::not_a_directory);
  EXPECT_TRUE(open_dir_beneath(*lib, "q"));
}

// A walk one component at a time from open folders: a link is refused at
// every step, and a folder swapped for a link after it was opened still
// leads to what was opened.
TEST(OpenAt, StepsDownWithoutFollowingALink) {
  TempDir dir;
  make_linked_tree(dir);
  // The starting folder may be reached through a link; the refusals begin with the steps below it.
  auto root = open_dir_beneath(dir / "lib-link", "");
  ASSERT_TRUE(root) << root.error().message;
  auto q = open_dir_at(*root, "q");
  ASSERT_TRUE(q) << q.error().message;
  auto f = open_regular_at(*q, "a.png");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(*read_text(*f), "inside");

  auto listed = list_dir(*q);
  ASSERT_TRUE(listed) << listed.error().message;
  std::map<std::string, fs::file_type> types;
  // Entries listed from a descriptor carry bare names, so the path itself serves as the key; with
  // a folder in front of them the comparison would fail.
  for (const auto& e : *listed) types[e.path.native()] = e.type;
  EXPECT_EQ(types, (std::map<std::string, fs::file_type>{{"a.png", fs::file_type::regular},
                                                         {"file-link.png", fs::file_type::symlink},
                                                         {"pipe.png", fs::file_type::fifo}}))
      << "bare names, links as themselves";

  // The table points to the descriptors because a UniqueFd owns its descriptor and cannot be
  // copied into it.
  struct Case { const UniqueFd* at; const char* name; bool dir; std::errc code; };
  // A name must be one real component. "q/a.png" is refused here although open_regular_beneath
  // accepts it, and "..", "." and the empty name are refused before they could lead up or stay in
  // place.
  for (auto [at, name, as_dir, code] : {Case{&*root, "dir-link", true, std::errc::not_a_directory},
                                        Case{&*q, "file-link.png", false, std::errc::too_many_symbolic_link_levels},
                                        Case{&*q, "a.png", true, std::errc::not_a_directory},
                                        Case{&*q, "pipe.png", false, std::errc::invalid_argument},
                                        Case{&*q, "missing.png", false, std::errc::no_such_file_or_directory},
                                        Case{&*root, "q/a.png", false, std::errc::invalid_argument},
                                        Case{&*q, "..", true, std::errc::invalid_argument},
                                        Case{&*q, ".", true, std::errc::invalid_argument},
                                        Case{&*q, "", false, std::errc::invalid_argument}}) {
    auto r = as_dir ? open_dir_at(*at, name) : open_regular_at(*at, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, code) << name << ": " << r.error().message;
  }

  // The descriptor in `q` belongs to the folder and not to its name, so it stays with the folder
  // through the rename. The link put in its place leads to an a.png reading "outside", which would
  // expose a lookup by name.
  fs::rename(dir / "lib/q", dir / "lib/q-moved");
  fs::create_directory_symlink(dir / "outside", dir / "lib/q");
  auto again = open_regular_at(*q, "a.png");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*read_text(*again), "inside") << "the folder opened, not the link now in its place";
  EXPECT_FALSE(open_dir_at(*root, "q")) << "and the link itself is refused";
  EXPECT_FALSE(list_dir(*f)) << "a file is no folder to list";
}

TEST(ListDir, EntriesWithTheirOwnTypesAndErrors) {
  TempDir dir;
  write_bytes(dir / "f", "x");
  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "d", dir / "l");
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
  auto entries = list_dir(dir.path());
  ASSERT_TRUE(entries) << entries.error().message;
  std::map<std::string, fs::file_type> types;
  for (const auto& e : *entries) types[e.path.filename().string()] = e.type;
  EXPECT_EQ(types, (std::map<std::string, fs::file_type>{{"d", fs::file_type::directory},
                                                         {"f", fs::file_type::regular},
                                                         {"l", fs::file_type::symlink},
                                                         {"p", fs::file_type::fifo}}));

  // Listed from an open folder: an O_PATH one or one open for reading, and
  // more entries than one read of the folder returns.
  for (int i = 0; i < 600; ++i) write_bytes(dir / "d" / fmt::format("{:060}", i), "");
  // A descriptor opened with O_PATH cannot be read from, so listing through it takes more than
  // reading it directly; `sub` covers the ordinary case.
  auto top = open_dir_beneath(dir.path(), "");  // O_PATH
  ASSERT_TRUE(top);
  auto sub = open_dir_beneath(*top, "d");  // open for reading
  ASSERT_TRUE(sub);
  for (const UniqueFd* opened : {&*top, &*sub}) {
    auto listed = list_dir(*opened);
    ASSERT_TRUE(listed) << listed.error().message;
    std::set<std::string> names;
    for (const auto& e : *listed) names.insert(e.path.string());
    // "f" exists only in the top folder, as the names in "d" are all digits, so it tells which of
    // the two listings this is.
    if (names.contains("f")) {
      EXPECT_EQ(names, (std::set<std::string>{"d", "f", "l", "p"}));
      continue;
    }
    // Names of 60 digits make each entry about 80 bytes, some 48000 for 600 of them. A listing
    // that stopped after its first batch would fall short here.
    EXPECT_EQ(names.size(), 600u);
    EXPECT_TRUE(names.contains(fmt::format("{:060}", 599)));
  }

  auto missing = list_dir(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  auto not_dir = list_dir(dir / "f");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().code, std::errc::not_a_directory);
}

TEST(WriteNewFile, NeverReplaces) {
  TempDir dir;
  ASSERT_TRUE(write_new_file(dir / "a", "first", false));
  // The third argument differs from the first call, and true does not allow replacing either.
  auto again = write_new_file(dir / "a", "second", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(read_bytes(dir / "a"), "first");
}

// Records the folders sync_dir syncs while it lives.
struct SyncedDirs {
  std::vector<fs::path> dirs;
  // Guards `dirs` in the hook, which may be called from whichever thread syncs a folder.
  std::mutex mutex;
  SyncedDirs() {
    // The hook keeps `this`, so the object has to stay where it is while the hook is set.
    test_hooks::set_on_sync_dir([this](const fs::path& d) {
      std::lock_guard lock(mutex);
      dirs.push_back(d);
    });
  }
  // The destructor's body runs before the members are destroyed, so the hook is gone before `dirs`
  // and `mutex` are.
  ~SyncedDirs() { test_hooks::set_on_sync_dir({}); }
};

TEST(CreateDirsDurable, SyncsTheParentOfEachFolderItMakes) {
  TempDir dir;
  fs::create_directories(dir / "a");
  {
    SyncedDirs synced;
    ASSERT_TRUE(create_dirs_durable(dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    // A new folder is an entry in its parent, so the parent is what has to be synced: "a" for
    // making b, then "a/b" for making c. "c" gained no entry and is not in the list.
    EXPECT_EQ(synced.dirs, (std::vector<fs::path>{dir / "a", dir / "a" / "b"}));
  }
  {
    SyncedDirs synced;
    ASSERT_TRUE(create_dirs_durable(dir / "a" / "b"));
    // Nothing was made, so there is no new entry to sync.
    EXPECT_TRUE(synced.dirs.empty());
  }
  write_bytes(dir / "file", "x");
  auto blocked = create_dirs_durable(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().code == std::errc::not_a_directory);
}

TEST(MakeDirBeneath, SyncsTheParentOfEachFolderItMakes) {
  TempDir dir;
  fs::create_directories(dir / "a");
  {
    SyncedDirs synced;
    auto made = make_dir_beneath(dir.path(), fs::path("a") / "b" / "c");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(made->created);
    // The hook reports full paths below the given folder, although the call received "a/b/c"
    // relative to it.
    EXPECT_EQ(synced.dirs, (std::vector<fs::path>{dir / "a", dir / "a" / "b"}));
  }
  // Built after the first recorder's block has closed. If both were alive, the first one's
  // destructor would clear the hook this one had set.
  SyncedDirs synced;
  ASSERT_TRUE(make_dir_beneath(dir.path(), fs::path("a") / "b"));
  EXPECT_TRUE(synced.dirs.empty());
}

}  // namespace
}  // namespace lorvix::os
