// The `log` command through the command table, on a real pipeline: levels,
// redaction of objects and lists, records reaching the ring and the day
// file, and arguments refused before anything is written.
#include "app/logging_commands/commands.hpp"

#include <gtest/gtest.h>

#include "app/logging/redact.hpp"
#include "app/logging/test_support.hpp"

namespace lorvix::logging::commands {
namespace {

using namespace logging_test;
using lorvix::commands::AppHandle;
using lorvix::commands::Registry;
using lorvix::commands::StateRegistry;
using nlohmann::json;
namespace fs = std::filesystem;

// Expected values come from the redactor itself, so these tests pin which keys lead to this
// treatment, not the digest's value.
std::string hex8_of(const std::string& s) { return redact::redact_field_value("email", s); }

// Drives the command through the registry into a pipeline built by init, so argument parsing, the
// level filter, the ring and the day file all take part in each test.
struct LogCommand : ::testing::Test {
  TempDir root;
  StateRegistry states;
  AppHandle app{states, nullptr};
  Registry registry;
  std::unique_ptr<LoggingHandle> handle;

  void SetUp() override {
    register_logging_commands(registry);
    // Clears any sink an earlier test left installed, so that records go to the pipeline init sets
    // up next.
    sink::install(nullptr);
    fs::create_directories(root / "tmp");
    fs::path logs = root / "logs";
    auto h = init(InitOptions{[logs] { return Result<fs::path>(logs); }, root / "tmp",
                              TestClock(utc(2025, 3, 15))});
    // A fatal failure here makes gtest skip the test body, so the tests can use the handle without
    // a null check. TearDown still runs, and resetting an empty handle does nothing.
    ASSERT_TRUE(h) << h.error();
    handle = std::move(*h);
  }
  void TearDown() override {
    // The sink is taken out before the handle goes, so no record is sent to a pipeline being
    // destroyed.
    sink::install(nullptr);
    handle.reset();
  }
  // Copies the records while the lock is held; the result is built before the guard is released,
  // so callers can inspect it without the mutex.
  std::vector<entry::LogEntry> ring() {
    std::lock_guard lock(handle->recent_entries->mutex);
    return {handle->recent_entries->entries.begin(), handle->recent_entries->entries.end()};
  }
  // Runs `log` and returns the one record it left, or none.
  std::optional<entry::LogEntry> run(const json& args) {
    // A dropped record is recognised by an unchanged ring size, so this works only while the ring
    // still grows with each record.
    std::size_t before = ring().size();
    auto reply = registry.invoke("log", args, app);
    EXPECT_TRUE(reply) << args.dump();
    if (reply) {
      EXPECT_TRUE(reply->is_null());
    }
    auto after = ring();
    if (after.size() == before) return std::nullopt;
    return after.back();
  }
};

// Names match in any case. An unknown name, including "" and "warning", falls back to info and is
// kept, whereas "debug" and "TRACE" are recognised and then filtered out.
TEST_F(LogCommand, LevelNames) {
  struct Case {
    const char* level;
    const char* expect;  // nullptr: dropped by the filter
  };
  const Case cases[] = {{"WARN", "warn"},  {"Error", "error"}, {"info", "info"},  {"fatal", "info"},
                        {"", "info"},      {"warning", "info"}, {"debug", nullptr}, {"TRACE", nullptr}};
  for (const auto& c : cases) {
    auto e = run(json{{"level", c.level}, {"message", "m"}});
    if (!c.expect) {
      EXPECT_FALSE(e) << c.level;
      continue;
    }
    ASSERT_TRUE(e) << c.level;
    EXPECT_EQ(e->level, c.expect) << c.level;
    EXPECT_EQ(e->target, "lorvix_local_lib::logging::commands");
  }
}

TEST_F(LogCommand, FieldsAreRedactedByTheirKeys) {
  struct Case {
    const char* name;
    json fields;  // null: argument absent
    std::string fields_json;
  };
  // Redaction needs a key. The bare text "api_key=sk-3" has none and stays as it is, as do the
  // plain list items, while objects at any depth inside a list are redacted by their own members.
  // Absent fields give an empty string, not "null".
  const Case cases[] = {
      {"object", json{{"n", 1}, {"email", "t@school.cn"}, {"nested", {{"api_key", "sk-1"}, {"k", "v"}}},
                      {"lib_path", {"/a/b", "/c/d"}}},
       R"({"email":")" + hex8_of("t@school.cn") + R"(","lib_path":["b","d"],"n":1,"nested":{"api_key":"[REDACTED]","k":"v"}})"},
      {"list of objects and plain values",
       json::array({json{{"api_key", "sk-2"}}, "/plain/text", 3, json::array({json{{"token", "t"}}})}),
       R"([{"api_key":"[REDACTED]"},"/plain/text",3,[{"token":"[REDACTED]"}]])"},
      {"plain text", json("api_key=sk-3"), R"("api_key=sk-3")"},
      {"number", json(4.5), "4.5"},
      {"none", json(nullptr), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args{{"level", "info"}, {"message", "前端 token=sk-in-message"}};
    if (!c.fields.is_null()) args["fields"] = c.fields;
    auto e = run(args);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, "前端 token=sk-in-message");  // messages are not redacted
    EXPECT_EQ(e->fields, (json{{"fields_json", c.fields_json}, {"source", "frontend"}}));
  }
  // An explicit null is the same as no fields.
  auto e = run(json{{"level", "info"}, {"message", "m"}, {"fields", nullptr}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields["fields_json"], "");
}

TEST_F(LogCommand, TheRecordReachesTheDayFile) {
  ASSERT_TRUE(run(json{{"level", "warn"}, {"message", "写到文件"}, {"fields", {{"qid", "q1"}}}}));
  // Releasing the writer guard finishes the file writing, so the record can be expected on disk
  // when the file is read.
  handle->writer_guard.reset();
  std::string text = read_bytes(root / "logs/app-2025-03-15.log");
  EXPECT_EQ(text, ring().back().to_jsonl_line() + "\n");
  // fields_json is text holding JSON, so its quotes appear escaped once the record itself is
  // written as JSON.
  EXPECT_NE(text.find(R"("fields":{"fields_json":"{\"qid\":\")" + hex8_of("q1") + R"(\"}","source":"frontend"})"),
            std::string::npos)
      << text;
}

TEST_F(LogCommand, BadArgumentsAreRefusedAndNothingIsWritten) {
  // Covers each required argument missing and each with a wrong type. The fields argument is
  // optional, so its absence is no case here.
  const json cases[] = {
      json{{"message", "m"}},
      json{{"level", "info"}},
      json{{"level", 3}, {"message", "m"}},
      json{{"level", "info"}, {"message", json::array()}},
  };
  for (const auto& args : cases) {
    auto reply = registry.invoke("log", args, app);
    ASSERT_FALSE(reply) << args.dump();
    ASSERT_TRUE(reply.error().text());
    EXPECT_TRUE(reply.error().text()->starts_with("invalid args `")) << *reply.error().text();
  }
  EXPECT_TRUE(ring().empty());
  // The writer is shut down first, so a line still on its way would have reached the file before
  // the check.
  handle->writer_guard.reset();
  EXPECT_FALSE(fs::exists(root / "logs/app-2025-03-15.log"));
}

TEST(RedactValue, ByKeyThroughListsAndObjects) {
  struct Case {
    const char* key;
    json value;
    json expect;
  };
  // A list hands its key down to its items, even through nested lists, while an object's members
  // use their own keys and ignore "outer". Only strings change: numbers, booleans and null pass
  // through even under "token". Absolute paths shrink to their last part, and the relative "rel/e"
  // stays.
  const Case cases[] = {
      {"lib_path", json::array({"/a/b", "/c/d", "rel/e"}), json::array({"b", "d", "rel/e"})},
      {"outer", json{{"file_path", "/x/y.lrq"}, {"prompt", "p"}, {"deep", {{"email", "a"}}}},
       json{{"deep", {{"email", hex8_of("a")}}}, {"file_path", "y.lrq"}, {"prompt", "[REDACTED]"}}},
      {"token", json::array({1, true, nullptr, 2.5}), json::array({1, true, nullptr, 2.5})},
      {"api_key", json::array({json::array({"k"})}), json::array({json::array({"[REDACTED]"})})},
      {"count", json(7), json(7)},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_value(c.key, c.value), c.expect) << c.key;
}

}  // namespace
}  // namespace lorvix::logging::commands
