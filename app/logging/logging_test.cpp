// logging::init on real folders with a settable UTC clock: records reaching
// the ring and the day file, the cleaner at start, the fallback folder, a
// folder that cannot be made, a second init, the bootstrap record, and
// GLib's messages forwarded.
#include "app/logging/logging.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include "app/base/runtime.hpp"
#include "app/logging/log.hpp"
#include "app/logging/test_support.hpp"

namespace lorvix::logging {
namespace {

using namespace logging_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs logging::init against temporary folders and a fixed clock, then compares the three places a
// record or failure can show up: the ring, the day file and the bootstrap record. The LoggingInit
// fixture supplies the options and clears the process-wide sink around each test, since init
// refuses to replace an installed one. Day files are read after writer_guard is released, because
// lines pass through a background thread first. The remaining tests call report_bootstrap_failure
// and default_log_dir directly and need no pipeline.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::string text = read_bytes(p);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    // A last line without a newline still counts, and a closing newline adds no empty line: "a\nb"
    // and "a\nb\n" both give two.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Copies the entries under the ring's mutex, so the caller can inspect them without holding the
// lock.
std::vector<entry::LogEntry> ring_of(const LoggingHandle& h) {
  std::lock_guard lock(h.recent_entries->mutex);
  return {h.recent_entries->entries.begin(), h.recent_entries->entries.end()};
}

struct LoggingInit : ::testing::Test {
  TempDir root;
  fs::path tmp = root / "tmp";
  TestClock clock{utc(2025, 3, 15, 8, 15, 2) + 250ms};
  std::unique_ptr<LoggingHandle> handle;

  void SetUp() override {
    fs::create_directories(tmp);
    // A sink left by an earlier test would make init fail with already_installed.
    sink::install(nullptr);
  }
  void TearDown() override {
    // The sink goes first, so no new record is sent towards the writer thread that releasing the
    // handle stops.
    sink::install(nullptr);
    handle.reset();
  }
  // Declared last and so destroyed first, while the folders its jobs work on still exist.
  runtime::Runtime runtime{1};
  // Takes a folder or a failure; the failure sends init to its fallback. The job runner captures
  // `this`, so the options must not outlive the fixture.
  InitOptions options(Result<fs::path> dir) {
    return InitOptions{[dir] { return dir; }, tmp, clock, [this](std::function<void()> job) { runtime.submit(std::move(job)); }};
  }
  fs::path bootstrap() const { return tmp / "lorvix-bootstrap.err"; }
};

TEST_F(LoggingInit, RecordsReachTheRingAndTheDayFileAndDebugAndTraceDoNot) {
  fs::path logs = root / "state/app/logs";
  auto h = init(options(logs));
  ASSERT_TRUE(h) << h.error();
  // Kept in the fixture so that TearDown releases it even when an assertion ends the test early.
  handle = std::move(*h);
  EXPECT_TRUE(handle->file_logging);
  EXPECT_EQ(handle->log_dir, logs);
  log::info("lorvix_local_lib::t", "一", {{"lib_path", "/Users/x/Lib"}});
  log::debug("lorvix_local_lib::t", "debug");
  log::trace("lorvix_local_lib::t", "trace");
  log::error("lorvix_local_lib::t", "E-CMD-IO: 二");
  // The ring can be read as soon as the log calls return; the day file has to wait for the drain
  // below.
  auto ring = ring_of(*handle);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].msg, "一");
  EXPECT_EQ(ring[1].level, "error");
  handle->writer_guard.reset();  // drains the queue
  auto lines = lines_of(logs / "app-2025-03-15.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ring[0].to_jsonl_line());
  EXPECT_EQ(lines[1], ring[1].to_jsonl_line());
  EXPECT_NE(lines[0].find(R"("fields":{"lib_path":"Lib"})"), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(bootstrap()));
}

TEST_F(LoggingInit, TheCleanerRemovesOldFilesAtStart) {
  fs::path logs = root / "logs";
  // With the clock at 2025-03-15 this file is eight days old and goes; the next one is seven days
  // old and stays.
  write_bytes(logs / "app-2025-03-07.log", "old\n");
  write_bytes(logs / "app-2025-03-08.log", "kept\n");
  auto h = init(options(logs));
  ASSERT_TRUE(h);
  handle = std::move(*h);
  runtime.shutdown();  // the cleaner's pass is done
  EXPECT_FALSE(fs::exists(logs / "app-2025-03-07.log"));
  EXPECT_TRUE(fs::exists(logs / "app-2025-03-08.log"));
}

TEST_F(LoggingInit, ASecondInitFailsAndLeavesTheFirstPipeline) {
  auto first = init(options(root / "first"));
  ASSERT_TRUE(first);
  handle = std::move(*first);
  // This attempt makes its folder and starts its own writer before the sink is refused, so the
  // check on "second" looks for files, not for the folder.
  auto second = init(options(root / "second"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Error::Kind::already_installed) << second.error();
  log::warn("t", "still here");
  auto ring = ring_of(*handle);
  ASSERT_EQ(ring.size(), 1u);
  handle->writer_guard.reset();
  EXPECT_EQ(lines_of(root / "first/app-2025-03-15.log").size(), 1u);
  EXPECT_TRUE(names_in(root / "second").empty());
  EXPECT_EQ(read_bytes(bootstrap()),
            "2025-03-15T08:15:02.250+00:00 logging::init 失败：" + second.error().text() + "\n");
}

TEST_F(LoggingInit, AnUnnamedLogFolderFallsBackToTheTemporaryFolder) {
  auto h = init(options(fail(std::string("HOME 未设置"))));
  ASSERT_TRUE(h);
  handle = std::move(*h);
  EXPECT_EQ(handle->log_dir, tmp / "lorvix-logs-fallback");
  // The fallback counts as file logging, because the folder could be made and belongs to the user.
  EXPECT_TRUE(handle->file_logging);
  log::info("t", "to the fallback");
  handle->writer_guard.reset();
  EXPECT_EQ(lines_of(tmp / "lorvix-logs-fallback/app-2025-03-15.log").size(), 1u);
  EXPECT_EQ(read_bytes(bootstrap()),
            "2025-03-15T08:15:02.250+00:00 logging::init 失败：解析日志目录失败：HOME 未设置，回退到系统临时目录\n");
}

TEST_F(LoggingInit, AFallbackThatIsNotTheUsersOwnFolderMeansRingOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // Both plants fail the check for a real folder: is_own_real_folder uses lstat, which sees the
  // link itself and not the directory it points to.
  const Case cases[] = {
      {"a file in its place", [](const fs::path& p) { write_bytes(p, "x"); }},
      {"a link to another folder",
       [this](const fs::path& p) {
         fs::create_directories(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous plant and its bootstrap record, so the count of two lines below holds
    // for each case. A link is removed without touching its target.
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    fs::path fallback = tmp / "lorvix-logs-fallback";
    c.plant(fallback);
    sink::install(nullptr);
    auto h = init(options(fail(std::string("no home"))));
    ASSERT_TRUE(h);
    handle = std::move(*h);
    EXPECT_FALSE(handle->file_logging);
    EXPECT_EQ(handle->log_dir, fallback);
    log::info("t", "ring only");
    EXPECT_EQ(ring_of(*handle).size(), 1u);
    handle.reset();
    auto lines = lines_of(bootstrap());
    // One line for the log directory that could not be named, one for the fallback that was
    // refused.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("解析日志目录失败：no home"), std::string::npos);
    EXPECT_NE(lines[1].find("建日志目录 " + fallback.string() + " 失败："), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("，本次运行日志不落盘，仅保留内存环形缓冲")) << lines[1];
    // Present in the link case only: nothing may have been written through the link.
    if (fs::exists(root / "elsewhere")) {
      EXPECT_TRUE(names_in(root / "elsewhere").empty());
    }
  }
}

TEST_F(LoggingInit, AFolderThatCannotBeMadeKeepsEntriesInTheRingOnly) {
  // A regular file as the parent makes creating the folder fail whatever the user's permissions
  // are. init still succeeds, with a writer that discards lines.
  write_bytes(root / "blocker", "a file");
  fs::path logs = root / "blocker/logs";
  auto h = init(options(logs));
  ASSERT_TRUE(h);
  handle = std::move(*h);
  EXPECT_FALSE(handle->file_logging);
  EXPECT_EQ(handle->log_dir, logs);
  log::warn("t", "kept in memory");
  EXPECT_EQ(ring_of(*handle).size(), 1u);
  // The reason after the colon is the system's own wording, so the match stops before it.
  EXPECT_NE(read_bytes(bootstrap()).find("建日志目录 " + logs.string() + " 失败："), std::string::npos);
}

TEST_F(LoggingInit, GlibMessagesAreForwardedThroughTheSameFilter) {
  auto h = init(options(root / "logs"));
  ASSERT_TRUE(h);
  handle = std::move(*h);
  // GLib's receiver is set once per process, yet it forwards through log::write, so messages reach
  // whichever sink is installed now.
  g_log("lorvix-test-domain", G_LOG_LEVEL_WARNING, "from glib %d", 7);
  g_log("lorvix-test-domain", G_LOG_LEVEL_DEBUG, "dropped");
  g_log_structured("lorvix-structured", G_LOG_LEVEL_MESSAGE, "MESSAGE", "structured %s", "too");
  auto ring = ring_of(*handle);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].level, "warn");
  EXPECT_EQ(ring[0].target, "lorvix-test-domain");
  EXPECT_EQ(ring[0].msg, "from glib 7");
  EXPECT_EQ(ring[1].level, "info");
  EXPECT_EQ(ring[1].target, "lorvix-structured");
  EXPECT_EQ(ring[1].msg, "structured too");
}

TEST(BootstrapRecord, LineFormAndFractionDigits) {
  struct Case {
    std::chrono::nanoseconds sub;
    const char* stamp;
  };
  // The fraction is left out when zero, else written with the fewest of 3, 6 or 9 digits that lose
  // nothing: 1500 us is 1.5 ms, which needs six, giving .001500.
  const Case cases[] = {{0ns, "2025-03-07T08:15:02+00:00"},
                        {250ms, "2025-03-07T08:15:02.250+00:00"},
                        {1500us, "2025-03-07T08:15:02.001500+00:00"},
                        {7ns, "2025-03-07T08:15:02.000000007+00:00"}};
  for (const auto& c : cases) {
    TempDir tmp;
    report_bootstrap_failure("坏了", tmp.path(), utc(2025, 3, 7, 8, 15, 2) + c.sub);
    EXPECT_EQ(read_bytes(tmp / "lorvix-bootstrap.err"), std::string(c.stamp) + " logging::init 失败：坏了\n");
  }
}

TEST(BootstrapRecord, StartsAfreshOnceItReaches256KiB) {
  // The size is tested before the new line is added. At 262,143 bytes the line is appended and the
  // file passes the cap; at 262,144 it is emptied first.
  for (std::size_t size : {std::size_t{262'143}, std::size_t{262'144}}) {
    TempDir tmp;
    write_bytes(tmp / "lorvix-bootstrap.err", std::string(size, 'o'));
    report_bootstrap_failure("m", tmp.path(), utc(2025, 3, 7, 8, 15, 2));
    std::string after = read_bytes(tmp / "lorvix-bootstrap.err");
    const std::string line = "2025-03-07T08:15:02+00:00 logging::init 失败：m\n";
    if (size < 262'144) EXPECT_EQ(after, std::string(size, 'o') + line);
    else EXPECT_EQ(after, line);
  }
}

TEST(BootstrapRecord, ALinkInItsPlaceIsNotFollowed) {
  TempDir tmp;
  write_bytes(tmp / "victim", "precious");
  fs::create_symlink(tmp / "victim", tmp / "lorvix-bootstrap.err");
  // O_NOFOLLOW makes the open fail on a link, and the function then returns quietly after its line
  // on standard error.
  report_bootstrap_failure("m", tmp.path(), utc(2025, 3, 7));
  EXPECT_EQ(read_bytes(tmp / "victim"), "precious");
}

TEST(DefaultLogDir, StateHomeElseHome) {
  const char* keep_state = std::getenv("XDG_STATE_HOME");
  const char* keep_home = std::getenv("HOME");
  // Copied into strings because the pointers from getenv may not survive the setenv calls below.
  std::string state = keep_state ? keep_state : "", home = keep_home ? keep_home : "";
  ::setenv("XDG_STATE_HOME", "/s", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(default_log_dir("app.lorvix.local").value(), fs::path("/s/app.lorvix.local/logs"));
  ::setenv("XDG_STATE_HOME", "relative", 1);
  // A relative XDG_STATE_HOME is ignored as if unset, so HOME decides.
  EXPECT_EQ(default_log_dir("app.lorvix.local").value(), fs::path("/h/.local/state/app.lorvix.local/logs"));
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(default_log_dir("app.lorvix.local"));
  // A variable that was unset at the start needs no step here, as both were just unset.
  if (keep_state) ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  if (keep_home) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace lorvix::logging
