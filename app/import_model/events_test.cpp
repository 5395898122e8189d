// The import event log written and read back, appends from threads and
// processes at once, and the progress events to the main window.
#include "app/import_model/events.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/commands/event_auth.hpp"
#include "app/commands/recording_sink.hpp"
#include "app/import_model/history.hpp"
#include "app/logging/sink.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import {
namespace {

using nlohmann::json;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// Only the id and the source type vary; the grouping under test reads nothing but the source type.
CandidateQuestion candidate(std::string id, std::string source_type) {
  CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = "题";
  c.confidence = 1.0;
  c.source_type = std::move(source_type);
  c.source_ref = "r";
  c.status = "pending";
  c.created_at = now_rfc3339();
  return c;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::string all = read_bytes(file);
  // Takes only text that a line feed ends: "a\nb" gives just `a`, and the unfinished tail is
  // dropped without notice.
  for (std::size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(all.substr(start, nl - start));
  return out;
}

TEST(LibRoot, AFolderIsTheRootAnythingElseItsParent) {
  TempDir lib;
  write_bytes(lib / "items/q.q/source.lrq", "x");
  EXPECT_EQ(lib_root_of(lib.path()), lib.path());
  EXPECT_EQ(lib_root_of(lib / "items/q.q/source.lrq"), lib / "items/q.q");
  EXPECT_EQ(lib_root_of(lib / "missing"), lib.path());
  // This path has no parent part, so without the fallback an empty path would come back.
  EXPECT_EQ(lib_root_of("relative"), fs::path("relative"));
}

// `text` is a prefix of `text-ai`, so it sorts first, although its three candidates are not
// adjacent in the list.
TEST(ImportEventLog, StagedRecordsAreGroupedBySourceTypeInByteOrder) {
  TempDir lib;
  std::vector<CandidateQuestion> staged = {candidate("a", "text"), candidate("b", "text-ai"), candidate("c", "text"),
                                           candidate("d", "text")};
  emit_staged_events_grouped(lib.path(), staged);
  // An empty list must add no record; the count of 2 lines below would show one.
  emit_staged_events_grouped(lib.path(), {});
  const auto lines = lines_of(lib / ".index/import-events.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  // The time cannot be known beforehand, so it is taken from the line itself. The rest is then
  // compared as text, which pins the key order and the lack of spaces.
  const std::string ts = json::parse(lines[0])["ts"];
  EXPECT_EQ(lines[0], R"({"count":3,"detail":"","event":"import.staged","source_type":"text","ts":")" + ts + R"("})");
  EXPECT_EQ(json::parse(lines[1]), (json{{"count", 1}, {"detail", ""}, {"event", "import.staged"},
                                         {"source_type", "text-ai"}, {"ts", json::parse(lines[1])["ts"]}}));
  // Ten characters of date, `T`, eight of time and `Z` make 20, which leaves no room for fractions
  // of a second.
  ASSERT_EQ(ts.size(), 20u);
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts.back(), 'Z');
}

TEST(ImportEventLog, AnIndexFolderThatCannotBeMadeLosesOnlyTheRecord) {
  TempDir lib;
  // A plain file under the folder's name makes the creation fail even for root, which a folder
  // without write permission would not.
  write_bytes(lib / ".index", "a file");
  logging::sink::ScopedCapture logs;
  emit_staged_events_grouped(lib.path(), std::vector{candidate("c1", "text")});
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_TRUE(logs.entries()[0].msg.starts_with("[emit_import_event] 建目录失败：")) << logs.entries()[0].msg;
  // The code passes the full path, yet the captured entry is expected to hold it relative to the
  // library.
  EXPECT_EQ(logs.entries()[0].fields.value("dir_path", ""), ".index");
}

TEST(ImportEventLog, ThreadsAndProcessesAppendingAtOnceLeaveWholeLines) {
  TempDir lib;
  // Lines longer than a pipe buffer, so that split writes would show.
  const std::string detail(9000, 'x');
  constexpr int kWriters = 4, kPerWriter = 50;
  // The children are forked before the threads start: fork copies only the calling thread, so a
  // lock held by another one would stay taken in the child.
  std::vector<pid_t> children;
  for (int p = 0; p < kWriters; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kPerWriter; ++i) emit_import_event(lib.path(), "import.failed", "p" + std::to_string(p), 0, detail);
      // Ends the child here, without exit handlers. Running on to the end of the test would
      // destroy its copy of `lib` while the other writers still use the folder.
      std::_Exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) emit_import_event(lib.path(), "import.failed", "t" + std::to_string(t), 0, detail);
    });
  for (auto& t : threads) t.join();
  // Every writer has to be finished before the file is read, or the line count below would depend
  // on timing.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string all = read_bytes(lib / ".index/import-events.jsonl");
  // Checked on the raw bytes, since lines_of would silently drop an unfinished last line.
  ASSERT_TRUE(all.ends_with('\n'));
  const auto lines = lines_of(lib / ".index/import-events.jsonl");
  // Four processes and four threads with 50 records each make 400 lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kWriters * kPerWriter));
  std::map<std::string, int> per_writer;
  for (const auto& line : lines) {
    // A line mixed from two writes would either fail to parse or carry a changed detail. The count
    // per writer then shows that none was lost or doubled.
    auto record = history::parse_line(line);
    ASSERT_TRUE(record) << line.substr(0, 80);
    EXPECT_EQ(record->detail, detail);
    ++per_writer[record->source_type];
  }
  EXPECT_EQ(per_writer.size(), static_cast<std::size_t>(2 * kWriters));
  for (const auto& [writer, count] : per_writer) EXPECT_EQ(count, kPerWriter) << writer;
}

TEST(ImportHistory, NewestFirstWithinTheLimitSkippingWhatDoesNotParse) {
  TempDir lib;
  // A library without a log has an empty history, not an error.
  EXPECT_TRUE(history::read_history(lib.path(), std::nullopt).value().empty());
  std::string log;
  // Counts 0 to 204, oldest first, so that a record's count tells its place in the file.
  for (int i = 0; i < 205; ++i)
    log += json{{"count", i}, {"detail", ""}, {"event", "import.staged"}, {"source_type", "text"}, {"ts", "t"}}.dump() + "\n";
  // An unknown key and a carriage return before the line feed are both accepted.
  log += R"({"ts":"x","event":"import.completed","source_type":"ocr","count":1,"detail":"d","extra":[1]})" "\r\n";
  // A record may also be an array, its values in the order ts, event, source_type, count, detail.
  log += R"(["a","import.failed","unknown",0,"e"])" "\n";
  // Each entry breaks one thing: a missing, negative, fractional or repeated field, text after the
  // object, blank lines, bytes that are not UTF-8, or an array one value short.
  for (const char* bad : {R"({"ts":"t","event":"e","source_type":"s","count":1})",          // no detail
                          R"({"ts":"t","event":"e","source_type":"s","count":-1,"detail":""})",
                          R"({"ts":"t","event":"e","source_type":"s","count":1.5,"detail":""})",
                          R"({"ts":"t","ts":"u","event":"e","source_type":"s","count":1,"detail":""})",
                          R"({"ts":"t","event":"e","source_type":"s","count":1,"detail":""} x)",
                          "", "  \t", "\xff\xfe", "\u3000",
                          "{\"ts\":\"\xff\",\"event\":\"e\",\"source_type\":\"s\",\"count\":1,\"detail\":\"\"}",
                          R"(["a","import.failed","unknown",0])"})
    log += std::string(bad) + "\n";
  log += R"({"ts":"last","event":"e","source_type":"s","count":1,"de)";  // cut off mid-write
  write_bytes(lib / ".index/import-events.jsonl", log);

  auto all = history::read_history(lib.path(), 1000).value();
  // The 205 numbered records and the two special ones; the bad lines and the cut-off tail add
  // nothing.
  ASSERT_EQ(all.size(), 207u);
  EXPECT_EQ(all[0], (history::ImportEventRecord{"a", "import.failed", "unknown", 0, "e"}));
  EXPECT_EQ(all[1], (history::ImportEventRecord{"x", "import.completed", "ocr", 1, "d"}));
  EXPECT_EQ(all[2].count, 204u);
  EXPECT_EQ(all.back().count, 0u);
  // Written out again, the record loses its unknown key and starts with `ts`, unlike the
  // alphabetical order of the log's own lines.
  EXPECT_EQ(nlohmann::ordered_json(all[1]).dump(),
            R"({"ts":"x","event":"import.completed","source_type":"ocr","count":1,"detail":"d"})");

  auto first = history::read_history(lib.path(), std::nullopt).value();
  ASSERT_EQ(first.size(), 200u);
  // Without a limit 200 records come back. Places 0 and 1 hold the special ones and place 2 holds
  // count 204, so place 199 holds 204 - 197 = 7.
  EXPECT_EQ(first[199].count, 7u);
  EXPECT_TRUE(history::read_history(lib.path(), 0).value().empty());

  // Only an existing log that cannot be opened fails.
  fs::remove(lib / ".index/import-events.jsonl");
  // A folder in the log's place exists, so it cannot pass for a missing log, and it cannot be read
  // as a file either.
  fs::create_directory(lib / ".index/import-events.jsonl");
  auto refused = history::read_history(lib.path(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "E-CMD-IO");
  // Only the start of the message is compared, because the cause after the colon comes from the
  // system.
  EXPECT_NE(refused.error().to_string().find("读 " + (lib / ".index/import-events.jsonl").string() + " 失败："),
            std::string::npos)
      << refused.error().to_string();
}

TEST(ProgressEvents, ReachTheMainWindowWithTheNonceAndTheIntentWord) {
  commands::StateRegistry states;
  auto sink = std::make_shared<testing::RecordingSink>();
  commands::AppHandle app{states, sink};
  emit_import_progress_with_intent(app, "text", "collecting", "started", 0, ImportIntent::ManualSave);
  emit_import_progress_with_intent(app, "ocr", "structuring", "progress", 3, ImportIntent::ImportReview);
  emit_import_batch_progress(app, "b1", 4, 2, "/scans/页.pdf", "done", std::nullopt);
  emit_import_batch_progress(app, "b1", 4, 3, "/scans/x.pdf", "processing", "recognizing");

  // The nonce is not a fixed text, so the expected strings are built around it.
  const std::string nonce = event_auth::session_nonce().value();
  auto events = sink->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "import://progress");
  // Compared as text: the nonce comes last, and `itemIds` is absent rather than null.
  EXPECT_EQ(events[0].sent.dump(), R"({"sourceType":"text","intent":"manual_save","stage":"collecting","status":"started","candidateCount":0,"__nonce":")" +
                                       nonce + "\"}");
  EXPECT_EQ(events[1].payload["intent"], "import_review");
  EXPECT_EQ(events[2].name, "import://batch-progress");
  // The omitted stage arrives as null, and the path keeps its non-ASCII letter unescaped.
  EXPECT_EQ(events[2].sent.dump(), R"({"batchId":"b1","totalFiles":4,"fileIndex":2,"filePath":"/scans/页.pdf","status":"done","stage":null,"__nonce":")" +
                                       nonce + "\"}");
  EXPECT_EQ(events[3].payload["stage"], "recognizing");

  // Without a window nothing is sent, and nothing fails.
  commands::AppHandle headless{states, nullptr};
  emit_import_progress_with_intent(headless, "text", "staging", "completed", 1, ImportIntent::ImportReview);
}

}  // namespace
}  // namespace lorvix::import
