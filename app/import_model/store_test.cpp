// The staging folder on real files: the id and name rules before anything is
// touched, saving and its failures, the listings, removal that never
// follows a link, and the sweep of folders a crash left behind.
#include "app/import_model/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/import_model/hidden_staging.hpp"
#include "app/logging/sink.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import::store {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// Fixed defaults make two calls with the same arguments equal, so tests can rebuild a saved record
// and compare it with the file byte for byte.
CandidateQuestion candidate(std::string id, std::string created_at = "2024-01-01T00:00:00Z",
                            std::string status = "pending") {
  CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = "%%LORVIX-META v=0.1\n%%END-META\n题";
  c.confidence = 1.0;
  c.source_type = "text-ai";
  c.source_ref = "粘贴";
  c.status = std::move(status);
  c.created_at = std::move(created_at);
  return c;
}

// Keeps the listing's order, so one comparison checks both which candidates are listed and how
// they are sorted.
std::vector<std::string> ids_of(const std::vector<CandidateQuestion>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.item_id);
  return out;
}

TEST(StagingStore, BadIdsAndNamesAreRefusedBeforeAnythingIsCreated) {
  TempDir lib;
  const std::string prefix = "非法 id（仅允许小写字母/数字/连字符）：";
  // The empty id is refused too; its message is the prefix with nothing after it. The two dotted
  // ids keep names such as `.snapshots` from being taken for a candidate.
  for (const std::string bad : {"", "Abc", "a_b", "a.b", "a/b", "..", "题"}) {
    SCOPED_TRACE(bad);
    const std::string expected = prefix + bad;
    EXPECT_EQ(save_candidate(lib.path(), candidate(bad)).error().message(), expected);
    EXPECT_EQ(load_candidate(lib.path(), bad).error().message(), expected);
    EXPECT_EQ(remove_candidate(lib.path(), bad).error().message(), expected);
    EXPECT_EQ(stage_candidate_asset(lib.path(), bad, "a.png", "x").error().message(), expected);
    EXPECT_EQ(stage_candidate_artifact(lib.path(), bad, "a.json", "x").error().message(), expected);
    EXPECT_EQ(save_snapshot(lib.path(), bad, "a.txt", "x").error().message(), expected);
  }
  // The explicit length 3 keeps the NUL inside the name. Built from the literal alone, the string
  // would end at "a", an ordinary name, and the case would test nothing.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3), std::string("a\nb")})
    EXPECT_EQ(stage_candidate_asset(lib.path(), "c1", bad, "x").error().message(), "E-MEDIA-INVALID-NAME");
  // `error` is the whole expected message: a path of the wrong shape is quoted back, while a bad
  // component gives only the bare code.
  struct Artifact {
    std::string path;
    std::string error;
  };
  // Shape is judged before names. An empty part or a second slash breaks the shape, so "a//b" and
  // "a/b/c" get the long message; "../a" has the one slash allowed and fails only on its component
  // "..".
  const std::string deep = "非法中间产物路径（最多一层子目录）：";
  for (const Artifact& a : {Artifact{"", deep}, Artifact{"/a", deep + "/a"}, Artifact{"a/", deep + "a/"},
                            Artifact{"a//b", deep + "a//b"}, Artifact{"a/b/c", deep + "a/b/c"},
                            Artifact{"../a", "E-MEDIA-INVALID-NAME"}, Artifact{"a/..", "E-MEDIA-INVALID-NAME"},
                            Artifact{"a\\b", "E-MEDIA-INVALID-NAME"}})
    EXPECT_EQ(stage_candidate_artifact(lib.path(), "c1", a.path, "x").error().message(), a.error) << a.path;
  // Snapshot names have a stricter rule: "a..b" holds no separator and is not "..", yet it is
  // refused because two dots in a row may not occur anywhere in the name.
  const std::string snap = "非法文件名（不允许路径分隔符或 ..）：";
  for (const std::string bad : {"", "..", "a..b", "a/b", "a\\b"})
    EXPECT_EQ(save_snapshot(lib.path(), "s1", bad, "x").error().message(), snap + bad);
  // Every refused call above used this one library, so a single check shows that none of them got
  // as far as making the staging folder.
  EXPECT_FALSE(fs::exists(lib / ".pending-import"));
}

TEST(StagingStore, FilesLandWhereTheLayoutSays) {
  TempDir lib;
  ASSERT_TRUE(save_candidate(lib.path(), candidate("c1")));
  // Pins the format on disk as well as the place: the file holds exactly the indented form of the
  // record.
  EXPECT_EQ(read_bytes(lib / ".pending-import/c1/candidate.json"), write_candidate(candidate("c1"), JsonLayout::Indented));
  // The returned path is where the file landed; a space and non-ASCII letters in the name are kept
  // as they are.
  EXPECT_EQ(stage_candidate_asset(lib.path(), "c1", "图 1.png", "png").value(), lib / ".pending-import/c1/assets/图 1.png");
  EXPECT_EQ(stage_candidate_artifact(lib.path(), "c1", "ocr/raw.json", "{}").value(), lib / ".pending-import/c1/ocr/raw.json");
  EXPECT_EQ(stage_candidate_artifact(lib.path(), "c1", "page.md", "#").value(), lib / ".pending-import/c1/page.md");
  // Snapshots share the staging folder with candidates but cannot collide with one, since
  // ".snapshots" contains a dot and no id may.
  EXPECT_EQ(save_snapshot(lib.path(), "s1", "原文.txt", "文").value(), lib / ".pending-import/.snapshots/s1/原文.txt");
  EXPECT_EQ(read_bytes(lib / ".pending-import/.snapshots/s1/原文.txt"), "文");

  // A second save replaces the record and leaves the candidate's other files.
  CandidateQuestion changed = candidate("c1");
  changed.tex = "新";
  ASSERT_TRUE(save_candidate(lib.path(), changed));
  // The loaded record equals the changed one in full, so the second save kept nothing of the first
  // text.
  EXPECT_EQ(load_candidate(lib.path(), "c1").value(), changed);
  EXPECT_EQ(read_bytes(lib / ".pending-import/c1/assets/图 1.png"), "png");
  EXPECT_EQ(read_bytes(lib / ".pending-import/c1/ocr/raw.json"), "{}");

  // c2 was never saved, so reading fails; the message gives the full path of the record it looked
  // for.
  auto missing = load_candidate(lib.path(), "c2");
  EXPECT_TRUE(missing.error().message().starts_with("读 " + (lib / ".pending-import/c2/candidate.json").string() + " 失败："));
  // Here the file exists and can be read but ends inside an object, so the failure must be worded
  // as parsing and not as reading.
  write_bytes(lib / ".pending-import/c3/candidate.json", "{");
  EXPECT_TRUE(load_candidate(lib.path(), "c3").error().message().starts_with(
      "解析 " + (lib / ".pending-import/c3/candidate.json").string() + " 失败：EOF while parsing an object"));
}

TEST(StagingStore, AFailedSaveLeavesThePreviousRecord) {
  TempDir lib;
  ASSERT_TRUE(save_candidate(lib.path(), candidate("c1")));
  // Taken from the file itself, so the later checks compare bytes and would also notice a record
  // cut short or only partly replaced.
  const std::string before = read_bytes(lib / ".pending-import/c1/candidate.json");
  CandidateQuestion next = candidate("c1");
  next.tex = "改";

  // The rename never happens.
  os::test_hooks::set_before_rename([](const fs::path& tmp) { fs::remove(tmp); });
  // The hook deletes the finished temporary file just before it is moved into place, so the rename
  // has no source and fails. This passes only if a save writes beside the record and never into
  // it.
  auto failed = save_candidate(lib.path(), next);
  // Cleared before the ASSERT below: a failed ASSERT returns from the test at once and would leave
  // the hook set for later saves.
  os::test_hooks::set_before_rename(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("写 " + (lib / ".pending-import/c1/candidate.json").string() + " 失败："))
      << failed.error().message();
  EXPECT_EQ(read_bytes(lib / ".pending-import/c1/candidate.json"), before);

  // A float that could not be read back is refused the same way.
  next.duplicates = {DuplicateHit{"q", std::nan(""), "local", ""}};
  // JSON has no NaN, so the record is refused while it is being serialized. The message names the
  // field by its path, with index 0 for the first duplicate.
  auto nan = save_candidate(lib.path(), next);
  EXPECT_EQ(nan.error().message(), "序列化候选题目失败：`duplicates[0].similarity` 不是有限数，写出后无法读回");
  EXPECT_EQ(read_bytes(lib / ".pending-import/c1/candidate.json"), before);
  // Commands report a store error under this one code, even when its cause was the record's
  // content and not the disk.
  EXPECT_EQ(to_app_error(nan.error()).code(), "E-CMD-IO");

  // A file where the candidate's folder must be.
  write_bytes(lib / ".pending-import/c2", "x");
  // Making the folder fails because a plain file has its name, so the message speaks of the folder
  // and not of candidate.json.
  auto blocked = save_candidate(lib.path(), candidate("c2"));
  EXPECT_TRUE(blocked.error().message().starts_with("建暂存目录 " + (lib / ".pending-import/c2").string() + " 失败："))
      << blocked.error().message();
}

TEST(StagingStore, ListingsKeepTheirStatusesSortByTimeAndSkipBrokenCandidates) {
  TempDir lib;
  // A library that never staged anything has an empty inbox, not an error, and listing it must not
  // create the folder.
  EXPECT_TRUE(list_inbox_candidates(lib.path()).value().empty());
  EXPECT_FALSE(fs::exists(lib / ".pending-import"));

  // Saved latest first, so the order expected below cannot come from the order of saving.
  ASSERT_TRUE(save_candidate(lib.path(), candidate("late", "2024-01-02T00:00:00Z")));
  ASSERT_TRUE(save_candidate(lib.path(), candidate("early", "2024-01-01T23:59:59Z")));
  ASSERT_TRUE(save_candidate(lib.path(), candidate("failed", "2024-01-01T12:00:00Z", "failed")));
  // "Pending" with a capital is a different status: the comparison is exact, and neither listing
  // shows this candidate.
  ASSERT_TRUE(save_candidate(lib.path(), candidate("cased", "2024-01-01T00:00:00Z", "Pending")));
  ASSERT_TRUE(save_candidate(lib.path(), candidate("approved", "2024-01-01T00:00:00Z", "approved")));
  write_bytes(lib / ".pending-import/broken/candidate.json", "{\"item_id\":");
  // A folder with a valid id but no record counts as broken in another way than the cut-off JSON
  // above: the read fails, not the parse.
  fs::create_directories(lib / ".pending-import/empty");
  // Never candidates: not an id, the snapshots, a plain file.
  write_bytes(lib / ".pending-import/Upper/candidate.json", "{");
  ASSERT_TRUE(save_snapshot(lib.path(), "s1", "a.txt", "a"));
  write_bytes(lib / ".pending-import/loose", "x");
  // A link to a candidate folder is followed.
  TempDir elsewhere;
  // Saved in a second library, so the record is valid and only its place, behind a link, is
  // unusual.
  ASSERT_TRUE(save_candidate(elsewhere.path(), candidate("linked", "2024-01-01T18:00:00Z")));
  fs::create_directory_symlink(elsewhere / ".pending-import/linked", lib / ".pending-import/linked");

  // Capturing starts after the setup, so the entries checked below come from the listings alone.
  logging::sink::ScopedCapture logs;
  auto inbox = list_inbox_candidates(lib.path());
  ASSERT_TRUE(inbox);
  // By time: failed 12:00, linked 18:00, early 23:59:59, late on the next day. The inbox shows
  // pending and failed candidates; "approved" and "Pending" are left out.
  EXPECT_EQ(ids_of(*inbox), (std::vector<std::string>{"failed", "linked", "early", "late"}));
  // This listing keeps only the pending ones, so "failed" drops out and the rest stay in the same
  // order.
  EXPECT_EQ(ids_of(list_candidates(lib.path()).value()), (std::vector<std::string>{"linked", "early", "late"}));

  // One warning per broken candidate and listing (two listings ran); the log
  // keeps only the last component of the path.
  int unparsable = 0, unreadable = 0;
  for (const auto& e : logs.entries()) {
    if (e.level != "warn") continue;
    EXPECT_EQ(e.fields.value("file_path", ""), "candidate.json") << e.msg;
    // Both listings warn under the same name. If Upper's record "{" were opened, it would end with
    // "EOF while parsing an object", match neither prefix and reach ADD_FAILURE.
    if (e.msg.starts_with("[list_inbox_candidates] 解析失败，跳过：EOF while parsing a value")) ++unparsable;
    else if (e.msg.starts_with("[list_inbox_candidates] 读失败，跳过：No such file or directory")) ++unreadable;
    else ADD_FAILURE() << e.msg;
  }
  // One broken folder of each kind, times two listings.
  EXPECT_EQ(unparsable, 2);
  EXPECT_EQ(unreadable, 2);

  // Only a folder that cannot be listed fails a listing.
  TempDir other;
  // Unlike a missing staging folder, which lists as empty, one that exists but is a plain file is
  // an error.
  write_bytes(other / ".pending-import", "not a folder");
  EXPECT_TRUE(list_inbox_candidates(other.path()).error().message().starts_with(
      "读暂存目录 " + (other / ".pending-import").string() + " 失败："));
}

// A link in place of the staging folder, a candidate's, its images', or the
// snapshots' folder takes no write elsewhere, and a linked record is not read.
TEST(StagingStore, WritesAndReadsNeverGoThroughALink) {
  // `target` starts empty and every link below leads into it, so whatever a call writes through a
  // link shows up there.
  TempDir outside;
  fs::create_directories(outside / "target");
  // The leading words differ from call to call, so only the folder and what follows it are
  // matched. An ASSERT here leaves just the lambda; the test goes on with its other cases.
  const auto refused = [&](const StoreResult<fs::path>& r, const fs::path& folder) {
    ASSERT_FALSE(r) << folder;
    EXPECT_TRUE(r.error().message().find(folder.string() + " 失败：") != std::string::npos) << r.error().message();
  };
  {
    TempDir lib;
    // The link stands at the top, so even the making of c1 would already happen outside the
    // library.
    fs::create_directory_symlink(outside / "target", lib / ".pending-import");
    auto saved = save_candidate(lib.path(), candidate("c1"));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with("建暂存目录 " + (lib / ".pending-import/c1").string() + " 失败："));
    refused(save_snapshot(lib.path(), "s1", "原文.txt", "文"), lib / ".pending-import/.snapshots/s1");
  }
  {
    // Now the staging folder is real and the links sit one level down, then two.
    TempDir lib;
    fs::create_directories(lib / ".pending-import");
    fs::create_directory_symlink(outside / "target", lib / ".pending-import/.snapshots");
    refused(save_snapshot(lib.path(), "s1", "原文.txt", "文"), lib / ".pending-import/.snapshots/s1");
    fs::create_directory_symlink(outside / "target", lib / ".pending-import/c2");
    refused(stage_candidate_artifact(lib.path(), "c2", "page.md", "#"), lib / ".pending-import/c2");
    // c3 itself must be real, so that the link at its `assets` is the only reason for the refusal
    // that follows.
    ASSERT_TRUE(save_candidate(lib.path(), candidate("c3")));
    fs::create_directory_symlink(outside / "target", lib / ".pending-import/c3/assets");
    refused(stage_candidate_asset(lib.path(), "c3", "a.png", "x"), lib / ".pending-import/c3/assets");

    // The linked record is valid and readable, so the failed load below can only come from the
    // link, not from its content.
    write_bytes(outside / "target/candidate.json", write_candidate(candidate("c4"), JsonLayout::Indented));
    fs::create_directories(lib / ".pending-import/c4");
    fs::create_symlink(outside / "target/candidate.json", lib / ".pending-import/c4/candidate.json");
    EXPECT_FALSE(load_candidate(lib.path(), "c4"));
  }
  // The one name is the file the test itself put there; a folder or file written through a link
  // would add another.
  EXPECT_EQ(test_support::names_in(outside / "target"), std::vector<std::string>{"candidate.json"});
}

// A refusal at a link says that a link was met, and where, before the
// system's words (which only say "Not a directory").
TEST(StagingStore, ARefusalAtALinkNamesTheLink) {
  TempDir outside;
  // The target holds a complete candidate c1, so a load or removal that went through the link
  // would succeed and be noticed.
  fs::create_directories(outside / "target/c1");
  write_bytes(outside / "target/c1/candidate.json", write_candidate(candidate("c1"), JsonLayout::Indented));
  TempDir linked_staging;
  fs::create_directory_symlink(outside / "target", linked_staging / ".pending-import");
  TempDir linked_candidate;
  fs::create_directories(linked_candidate / ".pending-import");
  fs::create_directory_symlink(outside / "target/c1", linked_candidate / ".pending-import/c1");
  // `run` is called later, inside the loop, so a failing case is reported under its own name.
  struct Case {
    std::string name;
    std::function<std::optional<StoreError>()> run;
    std::string said;
  };
  // Brings results with different value types to one form by keeping only the error. An empty
  // optional means the call succeeded, which the ASSERT in the loop reports.
  auto failure = [](auto r) { return r ? std::optional<StoreError>() : std::optional<StoreError>(r.error()); };
  const fs::path staging = linked_staging / ".pending-import";
  const fs::path folder = linked_candidate / ".pending-import/c1";
  // `said` names first what the call was after and then the link that stopped it. Saving c2 under
  // a linked staging folder fails for `<staging>/c2`, but the link named is `<staging>`.
  const std::vector<Case> cases = {
      {"save under a linked staging folder", [&] { return failure(save_candidate(linked_staging.path(), candidate("c2"))); },
       fmt::format("建暂存目录 {}/c2 失败：{} ", staging.string(), staging.string())},
      {"load from a linked staging folder", [&] { return failure(load_candidate(linked_staging.path(), "c1")); },
       fmt::format("读 {}/c1/candidate.json 失败：{} ", staging.string(), staging.string())},
      {"remove from a linked staging folder", [&] { return failure(remove_candidate(linked_staging.path(), "c1")); },
       fmt::format("删 {}/c1 失败：{} ", staging.string(), staging.string())},
      {"load a linked candidate", [&] { return failure(load_candidate(linked_candidate.path(), "c1")); },
       fmt::format("读 {}/candidate.json 失败：{} ", folder.string(), folder.string())},
      {"stage into a linked candidate",
       [&] { return failure(stage_candidate_asset(linked_candidate.path(), "c1", "a.png", "x")); },
       fmt::format("建候选图片暂存目录 {}/assets 失败：{} ", folder.string(), folder.string())},
      // Listed, its candidates would show in the inbox and never be approved.
      {"list a linked staging folder", [&] { return failure(list_inbox_candidates(linked_staging.path())); },
       fmt::format("读暂存目录 {} 失败：{} ", staging.string(), staging.string())},
      {"list the pending of a linked staging folder", [&] { return failure(list_candidates(linked_staging.path())); },
       fmt::format("读暂存目录 {} 失败：{} ", staging.string(), staging.string())},
      {"an import into a linked staging folder",
       [&] { return failure(HiddenStaging::open(linked_staging.path(), std::vector<std::string>{"c2"})); },
       fmt::format("建暂存目录 {} 失败：{} ", staging.string(), staging.string())},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto e = k.run();
    ASSERT_TRUE(e);
    // On Linux 20 is ENOTDIR and 40 is ELOOP. Which one a refused link gives depends on the flags
    // it is opened with, so both are accepted.
    EXPECT_TRUE(e->message().starts_with(k.said + "是符号链接，暂存区不跟随链接（系统错误 20：") ||
                e->message().starts_with(k.said + "是符号链接，暂存区不跟随链接（系统错误 40："))
        << e->message();
    EXPECT_TRUE(e->message().ends_with("）")) << e->message();
  }
  // The record is still there and nothing lies beside it: the removal deleted nothing, and the
  // refused picture left no `assets` folder.
  EXPECT_EQ(test_support::names_in(outside / "target/c1"), std::vector<std::string>{"candidate.json"});
}

// Many candidates staged in one second keep the order their ids were issued
// in (the order of their source), read alone or side by side on a pool.
TEST(StagingStore, CandidatesOfOneSecondKeepTheOrderOfTheirIds) {
  TempDir lib;
  std::vector<std::string> issued;
  // Padding to eight digits makes string order the same as number order: 06hbk00000009 sorts
  // before 06hbk00000010.
  for (int i = 0; i < 300; ++i) {
    // Ids in issue order as ulid gives them, saved in another order.
    issued.push_back(fmt::format("06hbk{:08}", i));
  }
  std::vector<std::string> shuffled = issued;
  // Saves 0 to 99 in order and then 299 down to 100, so the order of saving differs from the order
  // of ids.
  std::reverse(shuffled.begin() + 100, shuffled.end());
  for (const auto& id : shuffled) ASSERT_TRUE(save_candidate(lib.path(), candidate(id, "2024-01-01T00:00:07Z")));
  // This id sorts after all the others but its time is one second earlier. It has to come first,
  // which shows that time is compared before the id.
  ASSERT_TRUE(save_candidate(lib.path(), candidate("zz-earlier", "2024-01-01T00:00:06Z")));
  std::vector<std::string> want = {"zz-earlier"};
  want.insert(want.end(), issued.begin(), issued.end());
  EXPECT_EQ(ids_of(list_inbox_candidates(lib.path()).value()), want);
  // With four workers the records may be read in any order; the listing must still come out the
  // same as when read alone.
  runtime::Runtime pool(4);
  EXPECT_EQ(ids_of(list_inbox_candidates(lib.path(), &pool).value()), want);
}

TEST(StagingStore, RemovalTakesTheWholeFolderAndNeverFollowsALink) {
  TempDir lib;
  TempDir outside;
  write_bytes(outside / "keep/file.txt", "keep");
  EXPECT_TRUE(remove_candidate(lib.path(), "nothing"));  // no staging folder at all

  ASSERT_TRUE(save_candidate(lib.path(), candidate("c1")));
  ASSERT_TRUE(stage_candidate_asset(lib.path(), "c1", "a.png", "x"));
  ASSERT_TRUE(stage_candidate_artifact(lib.path(), "c1", "ocr/raw.json", "{}"));
  // Two links at different depths: a folder link inside `ocr`, which a careless recursive delete
  // would enter, and a file link directly in the candidate's folder.
  fs::create_directory_symlink(outside / "keep", lib / ".pending-import/c1/ocr/linked");
  fs::create_symlink(outside / "keep/file.txt", lib / ".pending-import/c1/file-link");
  ASSERT_TRUE(remove_candidate(lib.path(), "c1"));
  // symlink_status looks at the entry itself. A plain exists follows links and would report a
  // leftover dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(lib / ".pending-import/c1")));
  EXPECT_TRUE(remove_candidate(lib.path(), "c1"));  // already gone

  // A candidate that is a link: the link goes, its target stays.
  fs::create_directory_symlink(outside / "keep", lib / ".pending-import/c2");
  ASSERT_TRUE(remove_candidate(lib.path(), "c2"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(lib / ".pending-import/c2")));

  // A staging folder that is a link is not entered.
  TempDir linked;
  // c3 really exists behind the link, so the refusal is not simply the quiet success of removing
  // something absent.
  fs::create_directories(outside / "staged/c3");
  fs::create_directory_symlink(outside / "staged", linked / ".pending-import");
  auto refused = remove_candidate(linked.path(), "c3");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("删 " + (linked / ".pending-import/c3").string() + " 失败："));
  EXPECT_TRUE(fs::exists(outside / "staged/c3"));
  // Three links led here: c1/ocr/linked, c1/file-link and c2. The unchanged file covers all three
  // removals.
  EXPECT_EQ(read_bytes(outside / "keep/file.txt"), "keep");
}

}  // namespace
}  // namespace lorvix::import::store

namespace lorvix::import::store {
namespace {

// Folder ages set with utimensat against an injected now and process start.
TEST(StagingSweep, RemovesOnlyOldOrphansOfEarlierRuns) {
  using namespace std::chrono;
  TempDir lib;
  const fs::path staging = lib / ".pending-import";
  // A fixed time in place of the real clock makes the ages exact, down to the nanosecond used
  // below.
  const auto now = system_clock::time_point(seconds(2'000'000'000));
  const auto start = now - hours(3);
  // Makes a staging folder last touched `age` before now. The time is set last, because creating
  // `assets` or the record inside the folder would update it again.
  auto folder = [&](const std::string& name, system_clock::duration age, bool live = false) {
    const fs::path dir = staging / name;
    fs::create_directories(dir / "assets");
    if (live) write_bytes(dir / "candidate.json", "{}");
    const auto when = duration_cast<nanoseconds>((now - age).time_since_epoch()).count();
    // The count is split into whole seconds and the remaining nanoseconds, as timespec needs. The
    // first entry sets the access time, the second the modification time; both get the same value.
    const timespec times[2] = {{when / 1'000'000'000, when % 1'000'000'000}, {when / 1'000'000'000, when % 1'000'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  };
  folder("two-days", hours(48));
  folder("one-hour", hours(1));
  // The limit is exclusive: at exactly 86,400 seconds a folder stays, and one nanosecond more, in
  // the next line, makes it go.
  folder("a-day", seconds(86'400));
  folder("a-day-and-a-bit", seconds(86'400) + nanoseconds(1));
  // Old enough to go, but it has a record. The content "{}" is no full candidate, so the file's
  // presence is what protects the folder.
  folder("live", hours(48), true);
  // Also old, but neither this name nor `.snapshots` is a valid id, so the sweep must leave both
  // alone.
  folder("Upper", hours(48));
  folder(".snapshots", hours(48));
  // A negative age, as after the clock was set back, must not count as old.
  folder("future", -hours(1));

  logging::sink::ScopedCapture logs;
  // Without a process start, age alone decides among the folders that could be orphans.
  sweep_orphan_staging_dirs(lib.path(), now, std::nullopt);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(staging)) left.push_back(e.path().filename().string());
  // A directory iterator gives its entries in no particular order.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".snapshots", "Upper", "a-day", "future", "live", "one-hour"}));
  // One entry for the whole sweep and not one for each folder. Its count of 2 stands for
  // "two-days" and "a-day-and-a-bit".
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_EQ(logs.entries()[0].fields.value("count", 0), 2);

  // Touched since this process started: a running import's folder.
  folder("since-start", hours(2));
  // 54 hours old at that sweep and last touched well before the start, so neither rule protects
  // it.
  folder("before-start", hours(30));
  sweep_orphan_staging_dirs(lib.path(), now + hours(24), start);
  EXPECT_TRUE(fs::exists(staging / "since-start"));
  EXPECT_FALSE(fs::exists(staging / "before-start"));

  // No staging folder: silent.
  TempDir empty;
  logging::sink::ScopedCapture quiet;
  sweep_orphan_staging_dirs(empty.path(), now, start);
  EXPECT_TRUE(quiet.entries().empty());
}

}  // namespace
}  // namespace lorvix::import::store
