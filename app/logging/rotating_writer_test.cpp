// The day files on a real folder with a settable UTC clock: the date change,
// the file chosen after a restart, the size cap, and the cleaner's rules.
#include "app/logging/rotating_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "app/logging/sink.hpp"
#include "app/logging/test_support.hpp"

namespace lorvix::logging::rotating_writer {
namespace {

using namespace logging_test;
namespace fs = std::filesystem;

// A file of `size` bytes that takes no room on disk.
void sparse_file(const fs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A fatal assertion here returns from this helper only, so the calling test continues after the
  // failure is recorded.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::uintmax_t size_of(const fs::path& p) { return fs::file_size(p); }

TEST(DailyWriter, TheFirstLineAfterMidnightUtcStartsTheNewDayWhateverTheLocalTime) {
  // Fourteen hours ahead of UTC: the local date changes long before UTC's.
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv below may invalidate the text getenv returned; afterwards old_tz
  // serves only to tell whether the variable was set.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "XYZ-14", 1);
  ::tzset();
  TempDir dir;
  // At UTC+14 this is already 13:59:59 on 8 March, so both lines share one local date. A writer
  // that used local time would put them in the same file.
  TestClock clock(utc(2025, 3, 7, 23, 59, 59));
  DailySizeCappedWriter w(dir.path(), clock);
  ASSERT_TRUE(w.write_all("a\n"));
  // The writer holds a copy of the clock, but copies share one time value, so this reaches it.
  clock.set(utc(2025, 3, 8, 0, 0, 0));
  ASSERT_TRUE(w.write_all("b\n"));
  EXPECT_EQ(read_bytes(dir / "app-2025-03-07.log"), "a\n");
  EXPECT_EQ(read_bytes(dir / "app-2025-03-08.log"), "b\n");
  EXPECT_EQ(w.index(), 0u);
  if (old_tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(DailyWriter, NoFileBeforeTheFirstLine) {
  TempDir dir;
  // The constructor only stores its arguments; the file is opened by the first write, not by
  // flush.
  DailySizeCappedWriter w(dir.path(), TestClock(utc(2025, 3, 7)));
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_TRUE(w.flush());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(DailyWriter, AfterARestartTheDayContinuesInTheFirstFileWithRoom) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, off_t>> files;
    std::string expect;
  };
  const Case cases[] = {
      {"first file has room, later ones exist",
       {{"app-2025-03-07.log", 100}, {"app-2025-03-07.1.log", 5}, {"app-2025-03-07.2.log", 5}},
       "app-2025-03-07.log"},
      {"first full, second has room",
       {{"app-2025-03-07.log", kMaxBytes}, {"app-2025-03-07.1.log", 10}, {"app-2025-03-07.2.log", 5}},
       "app-2025-03-07.1.log"},
      {"all full: the next free index",
       {{"app-2025-03-07.log", kMaxBytes}, {"app-2025-03-07.1.log", kMaxBytes + 7}},
       "app-2025-03-07.2.log"},
      {"a file just under the cap still takes lines", {{"app-2025-03-07.log", kMaxBytes - 1}},
       "app-2025-03-07.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::map<std::string, std::uintmax_t> before;
    for (const auto& [name, size] : c.files) {
      sparse_file(dir / name, size);
      before[name] = static_cast<std::uintmax_t>(size);
    }
    DailySizeCappedWriter w(dir.path(), TestClock(utc(2025, 3, 7)));
    // One byte, so that a file just under the cap does not roll over.
    ASSERT_TRUE(w.write_all("x"));
    for (const auto& name : names_in(dir.path())) {
      std::uintmax_t grew = before.count(name) ? before[name] + 1 : 1;
      // Only the expected file may grow, by the one byte written, and a file that did not exist
      // before must hold exactly that byte. An unexpected new file is looked up as 0 and fails the
      // comparison.
      EXPECT_EQ(size_of(dir / name), name == c.expect ? grew : before[name]) << name;
    }
    // The loop above visits only names that exist, so it would not notice a missing expected file.
    EXPECT_TRUE(fs::exists(dir / c.expect));
  }
}

TEST(DailyWriter, ALineThatWouldPassTheCapGoesWholeIntoTheNextFile) {
  TempDir dir;
  // Three bytes of room remain, which the first line fills exactly; the second finds none and
  // moves on whole, leaving this file's size unchanged.
  sparse_file(dir / "app-2025-03-07.log", kMaxBytes - 3);
  DailySizeCappedWriter w(dir.path(), TestClock(utc(2025, 3, 7)));
  ASSERT_TRUE(w.write_all("ab\n"));  // exactly reaches the cap: stays
  EXPECT_EQ(size_of(dir / "app-2025-03-07.log"), kMaxBytes);
  ASSERT_TRUE(w.write_all("cd\n"));
  EXPECT_EQ(size_of(dir / "app-2025-03-07.log"), kMaxBytes);
  EXPECT_EQ(read_bytes(dir / "app-2025-03-07.1.log"), "cd\n");
  EXPECT_EQ(w.index(), 1u);
}

TEST(DailyWriter, TheRollOverAppendsToAnExistingContinuationWhateverItsSize) {
  TempDir dir;
  write_bytes(dir / "app-2025-03-07.1.log", "older\n");
  // With a cap of 10, the first line leaves 9 bytes in the base file, and 5 more would make 14.
  // The roll-over then opens index 1 without checking its size, so its 6 bytes grow to 11, past
  // the cap.
  DailySizeCappedWriter w(dir.path(), TestClock(utc(2025, 3, 7)), 10);
  ASSERT_TRUE(w.write_all("12345678\n"));
  ASSERT_TRUE(w.write_all("next\n"));
  EXPECT_EQ(read_bytes(dir / "app-2025-03-07.1.log"), "older\nnext\n");
}

TEST(DailyWriter, ALineLongerThanTheCapIsWrittenWholeIntoAnEmptyFile) {
  TempDir dir;
  // The 20 bytes exceed the cap of 8 but the file is empty, so no roll-over happens. The next line
  // meets a size of 20 and goes to index 1.
  DailySizeCappedWriter w(dir.path(), TestClock(utc(2025, 3, 7)), 8);
  const std::string big(20, 'z');
  ASSERT_TRUE(w.write_all(big));
  ASSERT_TRUE(w.write_all("x\n"));
  EXPECT_EQ(read_bytes(dir / "app-2025-03-07.log"), big);
  EXPECT_EQ(read_bytes(dir / "app-2025-03-07.1.log"), "x\n");
}

TEST(DailyWriter, AFailedOpenLosesTheLineAndTheNextOneTriesAgain) {
  TempDir dir;
  fs::path logs = dir / "logs";
  // The folder does not exist yet, and the writer creates files but not folders, so the first
  // write fails with that error. No file is held after the failure, so the next write searches and
  // opens again.
  DailySizeCappedWriter w(logs, TestClock(utc(2025, 3, 7)));
  auto r = w.write_all("lost\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
  fs::create_directories(logs);
  ASSERT_TRUE(w.write_all("kept\n"));
  EXPECT_EQ(read_bytes(logs / "app-2025-03-07.log"), "kept\n");
}

TEST(DailyWriter, VectoredWriteTakesOnlyTheFirstNonEmptyBuffer) {
  TempDir dir;
  DailySizeCappedWriter w(dir.path(), TestClock(utc(2025, 3, 7)));
  const std::string_view bufs[] = {"", "one\n", "two\n"};
  auto n = w.write_vectored(bufs);
  ASSERT_TRUE(n);
  // Four is the length of "one\n" alone; the caller learns from the count that "two\n" was not
  // taken.
  EXPECT_EQ(*n, 4u);
  ASSERT_TRUE(w.write_fmt("{}-{}\n", 1, "b"));
  EXPECT_EQ(read_bytes(dir / "app-2025-03-07.log"), "one\n1-b\n");
}

TEST(LogCleaner, DeletesFilesDatedMoreThanSevenDaysBackAndNothingElse) {
  TempDir dir;
  const std::vector<std::string> deleted = {"app-2025-03-07.log", "app-2025-03-07.4.log", "app-2024-12-31.log"};
  // "app-20250307.log" has 16 characters and "app-2025-3-07.log" 17, both short of the 18
  // required. "app-2025-02-30.log" has the right shape but names no real day.
  const std::vector<std::string> kept = {
      "app-2025-03-08.log", "app-2025-03-15.log", "app-2025-04-01.log",  // the window and the future
      "app-20250307.log",   "app-2025-3-07.log",  "app-2025-02-30.log",  // not a DDDD-DD-DD date
      "other.log",          "app-2025-03-07.txt", "app-2025-03-0a.log", "xapp-2025-03-01.log"};
  for (const auto& n : deleted) write_bytes(dir / n, "x\n");
  for (const auto& n : kept) write_bytes(dir / n, "x\n");
  clean_old_logs(dir.path(), std::chrono::year{2025} / 3 / 15);
  auto left = names_in(dir.path());
  // The comparison depends on order, so the expected names are sorted first.
  std::vector<std::string> expect = kept;
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(left, expect);
}

TEST(LogCleaner, AFailedDeletionIsLoggedAndThePassGoesOn) {
  TempDir dir;
  fs::create_directories(dir / "app-2025-01-01.log" / "inside");  // a folder: unlink refuses it
  write_bytes(dir / "app-2025-01-02.log", "x\n");
  // Must be in place before the cleaner runs, since it captures only what is logged during its
  // lifetime; the previous sink returns when it goes out of scope.
  sink::ScopedCapture cap;
  clean_old_logs(dir.path(), std::chrono::year{2025} / 3 / 15);
  EXPECT_FALSE(fs::exists(dir / "app-2025-01-02.log"));
  auto entries = cap.entries();
  // One entry in all: the folder that could not be unlinked gives a warning, while the deleted
  // file logs nothing.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "warn");
  EXPECT_EQ(entries[0].target, "lorvix_local_lib::logging::rotating_writer");
  EXPECT_TRUE(entries[0].msg.starts_with("清理旧日志文件失败：")) << entries[0].msg;
  EXPECT_EQ(entries[0].fields["log_path"], "app-2025-01-01.log");  // redacted to its last component
}

TEST(LogCleaner, AMissingFolderIsNoError) {
  // The folder cannot be listed, so the cleaner returns at once; the test passes if the call
  // simply comes back.
  clean_old_logs("/nonexistent/lorvix-logs", std::chrono::year{2025} / 3 / 15);
}

}  // namespace
}  // namespace lorvix::logging::rotating_writer
