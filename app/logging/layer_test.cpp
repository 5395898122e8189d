// Log records through the facade: field conversion, redaction, the line
// format, the level filter and the ring of recent entries.
#include "app/logging/layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/logging/log.hpp"
#include "app/logging/sink.hpp"
#include "app/base/error.hpp"

namespace lorvix::logging {
namespace {

using nlohmann::json;

// Sends records through the log facade into a sink::ScopedCapture and compares the LogEntry values
// it collected with what the caller passed. A second group builds LogEntry values by hand and
// checks their JSON line, the parser that reads it back and the timestamp text, with no sink
// involved. The last test joins a LogSink to a ring and a list of lines. The sink is process-wide,
// so the test that installs its own takes it out again before its locals go.
entry::LogEntry only_entry(const sink::ScopedCapture& cap) {
  auto all = cap.entries();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? entry::LogEntry{} : all.front();
}

TEST(LogFacade, FieldsAreConvertedAndRedacted) {
  sink::ScopedCapture cap;
  // FieldValue::Bytes holds just a span, so the bytes sit in a named array that outlasts the call.
  const std::uint8_t bytes[] = {0x0a, 0xff};
  log::warn("lorvix_local_lib::test", "出错了",
            {{"zeta", 1}, {"alpha", true}, {"Beta", -2}, {"lib_path", "/Users/x/Lib"}, {"email", "a@b.cn"},
             {"api_key", "sk-secret"}, {"count", 3u}, {"ratio", 0.5},
             {"nan", std::numeric_limits<double>::quiet_NaN()},
             {"neg_inf", -std::numeric_limits<double>::infinity()},
             {"big", static_cast<__int128>(-1) * (static_cast<__int128>(1) << 100)},
             {"raw", log::FieldValue::Bytes{bytes}},
             {"err", AppError::command("E-CMD-IO", "errors.cmd.io", "读失败")}});
  entry::LogEntry e = only_entry(cap);
  EXPECT_EQ(e.level, "warn");
  EXPECT_EQ(e.target, "lorvix_local_lib::test");
  EXPECT_EQ(e.msg, "出错了");
  EXPECT_EQ(e.fields["lib_path"], "Lib");
  EXPECT_EQ(e.fields["email"].get<std::string>().size(), 8u);
  EXPECT_EQ(e.fields["api_key"], "[REDACTED]");
  EXPECT_EQ(e.fields["count"], 3);
  EXPECT_EQ(e.fields["ratio"], 0.5);
  // JSON has no number for NaN or infinity, so these two arrive as text.
  EXPECT_EQ(e.fields["nan"], "NaN");
  EXPECT_EQ(e.fields["neg_inf"], "-inf");
  // This is -(2^100), far outside 64 bits, so it is kept as decimal text.
  EXPECT_EQ(e.fields["big"], "-1267650600228229401496703205376");
  EXPECT_EQ(e.fields["raw"], "[0a ff]");
  EXPECT_EQ(e.fields["err"], "E-CMD-IO: 读失败");
  std::string line = e.to_jsonl_line();
  // The JSON object sorts its keys by byte value, not by the order passed: 'B' is 0x42 and 'a' is
  // 0x61, so Beta precedes alpha.
  EXPECT_NE(line.find(R"("fields":{"Beta":-2,"alpha":true,)"), std::string::npos) << line;
}

TEST(LogFacade, MessageField) {
  sink::ScopedCapture cap;
  // A number is not text, so this stays an ordinary field and the empty message is kept.
  log::info("t", "", {{"message", 5}});
  log::info("t", "first", {{"message", "second"}});
  auto all = cap.entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].msg, "");
  EXPECT_EQ(all[0].fields, (json{{"message", 5}}));
  EXPECT_EQ(all[1].msg, "second");
  EXPECT_TRUE(all[1].fields.empty());
}

TEST(LogFacade, DebugAndTraceAreDropped) {
  sink::ScopedCapture cap;
  log::debug("t", "d");
  log::trace("t", "t");
  log::error("t", "e");
  auto all = cap.entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].level, "error");
}

TEST(LogFacade, NoSinkWritesNothing) {
  sink::install(nullptr);
  log::warn("t", "nobody listens");  // must simply not crash
  sink::ScopedCapture cap;
  EXPECT_TRUE(cap.entries().empty());
}

TEST(LogEntryLine, FormatAndEscaping) {
  entry::LogEntry e{"2025-03-07T08:15:02.250Z", "info", "t", "a \"quoted\"\nline 中文", json{{"k", "v"}}};
  EXPECT_EQ(e.to_jsonl_line(),
            R"({"ts":"2025-03-07T08:15:02.250Z","level":"info","target":"t","msg":"a \"quoted\"\nline 中文","fields":{"k":"v"}})");
  entry::LogEntry empty{"x", "info", "t", "", json::object()};
  EXPECT_EQ(empty.to_jsonl_line(), R"({"ts":"x","level":"info","target":"t","msg":"","fields":{}})");
  // Stray bytes do not cost the record its line.
  entry::LogEntry bad{"x", "info", "t", "a\xff", json::object()};
  // The byte 0xff cannot occur in UTF-8; it comes out as EF BF BD, the encoding of the replacement
  // character U+FFFD.
  EXPECT_EQ(bad.to_jsonl_line(), "{\"ts\":\"x\",\"level\":\"info\",\"target\":\"t\",\"msg\":\"a\xEF\xBF\xBD\",\"fields\":{}}");
}

TEST(LogEntryLine, ReadBackStrictly) {
  entry::LogEntry e{"2025-03-07T08:15:02.250Z", "warn", "t", "消息 \"q\"", json{{"b", {1, 2}}, {"a", "x"}}};
  auto back = entry::LogEntry::from_jsonl_line(e.to_jsonl_line());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
  // An unknown key such as "span" is skipped, while a missing known one is an error, as the cases
  // below show.
  auto extra = entry::LogEntry::from_jsonl_line(
      R"({"ts":"t","level":"info","target":"x","msg":"m","fields":{},"span":{"name":"s"}})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->msg, "m");

  struct Case {
    const char* line;
    const char* error;
  };
  // Columns count bytes from 1 up to where the parser noticed the problem: 48 is the closing brace
  // of the first line, 60 the closing quote of "x", 7 the digit 1.
  const Case cases[] = {
      {R"({"ts":"t","level":"info","target":"x","msg":"m"})", "missing field `fields` at line 1 column 48"},
      {R"({})", "missing field `ts` at line 1 column 2"},
      {R"(["t","info","x","m",{}])", "invalid type: sequence, expected struct LogEntry at line 1 column 0"},
      {R"({"ts":"t","level":"info","target":"x","msg":"m","fields":"x"})",
       "invalid type: string \"x\", expected a map at line 1 column 60"},
      {R"({"ts":1,"level":"info","target":"x","msg":"m","fields":{}})",
       "invalid type: integer `1`, expected a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto r = entry::LogEntry::from_jsonl_line(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error(), c.error) << c.line;
  }
}

TEST(LogEntryLine, Timestamp) {
  using namespace std::chrono;
  // 250999 microseconds are 250.999 ms; the text is cut to .250, not rounded up to .251.
  auto t = sys_days{year{2025} / 3 / 7} + hours{8} + minutes{15} + seconds{2} + microseconds{250999};
  EXPECT_EQ(entry::format_ts(t), "2025-03-07T08:15:02.250Z");
  EXPECT_EQ(entry::format_ts(sys_days{year{2025} / 1 / 1}), "2025-01-01T00:00:00.000Z");
}

class Lines final : public sink::LineWriter {
 public:
  // The vector is borrowed and must outlive the sink that owns this writer.
  explicit Lines(std::vector<std::string>* out) : out_(out) {}
  void write_all(std::string_view line) override { out_->emplace_back(line); }

 private:
  std::vector<std::string>* out_;
};

TEST(LogSink, RingKeepsTheLastThousandAndEveryLineIsWritten) {
  std::vector<std::string> lines;
  auto ring = std::make_shared<sink::Ring>();
  auto s = std::make_shared<sink::LogSink>(std::make_unique<Lines>(&lines), ring);
  sink::install(s);
  for (int i = 1; i <= 1001; ++i) log::info("t", std::to_string(i));
  // Drops the process-wide reference to the sink, so that later records cannot reach `lines` once
  // it is gone.
  sink::install(nullptr);
  ASSERT_EQ(ring->entries.size(), 1000u);
  // The 1001st record pushed out "1"; the writer below has no such limit and got 1001 lines.
  EXPECT_EQ(ring->entries.front().msg, "2");
  EXPECT_EQ(ring->entries.back().msg, "1001");
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_TRUE(lines.back().ends_with("\"msg\":\"1001\",\"fields\":{}}\n")) << lines.back();
}

}  // namespace
}  // namespace lorvix::logging
